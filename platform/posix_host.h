// The host as Linux offers it. With the rooms beside it (posix_calls: errno
// to result; posix_file: an open file and its locks; posix_writers: who else
// writes a file; posix_trusted_open: opening through trusted links only;
// posix_identity: whose rights a step takes; posix_watches: directory
// watches), the only code in Vantrope that makes system calls for files,
// processes, signals and the console.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/posix_identity.h"
#include "platform/posix_watches.h"

namespace vantrope {

class PosixHost : public Host {
 public:
  PosixHost();
  ~PosixHost() override;
  PosixHost(const PosixHost&) = delete;
  PosixHost& operator=(const PosixHost&) = delete;

  // Notes SIGINT, SIGTERM and SIGHUP for stop_signal() instead of dying of
  // them, ignores SIGPIPE (a closed console only fails its writes), and
  // allows as many open files as the system lets the process have.
  void watch_for_stop_signals();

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
  bool renames_reach_disk_whole(const std::string& path) override;
  FileResult watch_directory(const std::string& path, int* watch) override;
  FileResult open_directory(const std::string& path, std::unique_ptr<HostDirectory>* directory,
                            FileInfo* info = nullptr) override;
  FileResult open_file_at(HostDirectory& directory, const std::string& name, OpenMode mode, std::uint32_t create_mode,
                          std::unique_ptr<HostFile>* file, FileInfo* info = nullptr) override;
  FileResult link_info_at(HostDirectory& directory, const std::string& name, FileInfo* info) override;
  FileResult list_directory_at(HostDirectory& directory, std::vector<std::string>* names) override;
  FileResult remove_file_at(HostDirectory& directory, const std::string& name) override;
  FileResult rename_at(HostDirectory* from_directory, const std::string& from, HostDirectory* to_directory,
                       const std::string& to, bool replace) override;
  FileResult link_at(HostDirectory* from_directory, const std::string& existing, HostDirectory* to_directory,
                     const std::string& path) override;
  FileResult sync_directory_at(HostDirectory& directory) override;
  FileResult directory_changes(std::vector<DirectoryChange>* changes) override;

  std::optional<std::string> environment(const std::string& name) override;
  long process_id() override;
  bool process_running(long pid) override;
  std::optional<std::int64_t> process_start_time(long pid) override;
  std::string boot_id() override;
  std::int64_t time_now() override;
  std::uint64_t random_number() override;
  std::uint32_t effective_user() override;
  std::optional<Identity> identity_of(std::uint32_t user) override;
  FileResult act_as(const Identity& identity) override;
  int stop_signal() override;

  // Puts the identity of the last act_as() in force, where it is not
  // already: every step that needs rights calls it first. False when the
  // switch failed; the step then fails, and so does every later one until
  // another identity is asked for.
  bool identity_in_force();

  void console_write(std::string_view bytes) override;
  bool console_is_terminal() override;
  bool console_is_utf8() override;
  bool console_is_journal() override;
  std::uint64_t clock_hundredths() override;
  std::string refusal() override;
  FileResult open_for_appending(const std::string& path, std::uint32_t create_mode,
                                std::unique_ptr<HostFile>* file) override;
  LocalTime local_time() override;
  void forget_refusal() override;
  // The soft open-file limit less the descriptors listed in /proc/self/fd.
  std::optional<std::size_t> files_left_to_open() override;

 private:
  // What an opening of `fd` in `mode` came to (fd negative: its errno).
  FileResult opened_file(int fd, OpenMode mode, std::unique_ptr<HostFile>* file, FileInfo* info);

  std::uint64_t start_nanoseconds_;
  std::optional<bool> console_is_terminal_;
  std::optional<bool> console_is_utf8_;
  // In a run as root, opens follow only root's links and those of the user
  // whose rights are in force.
  bool guard_links_;
  // Declared before the identity, so that they end after the thread's
  // rights went back to its own.
  posix::DirectoryWatches watches_;
  posix::IdentitySwitch identity_;
};

}  // namespace vantrope
