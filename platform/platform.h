// The program's one door to the host: files named by system paths, the
// console and the run clock. Every call that names a file translates the
// system path into a host path first (drive letters through the environment
// variables VANTROPE_DRIVE_<letter>, backslashes, letter case); messages keep
// showing the system path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/host.h"
#include "platform/system_paths.h"

namespace vantrope {

class Platform {
 public:
  explicit Platform(Host& host);

  Host& host() { return host_; }
  Console& console() { return console_; }

  // Hundredths of a second since the process started.
  std::uint32_t run_clock();

  // The host path that a system path names; other_error for a drive that is
  // not mapped or a path that can name no file.
  FileResult host_path(const std::string& system_path, std::string* host_path);

  // Opens an existing file for reading ("rb"); a directory gives is_directory.
  FileResult open_for_reading(const std::string& system_path, std::unique_ptr<HostFile>* file);
  // True when the file opens for reading ("r"); it is closed again at once.
  bool opens_for_reading(const std::string& system_path);
  // Creates a new file; an existing name (in any letter case) gives `exists`.
  FileResult create_new(const std::string& system_path, std::uint32_t mode, std::unique_ptr<HostFile>* file);
  // Creates a file with a fresh name of the form .vantrope-<pid>-<random>.tmp
  // in `directory`, and gives its system path.
  FileResult create_temporary(const std::string& directory, std::uint32_t mode, std::string* system_path,
                              std::unique_ptr<HostFile>* file);
  // Cuts an existing file to length 0; a missing one is never created.
  FileResult empty_file(const std::string& system_path);
  FileResult remove_file(const std::string& system_path);
  // Renames a file. With replace false the target name must be free (in any
  // letter case); a file or directory found there gives `exists`.
  FileResult rename(const std::string& from, const std::string& to, bool replace);
  // Puts the entries of the directory holding `system_path` on disk.
  FileResult sync_directory_of(const std::string& system_path);
  // Puts the entries of the directory on disk.
  FileResult sync_directory(const std::string& directory);
  // Puts everything written to the directory's file system on disk.
  FileResult sync_file_system(const std::string& directory);
  FileResult info(const std::string& system_path, FileInfo* info);
  // Like info, but a symbolic link tells about itself.
  FileResult link_info(const std::string& system_path, FileInfo* info);
  // The names in a directory, from the listing the run keeps: each directory
  // is listed once, and changes made through the platform are noted in it.
  FileResult list_directory(const std::string& system_path, std::vector<std::string>* names);

 private:
  // The host path as written: drive mapped, backslashes turned, nothing
  // looked up; not_found for an empty path.
  FileResult written_path(const std::string& system_path, std::string* host_path);
  // Runs `operation` on the host path as written and, where that names
  // nothing, again on the path found by ignoring letter case.
  template <typename Operation>
  FileResult on_existing(const std::string& system_path, Operation operation);

  Host& host_;
  Console console_;
  DirectoryListings listings_;
};

// The system path of a name in a directory: joined by a backslash; an empty
// directory is the working directory.
std::string inside_directory(const std::string& directory, const std::string& name);
// The directory part of a system path ending in a name ("a\b\c" gives "a\b").
std::string directory_of(const std::string& system_path);

// The text of a temporary file name for process `pid`; the other side of
// temporary_name_process().
std::string temporary_name(long pid, std::uint64_t random);
// The process that made a temporary file of ours, or -1 for any other name.
long temporary_name_process(const std::string& name);

}  // namespace vantrope
