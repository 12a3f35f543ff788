/*
 * Sends file operations through directories that are held open, when a path names such a directory
 * or an entry directly in it, and passes all others to the inner host by path. Each operation
 * first asks itself() or holding(), which compare the path's text with the workplace's path and
 * those of the kept directories. A match turns the call into its "_at" form, with the open
 * directory and a bare name. Paths are compared as written, so another spelling of the same
 * directory is not recognised.
 */
#include "platform/workplace.h"

namespace vantrope {

void WorkplaceSteps::keep(Workplace workplace) {
  // A workplace without an open directory is dropped, so lookups in kept_ yield no null directory.
  if (workplace.directory) kept_.emplace(std::move(workplace.host_path), std::move(workplace.directory));
}

// Returns a pointer that this object goes on owning, or null when the path is not one of its
// directories.
HostDirectory* WorkplaceSteps::workplace_at(std::string_view host_path) const {
  if (workplace_.directory && host_path == workplace_.host_path) return workplace_.directory.get();
  if (kept_.empty()) return nullptr;
  // A node's steps go to one of the outbound's directories again and again.
  if (last_kept_ != nullptr && host_path == last_kept_->first) return last_kept_->second.get();
  auto kept = kept_.find(host_path);
  if (kept == kept_.end()) return nullptr;
  // Remembers the entry by address, which relies on kept_ leaving its elements in place as it
  // grows. A miss leaves the remembered entry as it was.
  last_kept_ = &*kept;
  return kept->second.get();
}

// Finds the directory that the path itself names, ignoring slashes at its end: "/out//" is looked
// up as "/out", while "/" keeps its only slash.
HostDirectory* WorkplaceSteps::itself(const std::string& path) const {
  std::string_view trimmed(path);
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  return workplace_at(trimmed);
}

// Splits "/out/a.pkt" into the directory "/out" and the name "a.pkt". Without a match it returns
// null and puts the whole path in *name, which rename and link rely on when only one side lies in
// an open directory.
HostDirectory* WorkplaceSteps::holding(const std::string& path, std::string* name) const {
  std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash + 1 < path.size()) {
    std::string_view rest = std::string_view(path).substr(slash + 1);
    // For "/a.pkt" the slash is at 0, and the directory is "/" rather than an empty text.
    HostDirectory* directory = workplace_at(std::string_view(path).substr(0, slash == 0 ? 1 : slash));
    // What follows the last slash holds none.
    if (directory != nullptr && rest != "." && rest != ".." && rest.find('\0') == std::string_view::npos) {
      // "." and ".." never get here, as they name a directory rather than an entry of this one,
      // nor does a name holding a NUL byte.
      name->assign(rest);
      return directory;
    }
  }
  *name = path;
  return nullptr;
}

FileResult WorkplaceSteps::open_file(const std::string& path, OpenMode mode, std::uint32_t create_mode,
                                     std::unique_ptr<HostFile>* file, FileInfo* info) {
  std::string name;
  HostDirectory* directory = holding(path, &name);
  if (directory == nullptr) return inner().open_file(path, mode, create_mode, file, info);
  return inner().open_file_at(*directory, name, mode, create_mode, file, info);
}

FileResult WorkplaceSteps::stat(const std::string& path, FileInfo* info) {
  // An entry of the workplace is looked at as itself: a link there leads nowhere.
  if (HostDirectory* directory = itself(path)) return inner().link_info_at(*directory, "", info);
  std::string name;
  HostDirectory* directory = holding(path, &name);
  return directory == nullptr ? inner().stat(path, info) : inner().link_info_at(*directory, name, info);
}

FileResult WorkplaceSteps::link_info(const std::string& path, FileInfo* info) {
  // The empty name asks about the open directory itself. This comes before holding(), so a
  // directory whose parent is open too is described through its own handle.
  if (HostDirectory* directory = itself(path)) return inner().link_info_at(*directory, "", info);
  std::string name;
  HostDirectory* directory = holding(path, &name);
  return directory == nullptr ? inner().link_info(path, info) : inner().link_info_at(*directory, name, info);
}

FileResult WorkplaceSteps::list_directory(const std::string& path, std::vector<std::string>* names) {
  HostDirectory* directory = itself(path);
  return directory == nullptr ? inner().list_directory(path, names) : inner().list_directory_at(*directory, names);
}

FileResult WorkplaceSteps::remove_file(const std::string& path) {
  std::string name;
  HostDirectory* directory = holding(path, &name);
  return directory == nullptr ? inner().remove_file(path) : inner().remove_file_at(*directory, name);
}

FileResult WorkplaceSteps::rename(const std::string& from, const std::string& to, bool replace) {
  std::string from_name;
  std::string to_name;
  HostDirectory* from_directory = holding(from, &from_name);
  HostDirectory* to_directory = holding(to, &to_name);
  if (from_directory == nullptr && to_directory == nullptr) return inner().rename(from, to, replace);
  // Either directory may be null here, but not both; the name beside a null one is the full path.
  return inner().rename_at(from_directory, from_name, to_directory, to_name, replace);
}

FileResult WorkplaceSteps::link(const std::string& existing, const std::string& path) {
  std::string from_name;
  std::string to_name;
  HostDirectory* from_directory = holding(existing, &from_name);
  HostDirectory* to_directory = holding(path, &to_name);
  if (from_directory == nullptr && to_directory == nullptr) return inner().link(existing, path);
  return inner().link_at(from_directory, from_name, to_directory, to_name);
}

FileResult WorkplaceSteps::sync_directory(const std::string& path) {
  // Only the directory's own path matters here; a subdirectory that is not kept itself is synced
  // by path.
  HostDirectory* directory = itself(path);
  return directory == nullptr ? inner().sync_directory(path) : inner().sync_directory_at(*directory);
}

}  // namespace vantrope
