// A layer over a host that makes its operations fail as a test asks: a
// full disk, read and write errors, refusals, and a power that is off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"

namespace vantrope {

class FaultHost : public Host {
 public:
  // Operations that a test can make fail, or watch through `before`.
  enum class Op {
    open_read,
    create,
    read,
    write,
    sync,
    close,
    rename,
    remove,
    sync_directory,
    list,
    look,
    set_mode,
    truncate,
    lock,
    link,
  };

  // Every operation goes on to `inner` unless a fault stops it.
  explicit FaultHost(Host& inner) : inner_(inner) {}

  // Makes calls of `op` on paths that contain `path_part` fail with
  // `result`, after `skip` such calls have succeeded: `times` calls, or all
  // of them when `times` is negative. Paths are matched as the fake trees
  // spell them (fake_paths.h); an open file's, where the file lies.
  void fail(Op op, const std::string& path_part, FileResult result, int skip = 0, int times = -1);
  void clear_faults() { faults_.clear(); }
  // Runs before every operation of the kind, with the path it names.
  std::function<void(Op op, const std::string& path)> before;
  // Bytes that the disk still takes; nothing set: no limit.
  std::optional<std::uint64_t> space_left;
  // While this says so the power is off: every file operation fails with
  // other_error and goes no further.
  std::function<bool()> powered_off;

  // Used by the layer's open files: the fault, if any, for `op` on `path`
  // (normalized), and the bytes of `wanted` that the disk still takes.
  FileResult check(Op op, const std::string& path);
  FileResult take_space(std::size_t wanted, std::size_t* granted);
  bool off() const { return powered_off && powered_off(); }

  // Host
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
  FileResult watch_directory(const std::string& path, int* watch) override;
  FileResult directory_changes(std::vector<DirectoryChange>* changes) override {
    return inner_.directory_changes(changes);
  }
  std::optional<std::string> environment(const std::string& name) override { return inner_.environment(name); }
  long process_id() override { return inner_.process_id(); }
  bool process_running(long other) override { return inner_.process_running(other); }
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

 private:
  struct Fault {
    Op op;
    std::string path_part;
    FileResult result;
    int skip;
    int times;
  };

  Host& inner_;
  std::vector<Fault> faults_;
};

}  // namespace vantrope
