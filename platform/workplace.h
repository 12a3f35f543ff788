// The directory a node's turn works in, opened once where it was judged,
// and the layer under the platform that takes every step in it through
// that descriptor: a directory moved aside and replaced by a link or by
// another directory after it was judged changes nothing that the run does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"

namespace vantrope {

// An open directory and the host path kept beside it: the path is what the
// platform's paths in it are spelled by and what is shown, never what a
// step resolves.
struct Workplace {
  std::shared_ptr<HostDirectory> directory;
  std::string host_path;
};

// A host over another that takes each step on an entry of the workplace
// (a host path whose directory is the workplace's path and whose name is a
// plain name), and each step on the workplace itself, through the
// workplace's descriptor; every other step goes on to the host beneath as
// it came. A name in the workplace is never followed as a link there: it
// is looked at as itself, and an opening of a link fails (not_regular).
class WorkplaceSteps : public Host {
 public:
  explicit WorkplaceSteps(Host& inner) : inner_(inner) {}

  // Works in `workplace` from now on, in place of the one before; an empty
  // one (no directory) lets go.
  void enter(Workplace workplace) { workplace_ = std::move(workplace); }
  const Workplace& workplace() const { return workplace_; }

  FileResult open_file(const std::string& path, OpenMode mode, std::uint32_t create_mode,
                       std::unique_ptr<HostFile>* file, FileInfo* info = nullptr) override;
  FileResult stat(const std::string& path, FileInfo* info) override;
  FileResult link_info(const std::string& path, FileInfo* info) override;
  FileResult real_path(const std::string& path, std::string* real) override { return inner_.real_path(path, real); }
  FileResult read_link(const std::string& path, std::string* target) override {
    return inner_.read_link(path, target);
  }
  FileResult list_directory(const std::string& path, std::vector<std::string>* names) override;
  FileResult remove_file(const std::string& path) override;
  FileResult rename(const std::string& from, const std::string& to, bool replace) override;
  FileResult link(const std::string& existing, const std::string& path) override;
  FileResult sync_directory(const std::string& path) override;
  bool renames_reach_disk_whole(const std::string& path) override { return inner_.renames_reach_disk_whole(path); }
  FileResult watch_directory(const std::string& path, int* watch) override {
    return inner_.watch_directory(path, watch);
  }
  FileResult directory_changes(std::vector<DirectoryChange>* changes) override {
    return inner_.directory_changes(changes);
  }
  FileResult open_directory(const std::string& path, std::unique_ptr<HostDirectory>* directory,
                            FileInfo* info = nullptr) override {
    return inner_.open_directory(path, directory, info);
  }
  FileResult open_file_at(HostDirectory& directory, const std::string& name, OpenMode mode, std::uint32_t create_mode,
                          std::unique_ptr<HostFile>* file, FileInfo* info = nullptr) override {
    return inner_.open_file_at(directory, name, mode, create_mode, file, info);
  }
  FileResult link_info_at(HostDirectory& directory, const std::string& name, FileInfo* info) override {
    return inner_.link_info_at(directory, name, info);
  }
  FileResult list_directory_at(HostDirectory& directory, std::vector<std::string>* names) override {
    return inner_.list_directory_at(directory, names);
  }
  FileResult remove_file_at(HostDirectory& directory, const std::string& name) override {
    return inner_.remove_file_at(directory, name);
  }
  FileResult rename_at(HostDirectory* from_directory, const std::string& from, HostDirectory* to_directory,
                       const std::string& to, bool replace) override {
    return inner_.rename_at(from_directory, from, to_directory, to, replace);
  }
  FileResult link_at(HostDirectory* from_directory, const std::string& existing, HostDirectory* to_directory,
                     const std::string& path) override {
    return inner_.link_at(from_directory, existing, to_directory, path);
  }
  FileResult sync_directory_at(HostDirectory& directory) override { return inner_.sync_directory_at(directory); }

  std::optional<std::string> environment(const std::string& name) override { return inner_.environment(name); }
  long process_id() override { return inner_.process_id(); }
  bool process_running(long pid) override { return inner_.process_running(pid); }
  std::uint64_t random_number() override { return inner_.random_number(); }
  std::uint32_t effective_user() override { return inner_.effective_user(); }
  std::optional<Identity> identity_of(std::uint32_t user) override { return inner_.identity_of(user); }
  FileResult act_as(const Identity& identity) override { return inner_.act_as(identity); }
  int stop_signal() override { return inner_.stop_signal(); }
  void console_write(std::string_view bytes) override { inner_.console_write(bytes); }
  bool console_is_terminal() override { return inner_.console_is_terminal(); }
  bool console_is_utf8() override { return inner_.console_is_utf8(); }
  bool console_is_journal() override { return inner_.console_is_journal(); }
  std::uint64_t clock_hundredths() override { return inner_.clock_hundredths(); }
  std::optional<std::size_t> files_left_to_open() override { return inner_.files_left_to_open(); }

 private:
  // The workplace's directory where `path` is the workplace itself, else nullptr.
  HostDirectory* itself(const std::string& path) const;
  // The workplace's directory where `path` names an entry of it, with
  // *name the entry's name; else nullptr, and *name the path as it came.
  HostDirectory* holding(const std::string& path, std::string* name) const;

  Host& inner_;
  Workplace workplace_;
};

}  // namespace vantrope
