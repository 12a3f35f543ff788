// The host's primitive services, on host paths. One POSIX implementation
// (posix_host.h) and one in-memory fake for tests (fake_host.h). Everything
// the program needs beyond these primitives (drive letters, backslashes,
// letter case) is built once above them, in platform.h, so the fake and the
// real host cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrope {

// What a file operation came to. `not_found` means the host says the file
// (or a directory on its way) does not exist; everything that is neither
// success nor a plain absence is told apart only as far as callers care.
enum class FileResult {
  ok,
  not_found,     // no such file, or a directory on the way is missing
  is_directory,  // a directory where a file was wanted
  exists,        // the name is taken (exclusive create, rename without replace)
  no_space,      // the disk or a quota is full, or the file is too large
  cross_device,  // a rename between two file systems
  other_error,   // anything else: permissions, I/O errors, an unmapped drive
};

struct FileInfo {
  bool is_directory = false;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // permission bits only
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// An open host file. Destroying it closes it; close() reports the close.
class HostFile {
 public:
  virtual ~HostFile() = default;
  // Reads up to `capacity` bytes; *got is 0 only at the end of the file.
  virtual FileResult read(char* buffer, std::size_t capacity, std::size_t* got) = 0;
  // Writes all `size` bytes or fails.
  virtual FileResult write(const char* data, std::size_t size) = 0;
  // Moves up to `count` bytes from the source's position to this file's
  // position, in the kernel where the host can; *copied tells how many
  // arrived, also on failure, and is 0 on success only at the source's end.
  virtual FileResult copy_from(HostFile& source, std::size_t count, std::size_t* copied) = 0;
  virtual FileResult info(FileInfo* info) = 0;
  virtual FileResult set_mode(std::uint32_t mode) = 0;
  // Data and size on disk.
  virtual FileResult sync() = 0;
  // Advisory lock between processes; `exists` when another process holds it
  // and `wait` is false.
  virtual FileResult lock(bool wait) = 0;
  virtual FileResult close() = 0;
};

enum class OpenMode {
  read,        // an existing file; a directory gives is_directory
  create_new,  // a new file for writing; an existing name gives `exists`
  truncate,    // an existing file cut to length 0, for writing; never created
};

class Host {
 public:
  virtual ~Host() = default;

  // Files. Relative paths are taken against the current working directory.
  virtual FileResult open_file(const std::string& path, OpenMode mode, std::uint32_t create_mode,
                               std::unique_ptr<HostFile>* file) = 0;
  virtual FileResult stat(const std::string& path, FileInfo* info) = 0;
  // Like stat, but a symbolic link tells about itself.
  virtual FileResult link_info(const std::string& path, FileInfo* info) = 0;
  // The names in a directory, "." and ".." left out, in no particular order.
  virtual FileResult list_directory(const std::string& path, std::vector<std::string>* names) = 0;
  virtual FileResult remove_file(const std::string& path) = 0;
  // With replace false, an existing `to` (file or directory) gives `exists`
  // and nothing changes.
  virtual FileResult rename(const std::string& from, const std::string& to, bool replace) = 0;
  // Puts the directory's entries on disk.
  virtual FileResult sync_directory(const std::string& path) = 0;
  // Puts everything written to the file system that holds the directory on
  // disk, data and names, in one call.
  virtual FileResult sync_file_system(const std::string& path) = 0;

  // The process.
  virtual std::optional<std::string> environment(const std::string& name) = 0;
  virtual long process_id() = 0;
  virtual bool process_running(long pid) = 0;
  virtual std::uint64_t random_number() = 0;

  // The console: standard output, unbuffered at this level.
  virtual void console_write(std::string_view bytes) = 0;
  virtual bool console_is_terminal() = 0;
  // True when the console's locale encodes in UTF-8.
  virtual bool console_is_utf8() = 0;
  // True when standard output is the systemd journal: the environment
  // variable JOURNAL_STREAM names its device and inode.
  virtual bool console_is_journal() = 0;
  // A monotonic clock in hundredths of a second since the process started.
  virtual std::uint64_t clock_hundredths() = 0;
};

}  // namespace vantrope
