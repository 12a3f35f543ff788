// A host that hands every operation on to another: the base of a layer
// over a host (a test's faults, --check's plan), which overrides only what
// it changes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"

namespace vantrope {

// Passes each call with its arguments unchanged to the host it was built over and returns what
// that host answers, so open files, handles, identity and clock all belong to the inner host. The
// layer's only state is the reference to it. Control goes down and does not come back up: when the
// inner host carries out one operation by means of another of its own, an override in the layer is
// not asked. A layer that changes an operation must therefore override each method through which
// its callers can reach it. As a layer is a Host itself, layers can be stacked.
class HostLayer : public Host {
 public:
  // The inner host is borrowed, not owned, and must outlive the layer. Being explicit, the
  // constructor keeps a Host from turning into a layer unasked.
  explicit HostLayer(Host& inner) : inner_(inner) {}

  FileResult open_file(const std::string& path, OpenMode mode, std::uint32_t create_mode,
                       std::unique_ptr<HostFile>* file, FileInfo* info = nullptr) override {
    return inner_.open_file(path, mode, create_mode, file, info);
  }
  FileResult stat(const std::string& path, FileInfo* info) override { return inner_.stat(path, info); }
  FileResult link_info(const std::string& path, FileInfo* info) override { return inner_.link_info(path, info); }
  FileResult real_path(const std::string& path, std::string* real) override { return inner_.real_path(path, real); }
  FileResult read_link(const std::string& path, std::string* target) override {
    return inner_.read_link(path, target);
  }
  FileResult list_directory(const std::string& path, std::vector<std::string>* names) override {
    return inner_.list_directory(path, names);
  }
  FileResult remove_file(const std::string& path) override { return inner_.remove_file(path); }
  FileResult rename(const std::string& from, const std::string& to, bool replace) override {
    return inner_.rename(from, to, replace);
  }
  FileResult link(const std::string& existing, const std::string& path) override {
    return inner_.link(existing, path);
  }
  FileResult sync_directory(const std::string& path) override { return inner_.sync_directory(path); }
  bool renames_reach_disk_whole(const std::string& path) override { return inner_.renames_reach_disk_whole(path); }
  std::optional<std::size_t> files_left_to_open() override { return inner_.files_left_to_open(); }
  FileResult watch_directory(const std::string& path, int* watch) override {
    return inner_.watch_directory(path, watch);
  }
  // MemoryHost hands its noted changes over and forgets them, so a layer that looks at them on the
  // way must pass them on: a second call would not bring them again.
  FileResult directory_changes(std::vector<DirectoryChange>* changes) override {
    return inner_.directory_changes(changes);
  }
  FileResult open_directory(const std::string& path, std::unique_ptr<HostDirectory>* directory,
                            FileInfo* info = nullptr) override {
    return inner_.open_directory(path, directory, info);
  }
  // The handle goes down as it came, so it must be one that the inner host can read. MemoryHost
  // casts it to its own directory class, which means that a layer that gives out handles of its
  // own must translate them in all the calls that take one.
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
  // Either directory may be a null pointer as far as this layer goes: it is passed on without a
  // look.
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
  bool process_running(long other) override { return inner_.process_running(other); }
  std::optional<std::int64_t> process_start_time(long other) override { return inner_.process_start_time(other); }
  std::string boot_id() override { return inner_.boot_id(); }
  std::int64_t time_now() override { return inner_.time_now(); }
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
  std::string refusal() override { return inner_.refusal(); }
  // MemoryHost opens through its own open_file here, so a layer that overrides only open_file does
  // not see files opened for appending.
  FileResult open_for_appending(const std::string& path, std::uint32_t create_mode,
                                std::unique_ptr<HostFile>* file) override {
    return inner_.open_for_appending(path, create_mode, file);
  }
  LocalTime local_time() override { return inner_.local_time(); }
  void forget_refusal() override { inner_.forget_refusal(); }

 protected:
  // For overrides that still want the real work done: calling the method of the same name on the
  // layer itself would call the override again without end.
  Host& inner() { return inner_; }

 private:
  Host& inner_;
};

}  // namespace vantrope
