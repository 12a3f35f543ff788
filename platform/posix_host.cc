#include "platform/posix_host.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <linux/openat2.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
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
#include <sys/sysmacros.h>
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
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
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
  info.links = static_cast<std::uint64_t>(st.st_nlink);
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

// Takes or lets go of a record lock over the whole file, for this open
// file description, without waiting; the result of fcntl.
int record_lock(int fd, short type) {
  struct flock record {};
  record.l_type = type;
  record.l_whence = SEEK_SET;
  return without_interruption([&] { return ::fcntl(fd, F_OFD_SETLK, &record); });
}

using FileId = std::pair<dev_t, ino_t>;
FileId file_id(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The files that this process holds under a write lock, and through how
// many openings. Record locks belong to the process's openings, whichever
// host made them.
std::map<FileId, int>& own_write_locks() {
  static std::map<FileId, int> held;
  return held;
}

// The files that this process holds open for writing, and how often.
std::map<FileId, int>& own_writers() {
  static std::map<FileId, int> open;
  return open;
}

void forget(std::map<FileId, int>& files, const FileId& id) {
  auto it = files.find(id);
  if (it != files.end() && --it->second == 0) files.erase(it);
}

enum class OtherWriters { none, some, unknown };

// True when the process sees every process of the machine: it lives in the
// first process-id namespace, whose number the kernel fixes.
bool sees_every_process() {
  char link[64] = {};
  ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
  return n > 0 && std::strcmp(link, "pid:[4026531836]") == 0;
}

// The flags of another process's descriptor, from its fdinfo; false when
// they cannot be read.
bool descriptor_flags(int proc, const std::string& pid, const char* fd, long* flags) {
  std::string path = pid + "/fdinfo/" + fd;
  int info = without_interruption([&] { return ::openat(proc, path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (info < 0) return false;
  char text[4096];
  ssize_t got = without_interruption([&] { return static_cast<int>(::read(info, text, sizeof text - 1)); });
  ::close(info);
  if (got <= 0) return false;
  text[got] = '\0';
  const char* field = std::strstr(text, "flags:");
  if (field == nullptr) return false;
  *flags = std::strtol(field + 6, nullptr, 8);
  return true;
}

// Looks, with the rights in force, through every other process's
// descriptors for one that has the file open for writing.
OtherWriters look_for_other_writers(const struct stat& file) {
  int proc = without_interruption([] { return ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (proc < 0) return OtherWriters::unknown;
  DIR* processes = ::fdopendir(proc);
  if (processes == nullptr) {
    ::close(proc);
    return OtherWriters::unknown;
  }
  const std::string own = std::to_string(::getpid());
  auto numeric = [](const char* name) { return name[0] != '\0' && std::strspn(name, "0123456789") == std::strlen(name); };
  // Processes that end meanwhile (ENOENT, ESRCH) held nothing.
  auto gone = [] { return errno == ENOENT || errno == ESRCH; };
  OtherWriters found = OtherWriters::none;
  while (found != OtherWriters::some) {
    const dirent* process = ::readdir(processes);
    if (process == nullptr) break;
    if (!numeric(process->d_name) || own == process->d_name) continue;
    // Threads share their process's descriptors.
    std::string pid = process->d_name;
    int fds = ::openat(proc, (pid + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* descriptors = fds < 0 ? nullptr : ::fdopendir(fds);
    if (descriptors == nullptr) {
      if (fds >= 0) ::close(fds);
      if (!gone()) found = OtherWriters::unknown;
      continue;
    }
    while (const dirent* descriptor = ::readdir(descriptors)) {
      if (!numeric(descriptor->d_name)) continue;
      // What the descriptor leads to, from what the kernel has at hand: no
      // remote file system is asked about another program's files.
      struct statx target {};
      if (::statx(fds, descriptor->d_name, AT_STATX_DONT_SYNC, STATX_INO, &target) != 0) {
        if (!gone()) found = OtherWriters::unknown;
        continue;
      }
      if (target.stx_ino != file.st_ino || makedev(target.stx_dev_major, target.stx_dev_minor) != file.st_dev) {
        continue;
      }
      long flags = 0;
      if (!descriptor_flags(proc, pid, descriptor->d_name, &flags)) {
        if (!gone()) found = OtherWriters::unknown;
        continue;
      }
      if ((flags & O_ACCMODE) != O_RDONLY) {
        found = OtherWriters::some;
        break;
      }
    }
    ::closedir(descriptors);
  }
  ::closedir(processes);
  return found;
}

// Whether any process has the file open for writing, as the kernel counts
// them: it refuses a lease for reading then. `fd` is open only for reading.
OtherWriters writers_by_lease(int fd) {
  // A lease broken by an opening while it is held would raise SIGIO, which
  // ends a process; the signal named instead is ignored unless handled.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return OtherWriters::unknown;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return OtherWriters::none;
  }
  return errno == EAGAIN ? OtherWriters::some : OtherWriters::unknown;
}

// Whether a process other than this one holds the file, open for reading
// as `fd`, open for writing. Only root may look at every process's
// descriptors; a root run that acts as another user looks with root's
// rights, and goes back to that user's. Where some process is beyond the
// look (in another process-id namespace, or one that even root may not
// look into), the kernel's own count of openings for writing tells, as long
// as this process holds none of them.
OtherWriters other_writers(int fd, const struct stat& file) {
  if (::geteuid() != 0) return OtherWriters::unknown;
  uid_t acting_user = static_cast<uid_t>(::setfsuid(0));
  gid_t acting_group = static_cast<gid_t>(::setfsgid(0));
  OtherWriters found = sees_every_process() ? look_for_other_writers(file) : OtherWriters::unknown;
  ::setfsgid(acting_group);
  ::setfsuid(acting_user);
  if (found != OtherWriters::unknown || own_writers().count(file_id(file))) return found;
  return writers_by_lease(fd);
}

class PosixFile : public HostFile {
 public:
  PosixFile(int fd, PosixHost& host) : fd_(fd), host_(host) {}
  ~PosixFile() override {
    release_write_lock();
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
    if (!host_.identity_in_force()) return FileResult::other_error;
    if (::fchmod(fd_, static_cast<mode_t>(mode)) == 0) return FileResult::ok;
    return refused(errno) ? FileResult::unsupported : last_error();
  }

  FileResult set_owner(std::uint32_t owner, std::uint32_t group) override {
    if (!host_.identity_in_force()) return FileResult::other_error;
    if (::fchown(fd_, owner, group) == 0) return FileResult::ok;
    return refused(errno) ? FileResult::unsupported : last_error();
  }

  FileResult truncate() override { return result_of(without_interruption([&] { return ::ftruncate(fd_, 0); })); }

  FileResult touch() override {
    if (!host_.identity_in_force()) return FileResult::other_error;
    return result_of(::futimens(fd_, nullptr));
  }

  FileResult sync() override { return result_of(without_interruption([&] { return ::fdatasync(fd_); })); }

  // Only a hint: what it does not start, the sync does.
  void start_writeback() override { ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE); }

  FileResult lock_shared() override {
    if (record_lock(fd_, F_RDLCK) != 0) {
      if (errno != EAGAIN && errno != EACCES) return last_error();
      // Our own write lock, through another opening, leaves no one else a
      // record lock on the file: held so, it stays held.
      struct stat st {};
      if (::fstat(fd_, &st) != 0) return last_error();
      return own_write_locks().count(file_id(st)) ? FileResult::ok : FileResult::locked;
    }
    if (without_interruption([&] { return ::flock(fd_, LOCK_SH | LOCK_NB); }) != 0) {
      if (errno != EWOULDBLOCK) return last_error();
      // A whole-file lock can be taken on a file opened only for reading.
      struct stat st {};
      if (::fstat(fd_, &st) != 0) return last_error();
      if (other_writers(fd_, st) != OtherWriters::none) return FileResult::locked;
    }
    return FileResult::ok;
  }

  FileResult lock_exclusive() override {
    if (write_fd_ >= 0) return FileResult::ok;
    // Opened for writing with the rights of the user it is taken for.
    if (!host_.identity_in_force()) return FileResult::other_error;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return last_error();
    // The very file that is open, whatever its name leads to by now.
    std::string self = "/proc/self/fd/" + std::to_string(fd_);
    int writing = without_interruption(
        [&] { return ::open(self.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
    if (writing < 0) return FileResult::unsupported;
    // Our shared record lock would refuse our own write lock.
    record_lock(fd_, F_UNLCK);
    if (record_lock(writing, F_WRLCK) == 0) {
      write_fd_ = writing;
      ++own_write_locks()[file_id(st)];
      ++own_writers()[file_id(st)];
      return FileResult::ok;
    }
    int error = errno;
    ::close(writing);
    // A writer that took its lock in the meantime keeps the file.
    if (record_lock(fd_, F_RDLCK) != 0) return errno == EAGAIN || errno == EACCES ? FileResult::locked : last_error();
    if (error != EAGAIN && error != EACCES) return result_of_errno(error);
    return other_writers(fd_, st) == OtherWriters::none ? FileResult::ok : FileResult::locked;
  }

  FileResult close() override {
    release_write_lock();
    int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close fails: never retry it.
    return ::close(fd) == 0 ? FileResult::ok : last_error();
  }

  // Notes that the opening itself is for writing.
  void note_writer(const struct stat& st) {
    writer_ = file_id(st);
    ++own_writers()[*writer_];
  }

 private:
  enum class KernelCopy { copy_file_range, sendfile, none };
  static constexpr std::size_t BUFFER_SIZE = 1 << 20;

  // Closes the second opening that holds the write lock, and forgets what
  // this one noted.
  void release_write_lock() {
    if (writer_) forget(own_writers(), *writer_);
    writer_.reset();
    if (write_fd_ < 0) return;
    struct stat st {};
    if (::fstat(write_fd_, &st) == 0) {
      forget(own_write_locks(), file_id(st));
      forget(own_writers(), file_id(st));
    }
    ::close(write_fd_);
    write_fd_ = -1;
  }

  int fd_;
  // Whose rights changing the file's mode, owner or times takes.
  PosixHost& host_;
  int write_fd_ = -1;  // the file opened for writing too, under our write lock
  std::optional<FileId> writer_;  // the file, where this opening is for writing
  KernelCopy kernel_copy_ = KernelCopy::copy_file_range;
  bool kernel_copied_ = false;
  std::vector<char> buffer_;
};

// Opens `path` like openat(2) from the working directory, but follows a
// symbolic link, on the way or at the end, only where it belongs to root or
// to `trusted`: anyone else's link fails the open with EACCES, so that no
// user can point a step taken with other rights than its own at a file of
// its choosing. Each link is read through a descriptor of the link itself,
// so what was judged is what is followed.
int open_following_trusted_links(const std::string& path, int flags, mode_t mode, uid_t trusted) {
  // Most paths hold no link at all: one call tells.
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
  if (fd >= 0 || (errno != ELOOP && errno != ENOSYS)) return fd;
  std::vector<std::string> pending;
  auto push_reversed = [&pending](std::string_view text) {
    std::size_t first = pending.size();
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t end = std::min(text.find('/', start), text.size());
      if (end > start) pending.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
  };
  auto open_start = [](bool absolute) { return ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC); };
  push_reversed(path);
  int at = open_start(!path.empty() && path[0] == '/');
  if (at < 0) return -1;
  auto fail = [&at](int error) {
    ::close(at);
    errno = error;
    return -1;
  };
  for (int links = 0; !pending.empty();) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (pending.empty()) {
      // The end: opened without following; a link there is judged below.
      fd = without_interruption([&] { return ::openat(at, part.c_str(), flags | O_NOFOLLOW, mode); });
      if (fd >= 0 || errno != ELOOP || (flags & O_NOFOLLOW)) {
        int error = errno;
        ::close(at);
        errno = error;
        return fd;
      }
    }
    int next = ::openat(at, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fail(errno);
    struct stat st {};
    if (::fstat(next, &st) != 0) {
      int error = errno;
      ::close(next);
      return fail(error);
    }
    if (!S_ISLNK(st.st_mode)) {
      ::close(at);
      at = next;
      continue;
    }
    bool trusted_link = st.st_uid == 0 || st.st_uid == trusted;
    std::vector<char> target(static_cast<std::size_t>(st.st_size) + 2);
    ssize_t got = trusted_link && ++links <= 40 ? ::readlinkat(next, "", target.data(), target.size()) : -1;
    ::close(next);
    if (!trusted_link) return fail(EACCES);
    if (got < 0 || static_cast<std::size_t>(got) >= target.size()) return fail(ELOOP);
    std::string_view text(target.data(), static_cast<std::size_t>(got));
    push_reversed(text);
    if (!text.empty() && text[0] == '/') {
      ::close(at);
      if ((at = open_start(true)) < 0) return -1;
    }
  }
  // A path that ends in a directory of its own ("/", "a/.").
  fd = without_interruption([&] { return ::openat(at, ".", flags, mode); });
  int error = errno;
  ::close(at);
  errno = error;
  return fd;
}

volatile sig_atomic_t stop_signal_number = 0;

extern "C" void note_stop_signal(int signal) { stop_signal_number = signal; }

}  // namespace

PosixHost::PosixHost()
    : start_nanoseconds_(monotonic_nanoseconds()), guard_links_(::geteuid() == 0), acting_user_(::geteuid()) {}

PosixHost::~PosixHost() {
  // The rights of the thread go back to its own.
  if (original_groups_) {
    std::vector<gid_t> groups(original_groups_->begin(), original_groups_->end());
    ::setgroups(groups.size(), groups.data());
    ::setfsgid(::getegid());
    ::setfsuid(::geteuid());
  }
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
  if (!identity_in_force()) return FileResult::other_error;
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
  // In a run as root every open follows only the links of root and of the
  // user whose rights are in force.
  int fd = guard_links_ ? open_following_trusted_links(path, flags, static_cast<mode_t>(create_mode), acting_user_)
                        : without_interruption(
                              [&] { return ::open(path.c_str(), flags, static_cast<mode_t>(create_mode)); });
  if (fd < 0) {
    // A directory opened for writing says EISDIR; a FIFO without a reader, ENXIO.
    return errno == ENXIO ? FileResult::not_regular : last_error();
  }
  auto opened = std::make_unique<PosixFile>(fd, *this);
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

FileResult PosixHost::stat(const std::string& path, FileInfo* info) {
  if (!identity_in_force()) return FileResult::other_error;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  *info = info_of(st);
  return FileResult::ok;
}

FileResult PosixHost::link_info(const std::string& path, FileInfo* info) {
  if (!identity_in_force()) return FileResult::other_error;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  *info = info_of(st);
  return FileResult::ok;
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

FileResult PosixHost::list_directory(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  if (!identity_in_force()) return FileResult::other_error;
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
  if (!identity_in_force()) return FileResult::other_error;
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
  if (!identity_in_force()) return FileResult::other_error;
  if (::link(existing.c_str(), path.c_str()) == 0) return FileResult::ok;
  // Hard links protected (fs.protected_hardlinks) or not to be had at all.
  return refused(errno) || errno == EMLINK ? FileResult::unsupported : last_error();
}

FileResult PosixHost::sync_directory(const std::string& path) {
  if (!identity_in_force()) return FileResult::other_error;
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
// Any other (ext2 or ext4 without a journal, FAT, exFAT, FUSE, network file
// systems) may put one entry on disk without the other.
bool PosixHost::renames_reach_disk_whole(const std::string& path) {
  struct statfs file_system {};
  struct stat st {};
  if (!identity_in_force() || ::statfs(path.c_str(), &file_system) != 0) return false;
  switch (static_cast<unsigned long>(file_system.f_type)) {
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
      return true;
    case 0xEF53:  // ext2, ext3, ext4
      return ::stat(path.c_str(), &st) == 0 && ext4_has_journal(st.st_dev);
    default:
      return false;
  }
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
  if (!identity_in_force()) return FileResult::other_error;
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
  // Taken at the next step that needs rights: a scope that switches and
  // switches back around no file operation costs no call.
  wanted_ = identity;
  return FileResult::ok;
}

bool PosixHost::identity_in_force() {
  if (!wanted_ || (in_force_ && wanted_->user == in_force_->user && wanted_->group == in_force_->group &&
                   wanted_->groups == in_force_->groups)) {
    return true;
  }
  const Identity& identity = *wanted_;
  if (!original_groups_) {
    // The process's own groups, given back when the host is done.
    int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count < 0 || ::getgroups(count, groups.data()) != count) return false;
    original_groups_.emplace(groups.begin(), groups.end());
  }
  // The file-system identity only: signals and the process's own rights
  // stay root's, so the run can always switch back. Groups first, while
  // the process still may set them.
  if (!in_force_ || in_force_->groups != identity.groups) {
    std::vector<gid_t> groups(identity.groups.begin(), identity.groups.end());
    if (::setgroups(groups.size(), groups.data()) != 0) {
      in_force_.reset();
      return false;
    }
  }
  if (!in_force_ || in_force_->group != identity.group) ::setfsgid(identity.group);
  if (!in_force_ || in_force_->user != identity.user) ::setfsuid(identity.user);
  // setfsuid and setfsgid tell no error; asking again with an impossible id
  // tells the id in force. The right to switch does not change during a
  // run: each identity is read back the first time it is taken.
  if (verified_.insert({identity.user, identity.group}).second &&
      (static_cast<std::uint32_t>(::setfsuid(static_cast<uid_t>(-1))) != identity.user ||
       static_cast<std::uint32_t>(::setfsgid(static_cast<gid_t>(-1))) != identity.group)) {
    verified_.erase({identity.user, identity.group});
    in_force_.reset();
    return false;
  }
  in_force_ = identity;
  acting_user_ = identity.user;
  return true;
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
