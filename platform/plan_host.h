// A layer over a host that looks at everything and changes nothing: the
// run's own steps, taken over it, make the plan of a run (--check). Every
// look (stat, open for reading, list, read) is answered by the host beneath,
// as it stands, and every change (create, write, rename, link, remove,
// truncate, mode, owner) is kept in an overlay instead of being made:
// later looks in the same run see what the plan made and removed, as the
// run's later steps would see what it did. Only a reader's locks are
// taken, as the run takes them: a file its writer holds is in use for both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host_layer.h"
#include "platform/path_steps.h"

namespace vantrope {

class PlanHost : public HostLayer {
 public:
  explicit PlanHost(Host& inner);

  // What a name holds in the plan: a file the plan made or changed.
  struct Planned {
    FileInfo info;
    // The host file whose bytes it holds (a copy, a rename, a second
    // name), as it stands beneath; empty for bytes written in the plan.
    std::string bytes_of;
    std::string written;
  };
  // Every name the plan made or changed, by host path (written, and not
  // yet removed again); and every name beneath that the plan removed.
  std::map<std::string, std::shared_ptr<Planned>> made() const;
  std::vector<std::string> removed() const;
  // Every change planned, in order: "create", "rename", "link", "remove",
  // "empty", "mode" or "owner", a space and the path (a rename's and a
  // link's: both, "from -> to").
  const std::vector<std::string>& steps() const { return steps_; }

  // Host
  FileResult open_file(const std::string& path, OpenMode mode, std::uint32_t create_mode,
                       std::unique_ptr<HostFile>* file, FileInfo* info = nullptr) override;
  FileResult stat(const std::string& path, FileInfo* info) override;
  FileResult link_info(const std::string& path, FileInfo* info) override;
  FileResult real_path(const std::string& path, std::string* real) override;
  FileResult read_link(const std::string& path, std::string* target) override;
  FileResult list_directory(const std::string& path, std::vector<std::string>* names) override;
  FileResult remove_file(const std::string& path) override;
  FileResult rename(const std::string& from, const std::string& to, bool replace) override;
  FileResult link(const std::string& existing, const std::string& path) override;
  FileResult sync_directory(const std::string& path) override;
  FileResult act_as(const Identity& identity) override;
  // Steps in an open directory are planned as steps on the path it was
  // opened by: nothing moves it while the plan is made.
  FileResult open_file_at(HostDirectory& directory, const std::string& name, OpenMode mode, std::uint32_t create_mode,
                          std::unique_ptr<HostFile>* file, FileInfo* info = nullptr) override {
    return path_steps_.open_file_at(directory, name, mode, create_mode, file, info);
  }
  FileResult link_info_at(HostDirectory& directory, const std::string& name, FileInfo* info) override {
    return path_steps_.link_info_at(directory, name, info);
  }
  FileResult list_directory_at(HostDirectory& directory, std::vector<std::string>* names) override {
    return path_steps_.list_directory_at(directory, names);
  }
  FileResult remove_file_at(HostDirectory& directory, const std::string& name) override {
    return path_steps_.remove_file_at(directory, name);
  }
  FileResult rename_at(HostDirectory* from_directory, const std::string& from, HostDirectory* to_directory,
                       const std::string& to, bool replace) override {
    return path_steps_.rename_at(from_directory, from, to_directory, to, replace);
  }
  FileResult link_at(HostDirectory* from_directory, const std::string& existing, HostDirectory* to_directory,
                     const std::string& path) override {
    return path_steps_.link_at(from_directory, existing, to_directory, path);
  }
  FileResult sync_directory_at(HostDirectory& directory) override { return path_steps_.sync_directory_at(directory); }

  // Used by the layer's open files.
  void note_step(const std::string& step) { steps_.push_back(step); }
  // The overlay's entry for the path, made now from what stands beneath.
  std::shared_ptr<Planned> changed(const std::string& path, const FileInfo& info);

 private:
  // The overlay's word on a name: nothing (ask beneath), removed, or a file.
  struct Entry {
    bool removed = false;
    std::shared_ptr<Planned> file;
  };
  const Entry* entry(const std::string& path) const;
  // What the name is as the plan has it, without following a link at its end.
  FileResult look(const std::string& path, FileInfo* info);
  // True when the rights in force may add or remove names in the directory
  // (and, in a sticky one, remove `node`, when given).
  bool may_change(const std::string& directory, const FileInfo* node);
  // True when the rights in force grant `access` (4 read, 2 write, 1 search).
  bool may(const FileInfo& info, std::uint32_t access) const;
  // A name no longer stands in the plan.
  void drop(const std::string& path);
  FileInfo fresh_info(const std::string& directory, std::uint32_t mode);

  std::map<std::string, Entry> overlay_;
  std::vector<std::string> steps_;
  Identity acting_;
  // Inode numbers for the plan's own files, counted down from the top: no
  // file beneath has one of them.
  std::uint64_t next_inode_ = ~std::uint64_t{0};
  PathSteps path_steps_{*this, [](const HostDirectory& directory, std::string* path) {
                          *path = directory.shown_path();
                          return FileResult::ok;
                        }};
};

}  // namespace vantrope
