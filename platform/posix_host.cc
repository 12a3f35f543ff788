#include "platform/posix_host.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <linux/openat2.h>
#include <sys/syscall.h>

#include <cerrno>
#include <clocale>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/posix_calls.h"
#include "platform/posix_file.h"
#include "platform/posix_trusted_open.h"

namespace vantrope {

using posix::info_of;
using posix::last_error;
using posix::monotonic_nanoseconds;
using posix::refused;
using posix::result_of;
using posix::without_interruption;

namespace {

volatile sig_atomic_t stop_signal_number = 0;

extern "C" void note_stop_signal(int signal) { stop_signal_number = signal; }

// The flags of an opening in `mode`. Never wait in an open: a FIFO without
// a partner, or a device, would hang the run.
int open_flags(OpenMode mode) {
  int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  switch (mode) {
    case OpenMode::read:
      return flags | O_RDONLY;
    case OpenMode::read_no_follow:
      return flags | O_RDONLY | O_NOFOLLOW;
    case OpenMode::write_no_follow:
      return flags | O_WRONLY | O_NOFOLLOW;
    case OpenMode::create_new:
      return flags | O_WRONLY | O_CREAT | O_EXCL;
  }
  return flags;
}

}  // namespace

PosixHost::PosixHost() : start_nanoseconds_(monotonic_nanoseconds()), guard_links_(::geteuid() == 0) {}

PosixHost::~PosixHost() = default;

void PosixHost::watch_for_stop_signals() {
  // A run asked to stop finishes what it is doing at the next safe point;
  // a log reader that goes away must not stop it in the middle of a node.
  struct sigaction action {};
  action.sa_handler = note_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // A node's sources stay open until its delivery is complete.
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

FileResult PosixHost::open_file(const std::string& path, OpenMode mode, std::uint32_t create_mode,
                                std::unique_ptr<HostFile>* file, FileInfo* info) {
  file->reset();
  if (!identity_in_force()) return FileResult::other_error;
  int flags = open_flags(mode);
  // In a run as root every open follows only the links of root and of the
  // user whose rights are in force.
  int fd = guard_links_ ? posix::open_following_trusted_links(path, flags, static_cast<mode_t>(create_mode),
                                                               identity_.acting_user())
                        : without_interruption(
                              [&] { return ::open(path.c_str(), flags, static_cast<mode_t>(create_mode)); });
  return opened_file(fd, mode, file, info);
}

FileResult PosixHost::opened_file(int fd, OpenMode mode, std::unique_ptr<HostFile>* file, FileInfo* info) {
  if (fd < 0) {
    // A directory opened for writing says EISDIR; a FIFO without a reader, ENXIO.
    return errno == ENXIO ? FileResult::not_regular : last_error();
  }
  auto opened = std::make_unique<posix::PosixFile>(fd, identity_);
  // O_CREAT with O_EXCL made a new regular file, or failed.
  if (mode == OpenMode::create_new) {
    *file = std::move(opened);
    return FileResult::ok;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return FileResult::is_directory;
  // Only regular files are mail: nothing else is read, written or waited for.
  if (!S_ISREG(st.st_mode)) return FileResult::not_regular;
  if (info != nullptr) *info = info_of(st);
  if (mode == OpenMode::write_no_follow) opened->note_writer(st);
  *file = std::move(opened);
  return FileResult::ok;
}

namespace {

// What `path` leads to, or with `follow` false, what it is itself.
FileResult status_of(const std::string& path, bool follow, FileInfo* info) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return last_error();
  *info = info_of(st);
  return FileResult::ok;
}

}  // namespace

FileResult PosixHost::stat(const std::string& path, FileInfo* info) {
  if (!identity_in_force()) return FileResult::other_error;
  return status_of(path, true, info);
}

FileResult PosixHost::link_info(const std::string& path, FileInfo* info) {
  if (!identity_in_force()) return FileResult::other_error;
  return status_of(path, false, info);
}

FileResult PosixHost::real_path(const std::string& path, std::string* real) {
  if (!identity_in_force()) return FileResult::other_error;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return last_error();
  real->assign(resolved.get());
  return FileResult::ok;
}

FileResult PosixHost::read_link(const std::string& path, std::string* target) {
  if (!identity_in_force()) return FileResult::other_error;
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return last_error();
    if (static_cast<std::size_t>(n) < buffer.size()) {
      target->assign(buffer.data(), static_cast<std::size_t>(n));
      return FileResult::ok;
    }
    buffer.resize(buffer.size() * 2);
  }
}

namespace {

// The names in the directory open as `fd` (which it closes), "." and ".."
// left out; the errno of a failed opening where `fd` is negative.
FileResult list_opened(int fd, std::vector<std::string>* names) {
  if (fd < 0) return last_error();
  // The entries straight from the kernel, as many as fit at a time: readdir
  // would first ask for the directory's block size, a call per listing.
  alignas(dirent64) static char buffer[1 << 15];
  FileResult result = FileResult::ok;
  for (bool more = true; more;) {
    ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) result = last_error();
      break;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names->emplace_back(entry->d_name);
      }
      // The last entry's offset is where the next read would begin. ext4,
      // btrfs and tmpfs move it to their mark for the end of a directory
      // once the last name is read: no name can lie beyond, and reading on
      // would only return nothing. Any other offset is read on from.
      more = entry->d_off != std::numeric_limits<std::int64_t>::max() &&
             entry->d_off != std::numeric_limits<std::int32_t>::max();
      at += entry->d_reclen;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

FileResult PosixHost::list_directory(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  if (!identity_in_force()) return FileResult::other_error;
  return list_opened(without_interruption([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }),
                     names);
}

FileResult PosixHost::remove_file(const std::string& path) {
  if (!identity_in_force()) return FileResult::other_error;
  return result_of(::unlink(path.c_str()));
}

namespace {

// Where a file system has neither an exclusive rename nor hard links (FAT
// and exFAT through FUSE, SMB shares), the name is claimed by creating it
// exclusively, and the file then takes the place of the empty file that the
// claim made, while that is still ours. No look at the name and a rename:
// another process may take the name between the two. A power cut between
// the claim and the rename leaves an empty file under the name and the
// file where it was.
FileResult claim_and_rename(int from_at, const char* from, int to_at, const char* to) {
  struct stat source {};
  if (::fstatat(from_at, from, &source, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  int fd = without_interruption([&] {
    return ::openat(to_at, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  });
  if (fd < 0) return last_error();
  // Kept open while it is compared: a FUSE volume numbers a file anew once
  // nothing holds it.
  struct stat claimed {};
  bool stated = ::fstat(fd, &claimed) == 0;
  auto still_ours = [&] {
    struct stat now {};
    return stated && ::fstatat(to_at, to, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == claimed.st_dev &&
           now.st_ino == claimed.st_ino;
  };
  FileResult result = FileResult::exists;
  // Whoever replaced the claim meanwhile has the name: it counts as taken.
  if (still_ours()) {
    result = ::renameat(from_at, from, to_at, to) == 0 ? FileResult::ok : last_error();
    if (result != FileResult::ok && still_ours()) ::unlinkat(to_at, to, 0);
  }
  ::close(fd);
  return result;
}

// A rename between names relative to two directories (AT_FDCWD: the
// working directory), as PosixHost::rename promises.
FileResult rename_between(int from_at, const char* from, int to_at, const char* to, bool replace) {
  if (replace) return result_of(::renameat(from_at, from, to_at, to));
  if (::renameat2(from_at, from, to_at, to, RENAME_NOREPLACE) == 0) return FileResult::ok;
  if (errno != EINVAL && errno != ENOSYS && errno != EPERM && errno != EOPNOTSUPP) return last_error();
  // A file system without an exclusive rename: a hard link claims the name
  // just as exclusively; both names stand until the old one is gone.
  if (::linkat(from_at, from, to_at, to, 0) == 0) {
    if (::unlinkat(from_at, from, 0) == 0) return FileResult::ok;
    FileResult result = last_error();
    ::unlinkat(to_at, to, 0);
    return result;
  }
  if (!refused(errno) && errno != EMLINK) return last_error();
  return claim_and_rename(from_at, from, to_at, to);
}

// A hard link between names relative to two directories.
FileResult link_between(int from_at, const char* existing, int to_at, const char* path) {
  if (::linkat(from_at, existing, to_at, path, 0) == 0) return FileResult::ok;
  // Hard links protected (fs.protected_hardlinks) or not to be had at all.
  return refused(errno) || errno == EMLINK ? FileResult::unsupported : last_error();
}

// Puts the entries of the directory open as `fd` on disk.
FileResult sync_opened_directory(int fd) {
  // Some file systems cannot sync a directory (EINVAL); their entries are
  // as safe as they get.
  if (without_interruption([&] { return ::fsync(fd); }) != 0 && errno != EINVAL) return last_error();
  return FileResult::ok;
}

}  // namespace

FileResult PosixHost::rename(const std::string& from, const std::string& to, bool replace) {
  if (!identity_in_force()) return FileResult::other_error;
  return rename_between(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), replace);
}

FileResult PosixHost::link(const std::string& existing, const std::string& path) {
  if (!identity_in_force()) return FileResult::other_error;
  return link_between(AT_FDCWD, existing.c_str(), AT_FDCWD, path.c_str());
}

FileResult PosixHost::sync_directory(const std::string& path) {
  if (!identity_in_force()) return FileResult::other_error;
  int fd = without_interruption([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return last_error();
  FileResult result = sync_opened_directory(fd);
  ::close(fd);
  return result;
}

namespace {

// Whether the ext4 (or ext3, or ext2 through the ext4 driver) file system
// on `device` keeps a journal: its journal thread, which sysfs tells by the
// kernel's name of the block device ("<none>" without a journal). Unknown
// (a kernel that does not tell, a device not found) counts as none.
bool ext4_has_journal(dev_t device) {
  char link[64];
  std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(device), minor(device));
  char target[PATH_MAX];
  ssize_t got = ::readlink(link, target, sizeof target - 1);
  if (got <= 0) return false;
  std::string_view name(target, static_cast<std::size_t>(got));
  std::string task_path = "/sys/fs/ext4/" + std::string(name.substr(name.find_last_of('/') + 1)) + "/journal_task";
  int fd = ::open(task_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char task[32] = {};
  got = ::read(fd, task, sizeof task - 1);
  ::close(fd);
  return got > 0 && task[0] >= '0' && task[0] <= '9';
}

}  // namespace

// The file systems whose journal commits a rename's two directory entries
// in one transaction, and whose sync of a directory commits it up to the
// directory's last change: xfs; ext4 with a journal (jbd2 commits the
// running transaction, which holds the whole rename); btrfs, which commits
// the whole transaction when a directory that a file was renamed out of is
// synced, or, where either was logged before, logs the new name with it.
// tmpfs holds nothing over a power cut, so no order among its syncs
// matters. Any other (ext2 or ext4 without a journal, FAT, exFAT, FUSE,
// network file systems) may put one entry on disk without the other.
bool PosixHost::renames_reach_disk_whole(const std::string& path) {
  struct statfs file_system {};
  struct stat st {};
  if (!identity_in_force() || ::statfs(path.c_str(), &file_system) != 0) return false;
  switch (static_cast<unsigned long>(file_system.f_type)) {
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs, which puts nothing on disk at all
      return true;
    case 0xEF53:  // ext2, ext3, ext4
      return ::stat(path.c_str(), &st) == 0 && ext4_has_journal(st.st_dev);
    default:
      return false;
  }
}

FileResult PosixHost::watch_directory(const std::string& path, int* watch) {
  if (!identity_in_force()) return FileResult::other_error;
  return watches_.add(path, watch);
}

FileResult PosixHost::directory_changes(std::vector<DirectoryChange>* changes) { return watches_.changes(changes); }

std::optional<std::string> PosixHost::environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

long PosixHost::process_id() {
  // Asked for every temporary name; the process never forks.
  static const long pid = static_cast<long>(::getpid());
  return pid;
}

bool PosixHost::process_running(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

namespace {

// The text of a file under /proc (/proc/stat's interrupt counts make it
// long on a large machine); nothing where it cannot be read.
std::optional<std::string> proc_text(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char block[8192];
  for (;;) {
    ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || text.size() > (1u << 20)) {
      ::close(fd);
      if (got < 0 || text.empty()) return std::nullopt;
      return text;
    }
    text.append(block, static_cast<std::size_t>(got));
  }
}

// When the machine started, in seconds since 1970 (/proc/stat's btime).
std::optional<std::int64_t> boot_time() {
  std::optional<std::string> stat = proc_text("/proc/stat");
  if (!stat) return std::nullopt;
  std::size_t at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoll(stat->c_str() + at + 7, nullptr, 10);
}

}  // namespace

std::optional<std::int64_t> PosixHost::process_start_time(long pid) {
  if (pid <= 0) return std::nullopt;
  std::optional<std::string> stat = proc_text("/proc/" + std::to_string(pid) + "/stat");
  static const std::optional<std::int64_t> booted = boot_time();
  long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  // The name in parentheses may hold spaces and parentheses itself.
  std::size_t name_end = stat ? stat->rfind(')') : std::string::npos;
  if (name_end == std::string::npos || !booted || ticks_per_second <= 0) return std::nullopt;
  // The start time is the 22nd field: 19 spaces on from the one after the name.
  const char* at = stat->c_str() + name_end + 1;
  for (int field = 0; field < 19 && at != nullptr; ++field) {
    at = std::strchr(at + 1, ' ');
  }
  if (at == nullptr) return std::nullopt;
  long long ticks = std::strtoll(at + 1, nullptr, 10);
  return *booted * 1000000000LL + ticks / ticks_per_second * 1000000000LL +
         ticks % ticks_per_second * 1000000000LL / ticks_per_second;
}

std::string PosixHost::boot_id() {
  std::optional<std::string> text = proc_text("/proc/sys/kernel/random/boot_id");
  if (!text) return {};
  return text->substr(0, text->find('\n'));
}

std::uint32_t PosixHost::effective_user() { return ::geteuid(); }

std::optional<Identity> PosixHost::identity_of(std::uint32_t user) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  Identity identity{user, found->pw_gid, {}};
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count) + 64);
    count = static_cast<int>(groups.size());
  }
  identity.groups.assign(groups.begin(), groups.begin() + count);
  return identity;
}

FileResult PosixHost::act_as(const Identity& identity) {
  // Taken at the next step that needs rights: a scope that switches and
  // switches back around no file operation costs no call.
  identity_.ask_for(identity);
  return FileResult::ok;
}

bool PosixHost::identity_in_force() { return identity_.in_force(); }

int PosixHost::stop_signal() { return stop_signal_number; }

namespace {

std::uint64_t random_seed() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^ monotonic_nanoseconds();
}

}  // namespace

std::uint64_t PosixHost::random_number() {
  // Seeded by the kernel once; the numbers after it only need to differ
  // (temporary names are created exclusively), so a splitmix64 step will do.
  static std::uint64_t state = random_seed();
  state += 0x9e3779b97f4a7c15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void PosixHost::console_write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a console that takes nothing more does not stop the run
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool PosixHost::console_is_terminal() {
  if (!console_is_terminal_) console_is_terminal_ = ::isatty(STDOUT_FILENO) == 1;
  return *console_is_terminal_;
}

bool PosixHost::console_is_utf8() {
  if (!console_is_utf8_) {
    std::setlocale(LC_CTYPE, "");
    console_is_utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  }
  return *console_is_utf8_;
}

bool PosixHost::console_is_journal() {
  // systemd writes "<device>:<inode>" of the stream it hands over, in decimal;
  // a stdout redirected since then no longer matches.
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char end = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

FileResult PosixHost::open_for_appending(const std::string& path, std::uint32_t create_mode,
                                         std::unique_ptr<HostFile>* file) {
  file->reset();
  if (!identity_in_force()) return FileResult::other_error;
  int fd = without_interruption([&] {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                  static_cast<mode_t>(create_mode));
  });
  if (fd < 0) return last_error();
  *file = std::make_unique<posix::PosixFile>(fd, identity_);
  return FileResult::ok;
}

LocalTime PosixHost::local_time() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local {};
  LocalTime time;
  if (localtime_r(&now.tv_sec, &local) == nullptr) return time;
  time.year = local.tm_year + 1900;
  time.month = local.tm_mon + 1;
  time.day = local.tm_mday;
  time.hour = local.tm_hour;
  time.minute = local.tm_min;
  time.second = local.tm_sec;
  time.utc_offset_seconds = local.tm_gmtoff;
  return time;
}

std::string PosixHost::refusal() {
  int error = posix::last_refusal();
  return error == 0 ? std::string() : posix::error_text(error);
}

void PosixHost::forget_refusal() { posix::forget_refusal(); }

std::int64_t PosixHost::time_now() {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::uint64_t PosixHost::clock_hundredths() {
  return (monotonic_nanoseconds() - start_nanoseconds_) / 10000000u;
}

std::optional<std::size_t> PosixHost::files_left_to_open() {
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return std::nullopt;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return errno == EMFILE || errno == ENFILE ? std::optional<std::size_t>(0) : std::nullopt;
  std::size_t open = 0;
  while (const dirent* entry = ::readdir(listing)) open += entry->d_name[0] != '.';
  ::closedir(listing);
  // The listing's own descriptor is among those listed.
  open = open > 0 ? open - 1 : 0;
  return files.rlim_cur > open ? static_cast<std::size_t>(files.rlim_cur - open) : 0;
}

namespace {

// A directory open as a descriptor of its own.
class PosixDirectory : public HostDirectory {
 public:
  PosixDirectory(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixDirectory() override { ::close(fd_); }
  PosixDirectory(const PosixDirectory&) = delete;
  PosixDirectory& operator=(const PosixDirectory&) = delete;
  const std::string& shown_path() const override { return path_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

// The descriptor that a name is taken relative to: the open directory's, or
// the working directory's where none is given.
int descriptor_of(HostDirectory* directory) {
  return directory == nullptr ? AT_FDCWD : static_cast<PosixDirectory*>(directory)->fd();
}

// A name that a step may take: a plain name in an open directory, or any
// host path where no directory is given.
bool may_name(HostDirectory* directory, const std::string& name) {
  return directory == nullptr ? name.find('\0') == std::string::npos : is_plain_name(name);
}

}  // namespace

FileResult PosixHost::open_directory(const std::string& path, std::unique_ptr<HostDirectory>* directory,
                                     FileInfo* info) {
  directory->reset();
  if (!identity_in_force()) return FileResult::other_error;
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int fd = guard_links_ ? posix::open_following_trusted_links(path, flags, 0, identity_.acting_user())
                        : without_interruption([&] { return ::open(path.c_str(), flags); });
  if (fd < 0) return errno == ENOTDIR ? FileResult::not_regular : last_error();
  auto opened = std::make_unique<PosixDirectory>(fd, path);
  struct stat st {};
  if (info != nullptr) {
    if (::fstat(fd, &st) != 0) return last_error();
    *info = info_of(st);
  }
  *directory = std::move(opened);
  return FileResult::ok;
}

FileResult PosixHost::open_file_at(HostDirectory& directory, const std::string& name, OpenMode mode,
                                   std::uint32_t create_mode, std::unique_ptr<HostFile>* file, FileInfo* info) {
  file->reset();
  if (!identity_in_force()) return FileResult::other_error;
  if (!is_plain_name(name)) return FileResult::other_error;
  int at = descriptor_of(&directory);
  int flags = open_flags(mode);
  int fd = -1;
  if (mode == OpenMode::read) {
    // Led on by a link as an opening by path would be: in a run as root,
    // only by root's links and the acting user's.
    fd = guard_links_ ? posix::open_following_trusted_links_at(at, name, flags, 0, identity_.acting_user())
                      : without_interruption([&] { return ::openat(at, name.c_str(), flags); });
    return opened_file(fd, mode, file, info);
  }
  // The kernel itself keeps the step beneath the directory and off every link.
  flags |= O_NOFOLLOW;
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) ? static_cast<mode_t>(create_mode) : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  fd = static_cast<int>(without_interruption([&] { return ::syscall(SYS_openat2, at, name.c_str(), &how, sizeof how); }));
  // A kernel without openat2: a plain name opened without following is the same step.
  if (fd < 0 && errno == ENOSYS) {
    fd = without_interruption([&] { return ::openat(at, name.c_str(), flags, static_cast<mode_t>(create_mode)); });
  }
  return opened_file(fd, mode, file, info);
}

FileResult PosixHost::link_info_at(HostDirectory& directory, const std::string& name, FileInfo* info) {
  if (!identity_in_force()) return FileResult::other_error;
  struct stat st {};
  int at = descriptor_of(&directory);
  if (name.empty()) {
    if (::fstat(at, &st) != 0) return last_error();
  } else {
    if (!is_plain_name(name)) return FileResult::other_error;
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  }
  *info = info_of(st);
  return FileResult::ok;
}

FileResult PosixHost::list_directory_at(HostDirectory& directory, std::vector<std::string>* names) {
  names->clear();
  if (!identity_in_force()) return FileResult::other_error;
  // An opening of its own, read from its start.
  int at = descriptor_of(&directory);
  return list_opened(without_interruption([&] { return ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }),
                     names);
}

FileResult PosixHost::remove_file_at(HostDirectory& directory, const std::string& name) {
  if (!identity_in_force()) return FileResult::other_error;
  if (!is_plain_name(name)) return FileResult::other_error;
  return result_of(::unlinkat(descriptor_of(&directory), name.c_str(), 0));
}

FileResult PosixHost::rename_at(HostDirectory* from_directory, const std::string& from, HostDirectory* to_directory,
                                const std::string& to, bool replace) {
  if (!identity_in_force()) return FileResult::other_error;
  if (!may_name(from_directory, from) || !may_name(to_directory, to)) return FileResult::other_error;
  return rename_between(descriptor_of(from_directory), from.c_str(), descriptor_of(to_directory), to.c_str(), replace);
}

FileResult PosixHost::link_at(HostDirectory* from_directory, const std::string& existing, HostDirectory* to_directory,
                              const std::string& path) {
  if (!identity_in_force()) return FileResult::other_error;
  if (!may_name(from_directory, existing) || !may_name(to_directory, path)) return FileResult::other_error;
  return link_between(descriptor_of(from_directory), existing.c_str(), descriptor_of(to_directory), path.c_str());
}

FileResult PosixHost::sync_directory_at(HostDirectory& directory) {
  if (!identity_in_force()) return FileResult::other_error;
  return sync_opened_directory(descriptor_of(&directory));
}

}  // namespace vantrope
