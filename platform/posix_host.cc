#include "platform/posix_host.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <vector>

namespace vantrope {
namespace {

FileResult result_of_errno(int error) {
  switch (error) {
    case 0:
      return FileResult::ok;
    case ENOENT:
    case ENOTDIR:
      return FileResult::not_found;
    case EISDIR:
      return FileResult::is_directory;
    case EEXIST:
    case ENOTEMPTY:
      return FileResult::exists;
    case EXDEV:
      return FileResult::cross_device;
    case ELOOP:
      return FileResult::not_regular;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return FileResult::no_space;
    default:
      return FileResult::other_error;
  }
}

FileResult last_error() { return result_of_errno(errno); }

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.type = S_ISREG(st.st_mode)   ? FileType::regular
              : S_ISDIR(st.st_mode) ? FileType::directory
              : S_ISLNK(st.st_mode) ? FileType::symbolic_link
                                    : FileType::other;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mode = st.st_mode & 07777;
  info.owner = st.st_uid;
  info.group = st.st_gid;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  return info;
}

// Retries a call that a signal interrupted.
template <typename Call>
int without_interruption(Call call) {
  int result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

FileResult result_of(int call_result) { return call_result == 0 ? FileResult::ok : last_error(); }

// A file system that cannot hold a mode or an owner, or a sandbox that
// forbids a call outright.
bool refused(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS; }

std::uint64_t monotonic_nanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

class PosixFile : public HostFile {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  FileResult read(char* buffer, std::size_t capacity, std::size_t* got) override {
    *got = 0;
    for (;;) {
      ssize_t n = ::read(fd_, buffer, capacity);
      if (n >= 0) {
        *got = static_cast<std::size_t>(n);
        return FileResult::ok;
      }
      if (errno != EINTR) return last_error();
    }
  }

  FileResult write(const char* data, std::size_t size) override {
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (n == 0) return FileResult::no_space;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return FileResult::ok;
  }

  FileResult copy_from(HostFile& source, std::size_t count, std::size_t* copied) override {
    *copied = 0;
    int from = static_cast<PosixFile&>(source).fd_;
    // In the kernel first: a reflink or an in-place copy where the file
    // system offers one, else a splice between the two page caches.
    while (kernel_copy_ != KernelCopy::none) {
      ssize_t n = kernel_copy_ == KernelCopy::copy_file_range
                      ? ::copy_file_range(from, nullptr, fd_, nullptr, count, 0)
                      : ::sendfile(fd_, from, nullptr, count);
      if (n > 0) {
        *copied = static_cast<std::size_t>(n);
        kernel_copied_ = true;
        return FileResult::ok;
      }
      if (n == 0) break;  // the end, or a file system that copies nothing: make sure below
      if (errno == EINTR) continue;
      // Before its first byte, any refusal (a sandbox's EPERM included)
      // only means that this way of copying is not to be had here, whatever
      // was written to the file before.
      if (kernel_copied_) return last_error();
      kernel_copy_ = kernel_copy_ == KernelCopy::copy_file_range ? KernelCopy::sendfile : KernelCopy::none;
    }
    if (buffer_.empty()) buffer_.resize(BUFFER_SIZE);
    std::size_t got = 0;
    FileResult result = source.read(buffer_.data(), std::min(count, buffer_.size()), &got);
    if (result != FileResult::ok || got == 0) return result;
    result = write(buffer_.data(), got);
    if (result == FileResult::ok) *copied = got;
    return result;
  }

  FileResult info(FileInfo* info) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return last_error();
    *info = info_of(st);
    return FileResult::ok;
  }

  FileResult set_mode(std::uint32_t mode) override {
    if (::fchmod(fd_, static_cast<mode_t>(mode)) == 0) return FileResult::ok;
    return refused(errno) ? FileResult::unsupported : last_error();
  }

  FileResult set_owner(std::uint32_t owner, std::uint32_t group) override {
    if (::fchown(fd_, owner, group) == 0) return FileResult::ok;
    return refused(errno) ? FileResult::unsupported : last_error();
  }

  FileResult truncate() override { return result_of(without_interruption([&] { return ::ftruncate(fd_, 0); })); }

  FileResult touch() override { return result_of(::futimens(fd_, nullptr)); }

  FileResult sync() override { return result_of(without_interruption([&] { return ::fdatasync(fd_); })); }

  // Only a hint: what it does not start, the sync does.
  void start_writeback() override { ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE); }

