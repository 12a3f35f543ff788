#include "platform/posix_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/posix_calls.h"

namespace vantrope::posix {
namespace {

// Takes or lets go of a record lock over the whole file, for this open
// file description, without waiting; the result of fcntl.
int record_lock(int fd, short type) {
  struct flock record {};
  record.l_type = type;
  record.l_whence = SEEK_SET;
  return without_interruption([&] { return ::fcntl(fd, F_OFD_SETLK, &record); });
}

}  // namespace

PosixFile::~PosixFile() {
  release_write_lock();
  if (fd_ >= 0) ::close(fd_);
}

FileResult PosixFile::read(char* buffer, std::size_t capacity, std::size_t* got) {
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

FileResult PosixFile::write(const char* data, std::size_t size) {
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

FileResult PosixFile::copy_from(HostFile& source, std::size_t count, std::size_t* copied) {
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

FileResult PosixFile::info(FileInfo* info) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return last_error();
  *info = info_of(st);
  return FileResult::ok;
}

FileResult PosixFile::set_mode(std::uint32_t mode) {
  if (!identity_.in_force()) return FileResult::other_error;
  if (::fchmod(fd_, static_cast<mode_t>(mode)) == 0) return FileResult::ok;
  return refused(errno) ? FileResult::unsupported : last_error();
}

FileResult PosixFile::set_owner(std::uint32_t owner, std::uint32_t group) {
  if (!identity_.in_force()) return FileResult::other_error;
  if (::fchown(fd_, owner, group) == 0) return FileResult::ok;
  return refused(errno) ? FileResult::unsupported : last_error();
}

FileResult PosixFile::truncate() { return result_of(without_interruption([&] { return ::ftruncate(fd_, 0); })); }

FileResult PosixFile::touch() {
  if (!identity_.in_force()) return FileResult::other_error;
  return result_of(::futimens(fd_, nullptr));
}

FileResult PosixFile::sync() { return result_of(without_interruption([&] { return ::fdatasync(fd_); })); }

void PosixFile::start_writeback() { ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE); }

FileResult PosixFile::lock_shared() {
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

FileResult PosixFile::lock_exclusive() {
  if (write_fd_ >= 0) return FileResult::ok;
  // Opened for writing with the rights of the user it is taken for.
  if (!identity_.in_force()) return FileResult::other_error;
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

FileResult PosixFile::close() {
  release_write_lock();
  int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close fails: never retry it.
  return ::close(fd) == 0 ? FileResult::ok : last_error();
}

void PosixFile::note_writer(const struct stat& st) {
  writer_ = file_id(st);
  ++own_writers()[*writer_];
}

void PosixFile::release_write_lock() {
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

}  // namespace vantrope::posix
