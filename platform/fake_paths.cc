/*
 * Works on path strings alone and never asks a tree whether a path exists.
 */
#include "platform/fake_paths.h"

#include <algorithm>

namespace vantrope {

std::string fake_parent(const std::string& normalized) {
  std::size_t slash = normalized.rfind('/');
  // "/work" gives "/", where the substring would be empty.
  return slash == 0 ? "/" : normalized.substr(0, slash);
}

std::string fake_join(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

std::vector<std::string> fake_components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    // The minimum turns npos into the end of the path for the last name.
    std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string fake_normalize(const std::string& path) {
  std::string full = (!path.empty() && path[0] == '/') ? path : "/work/" + path;
  std::vector<std::string> parts;
  for (const std::string& part : fake_components(full)) {
    if (part == "..") {
      // At the root ".." has no effect: "../../x" becomes /work/../../x and ends as "/x".
      if (!parts.empty()) parts.pop_back();
    } else if (part != ".") {
      parts.push_back(part);
    }
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

}  // namespace vantrope