  FileResult lock_shared() override {
    struct flock record {};
    record.l_type = F_RDLCK;
    record.l_whence = SEEK_SET;
    if (without_interruption([&] { return ::fcntl(fd_, F_OFD_SETLK, &record); }) != 0) {
      return errno == EAGAIN || errno == EACCES ? FileResult::locked : last_error();
    }
    if (without_interruption([&] { return ::flock(fd_, LOCK_SH | LOCK_NB); }) != 0) {
      return errno == EWOULDBLOCK ? FileResult::locked : last_error();
    }
    return FileResult::ok;
  }

  FileResult close() override {
    int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close fails: never retry it.
    return ::close(fd) == 0 ? FileResult::ok : last_error();
  }

 private:
  enum class KernelCopy { copy_file_range, sendfile, none };
  static constexpr std::size_t BUFFER_SIZE = 1 << 20;

  int fd_;
  KernelCopy kernel_copy_ = KernelCopy::copy_file_range;
  bool kernel_copied_ = false;
  std::vector<char> buffer_;
};

volatile sig_atomic_t stop_signal_number = 0;

extern "C" void note_stop_signal(int signal) { stop_signal_number = signal; }

}  // namespace

PosixHost::PosixHost() : start_nanoseconds_(monotonic_nanoseconds()) {}

PosixHost::~PosixHost() {
  if (watch_fd_ >= 0) ::close(watch_fd_);
}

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
  // Never wait in an open: a FIFO without a partner, or a device, would hang the run.
  int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  switch (mode) {
    case OpenMode::read:
      flags |= O_RDONLY;
      break;
    case OpenMode::read_no_follow:
      flags |= O_RDONLY | O_NOFOLLOW;
      break;
    case OpenMode::write_no_follow:
      flags |= O_WRONLY | O_NOFOLLOW;
      break;
    case OpenMode::create_new:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
  }
  int fd = without_interruption([&] { return ::open(path.c_str(), flags, static_cast<mode_t>(create_mode)); });
  if (fd < 0) {
    // A directory opened for writing says EISDIR; a FIFO without a reader, ENXIO.
    return errno == ENXIO ? FileResult::not_regular : last_error();
  }
  auto opened = std::make_unique<PosixFile>(fd);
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
  *file = std::move(opened);
  return FileResult::ok;
}

FileResult PosixHost::stat(const std::string& path, FileInfo* info) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  *info = info_of(st);
  return FileResult::ok;
}

FileResult PosixHost::link_info(const std::string& path, FileInfo* info) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  *info = info_of(st);
  return FileResult::ok;
}

FileResult PosixHost::read_link(const std::string& path, std::string* target) {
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

FileResult PosixHost::list_directory(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  int fd = without_interruption([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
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

FileResult PosixHost::remove_file(const std::string& path) { return result_of(::unlink(path.c_str())); }

namespace {

// Where a file system has neither an exclusive rename nor hard links (FAT
// and exFAT through FUSE, SMB shares), the name is claimed by creating it
// exclusively, and the file then takes the place of the empty file that the
// claim made, while that is still ours. No look at the name and a rename:
// another process may take the name between the two. A power cut between
// the claim and the rename leaves an empty file under the name and the
// file where it was.
FileResult claim_and_rename(const std::string& from, const std::string& to) {
  struct stat source {};
  if (::lstat(from.c_str(), &source) != 0) return last_error();
  int fd = without_interruption(
      [&] { return ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600); });
  if (fd < 0) return last_error();
  // Kept open while it is compared: a FUSE volume numbers a file anew once
  // nothing holds it.
  struct stat claimed {};
  bool stated = ::fstat(fd, &claimed) == 0;
  auto still_ours = [&] {
    struct stat now {};
    return stated && ::lstat(to.c_str(), &now) == 0 && now.st_dev == claimed.st_dev && now.st_ino == claimed.st_ino;
  };
  FileResult result = FileResult::exists;
  // Whoever replaced the claim meanwhile has the name: it counts as taken.
  if (still_ours()) {
    result = ::rename(from.c_str(), to.c_str()) == 0 ? FileResult::ok : last_error();
    if (result != FileResult::ok && still_ours()) ::unlink(to.c_str());
  }
  ::close(fd);
  return result;
}

}  // namespace

FileResult PosixHost::rename(const std::string& from, const std::string& to, bool replace) {
  if (replace) return result_of(::rename(from.c_str(), to.c_str()));
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return FileResult::ok;
  if (errno != EINVAL && errno != ENOSYS && errno != EPERM && errno != EOPNOTSUPP) return last_error();
  // A file system without an exclusive rename: a hard link claims the name
  // just as exclusively; both names stand until the old one is gone.
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) == 0) return FileResult::ok;
    FileResult result = last_error();
    ::unlink(to.c_str());
    return result;
  }
  if (!refused(errno) && errno != EMLINK) return last_error();
  return claim_and_rename(from, to);
}

