// The two kinds of path the program handles: system paths, as the program
// builds and shows them (drive letters, backslashes, any letter case), and
// host paths, which name a file on this host as it was found.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vantrope {

// A path on this host as it was found: a step on it looks up no letter case,
// so that what was found once stays the file that later steps act on.
class HostPath {
 public:
  explicit HostPath(std::string path) : path_(std::move(path)) {}
  const std::string& text() const { return path_; }

 private:
  std::string path_;
};

// The system path of a name in a directory: joined by a backslash; an empty
// directory is the working directory.
std::string inside_directory(const std::string& directory, const std::string& name);
// The directory part of a system path ending in a name ("a\b\c" gives "a\b").
std::string directory_of(const std::string& system_path);
// The same, as a view into the path.
std::string_view directory_part(std::string_view system_path);
// The directory that holds a host path ("/a/b/c" gives "/a/b", "c" gives ".").
std::string parent_directory(std::string_view host_path);

}  // namespace vantrope
