/*
 * Cuts and joins paths as text, without looking at the disk: host paths at slashes, system paths
 * at the place that last_separator() finds.
 */
#include "platform/paths.h"

#include "platform/system_paths.h"

namespace vantrope {

std::string parent_directory(std::string_view host_path) {
  std::string_view path = host_path;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t separator = path.find_last_of('/');
  if (separator == std::string_view::npos) return ".";
  // Empty when the only slash left leads the path, so "/c" gives "/"; "/a//b/" gives "/a".
  std::string_view parent = path.substr(0, separator);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return parent.empty() ? "/" : std::string(parent);
}

std::string inside_directory(const std::string& directory, const std::string& name) {
  return directory.empty() ? name : directory + "\\" + name;
}

std::string directory_of(const std::string& system_path) { return std::string(directory_part(system_path)); }

std::string_view directory_part(std::string_view system_path) {
  std::size_t separator = last_separator(system_path);
  // Without a separator the result is empty, which inside_directory() takes as the working
  // directory.
  return separator == std::string_view::npos ? std::string_view() : system_path.substr(0, separator);
}

}  // namespace vantrope
