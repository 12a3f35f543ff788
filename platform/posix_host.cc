#include "platform/posix_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
  info.is_directory = S_ISDIR(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mode = st.st_mode & 07777;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  return info;
}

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
        return FileResult::ok;
      }
      if (n == 0) break;  // the end, or a file system that copies nothing: make sure below
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ENOTSUP) {
        return last_error();
      }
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
    return ::fchmod(fd_, mode) == 0 ? FileResult::ok : last_error();
  }

  FileResult sync() override {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return last_error();
    }
    return FileResult::ok;
  }

  FileResult lock(bool wait) override {
    while (::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
      if (errno == EWOULDBLOCK) return FileResult::exists;
      if (errno != EINTR) return last_error();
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
  std::vector<char> buffer_;
};

}  // namespace

PosixHost::PosixHost() : start_nanoseconds_(monotonic_nanoseconds()) {}

FileResult PosixHost::open_file(const std::string& path, OpenMode mode, std::uint32_t create_mode,
                                std::unique_ptr<HostFile>* file) {
  file->reset();
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::read:
      // Non-blocking only for the open itself, so that a FIFO cannot hang the run.
      flags |= O_RDONLY | O_NONBLOCK;
      break;
    case OpenMode::create_new:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
    case OpenMode::truncate:
      // Non-blocking so that a FIFO without a reader fails instead of waiting.
      flags |= O_WRONLY | O_TRUNC | O_NONBLOCK;
      break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(create_mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  auto opened = std::make_unique<PosixFile>(fd);
  if (mode == OpenMode::read) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    if (S_ISDIR(st.st_mode)) return FileResult::is_directory;
    // Reads from a regular file never block; anything else is read as usual.
    if (!S_ISREG(st.st_mode)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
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

FileResult PosixHost::list_directory(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return last_error();
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names->emplace_back(entry->d_name);
    }
    errno = 0;
  }
  FileResult result = last_error();
  ::closedir(dir);
  return result;
}

FileResult PosixHost::remove_file(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? FileResult::ok : last_error();
}

FileResult PosixHost::rename(const std::string& from, const std::string& to, bool replace) {
  if (replace) return ::rename(from.c_str(), to.c_str()) == 0 ? FileResult::ok : last_error();
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return FileResult::ok;
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // A file system without an exclusive rename: a hard link claims the name
  // just as exclusively.
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  ::unlink(from.c_str());
  return FileResult::ok;
}

FileResult PosixHost::sync_directory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  FileResult result = FileResult::ok;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // Some file systems cannot sync a directory; their entries are as safe as they get.
    if (errno != EINVAL) result = last_error();
    break;
  }
  ::close(fd);
  return result;
}

FileResult PosixHost::sync_file_system(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  FileResult result = ::syncfs(fd) == 0 ? FileResult::ok : last_error();
  ::close(fd);
  return result;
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
