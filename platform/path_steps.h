// Steps in an open directory taken as a host's own steps on paths: the
// path where the directory lies (as the host's `locate` tells) joined with
// the entry's name. For hosts that know a directory by what it is and keep
// their tree by path (the in-memory tree), or that answer every step from
// paths anyway (the plan of a run), so that a layer over their steps on
// paths sees a step in an open directory as one of those.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/host.h"

namespace vantrope {

class PathSteps {
 public:
  // Where an open directory lies now, or why it lies nowhere.
  using Locate = std::function<FileResult(const HostDirectory&, std::string*)>;
  PathSteps(Host& self, Locate locate) : self_(self), locate_(std::move(locate)) {}

  // The path of an entry of an open directory; with no directory, `name`
  // itself, a path. other_error for a name that is not a plain name.
  FileResult entry_path(HostDirectory* directory, const std::string& name, std::string* path) const;

  // As the Host's steps of the same names.
  FileResult open_file_at(HostDirectory& directory, const std::string& name, OpenMode mode, std::uint32_t create_mode,
                          std::unique_ptr<HostFile>* file, FileInfo* info);
  FileResult link_info_at(HostDirectory& directory, const std::string& name, FileInfo* info);
  FileResult list_directory_at(HostDirectory& directory, std::vector<std::string>* names);
  FileResult remove_file_at(HostDirectory& directory, const std::string& name);
  FileResult rename_at(HostDirectory* from_directory, const std::string& from, HostDirectory* to_directory,
                       const std::string& to, bool replace);
  FileResult link_at(HostDirectory* from_directory, const std::string& existing, HostDirectory* to_directory,
                     const std::string& path);
  FileResult sync_directory_at(HostDirectory& directory);

 private:
  Host& self_;
  Locate locate_;
};

}  // namespace vantrope
