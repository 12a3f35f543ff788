// An in-memory host for tests: a file tree, a console, a clock and
// processes that a test fills, inspects and makes fail.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/platform.h"

namespace vantrope {

class FakeHost : public Host {
 public:
  // Operations that a test can make fail.
  enum class Op { open_read, create, read, write, sync, close, rename, remove, sync_directory, sync_file_system, list };

  FakeHost();

  // Filling and inspecting. Paths are host paths; relative ones are taken
  // against the working directory, /work. Missing parents are created; an
  // existing file is written over in place.
  void add_directory(const std::string& path);
  void add_file(const std::string& path, std::string contents, std::uint32_t mode = 0644);
  std::optional<std::string> contents(const std::string& path) const;
  std::optional<std::uint32_t> mode(const std::string& path) const;
  // Every path below the root, sorted; directories end in '/'.
  std::vector<std::string> tree() const;
  // Files opened and not yet closed.
  int open_files() const { return open_files_; }
  void set_environment(const std::string& name, const std::string& value) { environment_[name] = value; }
  // Another process holds the advisory lock of this file.
  void lock_elsewhere(const std::string& path);
  // The directory (made if missing) and everything below it form a file
  // system of their own: renames across its border fail.
  void add_mount(const std::string& path);

  // Makes calls of `op` on paths that contain `path_part` fail with
  // `result`, after `skip` such calls have succeeded: `times` calls, or all
  // of them when `times` is negative.
  void fail(Op op, const std::string& path_part, FileResult result, int skip = 0, int times = -1);
  // Runs before every operation of the kind, with the host path it names.
  std::function<void(Op op, const std::string& path)> before;
  // Every change that succeeded, in order: "create", "empty", "rename",
  // "remove", "sync_directory" or "sync_file_system", a space and the path.
  std::vector<std::string> changes;
  // Bytes that the disk still takes; nothing set: no limit.
  std::optional<std::uint64_t> space_left;

  std::string console;
  bool terminal = false;
  bool utf8 = false;
  bool journal = false;
  std::uint64_t clock = 0;
  long pid = 4242;
  std::set<long> other_processes;

  // Host
  FileResult open_file(const std::string& path, OpenMode mode, std::uint32_t create_mode,
                       std::unique_ptr<HostFile>* file) override;
  FileResult stat(const std::string& path, FileInfo* info) override;
  FileResult link_info(const std::string& path, FileInfo* info) override { return stat(path, info); }
  FileResult list_directory(const std::string& path, std::vector<std::string>* names) override;
  FileResult remove_file(const std::string& path) override;
  FileResult rename(const std::string& from, const std::string& to, bool replace) override;
  FileResult sync_directory(const std::string& path) override;
  FileResult sync_file_system(const std::string& path) override;
  std::optional<std::string> environment(const std::string& name) override;
  long process_id() override { return pid; }
  bool process_running(long other) override { return other == pid || other_processes.count(other) > 0; }
  std::uint64_t random_number() override { return ++random_; }
  void console_write(std::string_view bytes) override { console.append(bytes); }
  bool console_is_terminal() override { return terminal; }
  bool console_is_utf8() override { return utf8; }
  bool console_is_journal() override { return journal; }
  std::uint64_t clock_hundredths() override { return clock; }

  struct Node {
    bool is_directory = false;
    std::string data;
    std::uint32_t mode = 0644;
    std::uint64_t inode = 0;
    int locks = 0;
    bool locked_elsewhere = false;
  };

  // Used by the fake's open files.
  FileInfo info_of(const Node& node, const std::string& normalized) const;
  FileResult check(Op op, const std::string& path);
  FileResult take_space(std::size_t wanted, std::size_t* granted);
  void file_closed() { --open_files_; }

 private:
  struct Fault {
    Op op;
    std::string path_part;
    FileResult result;
    int skip;
    int times;
  };

  std::string normalize(const std::string& path) const;
  std::shared_ptr<Node> find(const std::string& normalized) const;
  // The parent directory, or the reason that there is none.
  FileResult parent_of(const std::string& normalized, std::shared_ptr<Node>* parent) const;
  std::shared_ptr<Node> make_node(bool is_directory);
  std::uint64_t device_of(const std::string& normalized) const;

  std::map<std::string, std::shared_ptr<Node>> nodes_;
  std::map<std::string, std::string> environment_;
  std::vector<Fault> faults_;
  std::vector<std::string> mounts_;
  std::uint64_t next_inode_ = 1;
  std::uint64_t random_ = 0;
  int open_files_ = 0;
};

}  // namespace vantrope

namespace vantrope {

// A platform over a fake host, for tests.
struct FakeSystem {
  FakeHost host;
  Platform platform{host};

  // Everything written to the console so far, buffered output included.
  const std::string& console() {
    platform.console().flush();
    return host.console;
  }
};

}  // namespace vantrope