FileResult PosixHost::link(const std::string& existing, const std::string& path) {
  if (::link(existing.c_str(), path.c_str()) == 0) return FileResult::ok;
  // Hard links protected (fs.protected_hardlinks) or not to be had at all.
  return refused(errno) || errno == EMLINK ? FileResult::unsupported : last_error();
}

FileResult PosixHost::sync_directory(const std::string& path) {
  int fd = without_interruption([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return last_error();
  FileResult result = FileResult::ok;
  if (without_interruption([&] { return ::fsync(fd); }) != 0 && errno != EINVAL) {
    // Some file systems cannot sync a directory (EINVAL); their entries are
    // as safe as they get.
    result = last_error();
  }
  ::close(fd);
  return result;
}

namespace {

// File systems that only this machine changes, so that a watch sees every
// change. A network file system's other clients change it unseen.
bool changed_only_here(decltype(statfs::f_type) type) {
  switch (static_cast<unsigned long>(type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0xCA451A4E:  // bcachefs
      return true;
    default:
      return false;
  }
}

constexpr std::uint32_t WATCHED_EVENTS =
    IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

FileResult PosixHost::watch_directory(const std::string& path, int* watch) {
  struct statfs file_system {};
  if (::statfs(path.c_str(), &file_system) != 0) return last_error();
  if (!changed_only_here(file_system.f_type)) return FileResult::unsupported;
  if (watch_fd_ < 0) {
    watch_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd_ < 0) return FileResult::unsupported;
  }
  int added = ::inotify_add_watch(watch_fd_, path.c_str(), WATCHED_EVENTS);
  // Out of watches (ENOSPC) is no failure of the directory: it is listed afresh instead.
  if (added < 0) return errno == ENOSPC || refused(errno) ? FileResult::unsupported : last_error();
  *watch = added;
  return FileResult::ok;
}

FileResult PosixHost::directory_changes(std::vector<DirectoryChange>* changes) {
  changes->clear();
  if (watch_fd_ < 0) return FileResult::ok;
  alignas(inotify_event) static char buffer[1 << 16];
  constexpr std::size_t LARGEST_EVENT = sizeof(inotify_event) + NAME_MAX + 1;
  for (;;) {
    ssize_t got = ::read(watch_fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return FileResult::ok;
    if (got <= 0) return FileResult::other_error;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) return FileResult::other_error;
      DirectoryChange change;
      change.watch = event->wd;
      if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        change.lost = true;
      } else if (event->len > 0) {
        change.name = event->name;  // padded with NULs to its length
        change.added = (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
      } else {
        continue;
      }
      changes->push_back(std::move(change));
    }
    // A read that left room for the largest event found the queue empty.
    if (static_cast<std::size_t>(got) + LARGEST_EVENT <= sizeof buffer) return FileResult::ok;
  }
}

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
  // The file-system identity only: signals and the process's own rights
  // stay root's, so the run can always switch back. Groups first, while
  // the process still may set them.
  std::vector<gid_t> groups(identity.groups.begin(), identity.groups.end());
  if (::setgroups(groups.size(), groups.data()) != 0) return last_error();
  ::setfsgid(identity.group);
  ::setfsuid(identity.user);
  // setfsuid and setfsgid tell no error; asking again with an impossible id tells the id in force.
  if (static_cast<std::uint32_t>(::setfsuid(static_cast<uid_t>(-1))) != identity.user ||
      static_cast<std::uint32_t>(::setfsgid(static_cast<gid_t>(-1))) != identity.group) {
    return FileResult::other_error;
  }
  return FileResult::ok;
}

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

std::uint64_t PosixHost::clock_hundredths() {
  return (monotonic_nanoseconds() - start_nanoseconds_) / 10000000u;
}

}  // namespace vantrope
