/*
 * Joins the path where an open directory lies now with an entry's name, then takes the step on
 * that path through the host's own methods. A step asks the locate function anew, so a directory
 * moved between two steps is found at its new place. A directory that cannot be located, or a name
 * that is refused, ends the step before the host is called. No path is kept from one call to the
 * next.
 */
#include "platform/path_steps.h"

namespace vantrope {

FileResult PathSteps::entry_path(HostDirectory* directory, const std::string& name, std::string* path) const {
  if (directory == nullptr) {
    *path = name;
    return FileResult::ok;
  }
  if (!is_plain_name(name)) return FileResult::other_error;
  std::string where;
  if (FileResult result = locate_(*directory, &where); result != FileResult::ok) return result;
  // The root already ends in a slash: "/" and "a" give "/a", while "/work" and "a" give "/work/a".
  if (where.empty() || where.back() != '/') where.push_back('/');
  *path = where + name;
  return FileResult::ok;
}

FileResult PathSteps::open_file_at(HostDirectory& directory, const std::string& name, OpenMode mode,
                                   std::uint32_t create_mode, std::unique_ptr<HostFile>* file, FileInfo* info) {
  // Emptied first, so that a name refused below leaves no earlier file with the caller.
  file->reset();
  std::string path;
  if (FileResult result = entry_path(&directory, name, &path); result != FileResult::ok) return result;
  return self_.open_file(path, mode, create_mode, file, info);
}

FileResult PathSteps::link_info_at(HostDirectory& directory, const std::string& name, FileInfo* info) {
  std::string path;
  // An empty name asks about the directory itself, so its own path is used with nothing joined to
  // it.
  FileResult result = name.empty() ? locate_(directory, &path) : entry_path(&directory, name, &path);
  return result == FileResult::ok ? self_.link_info(path, info) : result;
}

FileResult PathSteps::list_directory_at(HostDirectory& directory, std::vector<std::string>* names) {
  names->clear();
  std::string path;
  FileResult result = locate_(directory, &path);
  return result == FileResult::ok ? self_.list_directory(path, names) : result;
}

FileResult PathSteps::remove_file_at(HostDirectory& directory, const std::string& name) {
  std::string path;
  FileResult result = entry_path(&directory, name, &path);
  return result == FileResult::ok ? self_.remove_file(path) : result;
}

FileResult PathSteps::rename_at(HostDirectory* from_directory, const std::string& from, HostDirectory* to_directory,
                                const std::string& to, bool replace) {
  std::string from_path;
  std::string to_path;
  if (FileResult result = entry_path(from_directory, from, &from_path); result != FileResult::ok) return result;
  // Both paths are known before the rename starts, so a failure on either side changes nothing.
  if (FileResult result = entry_path(to_directory, to, &to_path); result != FileResult::ok) return result;
  return self_.rename(from_path, to_path, replace);
}

FileResult PathSteps::link_at(HostDirectory* from_directory, const std::string& existing, HostDirectory* to_directory,
                              const std::string& path) {
  std::string from_path;
  std::string to_path;
  if (FileResult result = entry_path(from_directory, existing, &from_path); result != FileResult::ok) return result;
  if (FileResult result = entry_path(to_directory, path, &to_path); result != FileResult::ok) return result;
  return self_.link(from_path, to_path);
}

FileResult PathSteps::sync_directory_at(HostDirectory& directory) {
  std::string path;
  FileResult result = locate_(directory, &path);
  return result == FileResult::ok ? self_.sync_directory(path) : result;
}

}  // namespace vantrope
