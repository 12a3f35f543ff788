// An open file of the POSIX host: reads and writes that finish what they
// start, copies in the kernel where it offers them, and the locks that keep
// a file from a writer.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/host.h"
#include "platform/posix_identity.h"
#include "platform/posix_writers.h"

namespace vantrope::posix {

class PosixFile : public HostFile {
 public:
  // Takes over the open descriptor `fd`; changes of the file's mode, owner
  // or times take the rights that `identity` puts in force.
  PosixFile(int fd, IdentitySwitch& identity) : fd_(fd), identity_(identity) {}
  ~PosixFile() override;
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  FileResult read(char* buffer, std::size_t capacity, std::size_t* got) override;
  FileResult write(const char* data, std::size_t size) override;
  FileResult copy_from(HostFile& source, std::size_t count, std::size_t* copied) override;
  FileResult info(FileInfo* info) override;
  FileResult set_mode(std::uint32_t mode) override;
  FileResult set_owner(std::uint32_t owner, std::uint32_t group) override;
  FileResult truncate() override;
  FileResult touch() override;
  FileResult sync() override;
  // Only a hint: what it does not start, the sync does.
  void start_writeback() override;
  FileResult lock_shared() override;
  FileResult lock_exclusive() override;
  FileResult close() override;

  // Notes that the opening itself, of the file `st` tells of, is for writing.
  void note_writer(const struct stat& st);

 private:
  enum class KernelCopy { copy_file_range, sendfile, none };
  static constexpr std::size_t BUFFER_SIZE = 1 << 20;

  // Closes the second opening that holds the write lock, and forgets what
  // this one noted.
  void release_write_lock();

  int fd_;
  IdentitySwitch& identity_;
  int write_fd_ = -1;  // the file opened for writing too, under our write lock
  std::optional<FileId> writer_;  // the file, where this opening is for writing
  KernelCopy kernel_copy_ = KernelCopy::copy_file_range;
  bool kernel_copied_ = false;
  std::vector<char> buffer_;
};

}  // namespace vantrope::posix
