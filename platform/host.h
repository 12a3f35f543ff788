// The host's primitive services, on host paths. One POSIX implementation
// (posix_host.h) and one in-memory fake for tests (fake_host.h). Everything
// the program needs beyond these primitives (drive letters, backslashes,
// letter case, whose rights a step is taken with) is built once above them,
// in platform.h, so the fake and the real host cannot drift apart.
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
enum class [[nodiscard]] FileResult {
  ok,
  not_found,     // no such file, or a directory on the way is missing
  is_directory,  // a directory where a file was wanted
  exists,        // the name is taken (exclusive create, rename without replace)
  locked,        // another process holds a lock that conflicts with ours
  not_regular,   // a FIFO, socket, device or symbolic link where a file was wanted
  unsupported,   // the file system cannot hold it (a mode, an owner), or a sandbox forbids it
  no_space,      // the disk or a quota is full, or the file is too large
  cross_device,  // a rename between two file systems
  no_descriptors,  // the process has as many files open as it may
  other_error,   // anything else: permissions, I/O errors, an unmapped drive
};

// Drops a result on purpose; the caller says why beside it.
inline void ignore_result(FileResult) {}

enum class FileType { regular, directory, symbolic_link, other };

struct FileInfo {
  FileType type = FileType::regular;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // permission bits, set-id and sticky bits
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 1;  // the names it has
  std::int64_t modified = 0;  // its modification time, in nanoseconds since 1970

  bool is_directory() const { return type == FileType::directory; }
  bool is_regular() const { return type == FileType::regular; }
  // The same file as `other`: the same device and inode.
  bool same_file(const FileInfo& other) const { return device == other.device && inode == other.inode; }
};

// Whose rights a file operation is made with: a user, its group and its
// supplementary groups.
struct Identity {
  std::uint32_t user = 0;
  std::uint32_t group = 0;
  std::vector<std::uint32_t> groups;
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
  virtual FileResult set_owner(std::uint32_t owner, std::uint32_t group) = 0;
  // Cuts the file to length 0.
  virtual FileResult truncate() = 0;
  // Sets the modification time to now.
  virtual FileResult touch() = 0;
  // Data and size on disk.
  virtual FileResult sync() = 0;
  // Starts writing the data to disk without waiting, so that a later sync
  // of many files finds most of the work done.
  virtual void start_writeback() {}
  // Takes, without waiting, the shared locks that a writer's locks exclude:
  // a record lock over the whole file and a whole-file lock. Only a writer
  // keeps them from us: `locked` when another process holds a record lock
  // for writing (which wants a file open for writing), or an exclusive
  // whole-file lock while some other process holds the file open for
  // writing or the host cannot tell (a run that may not look at other
  // users' processes). A whole-file lock that a mere reader holds leaves
  // the file held without ours. This process's own locks, through other
  // openings, never stand in the way. Held until the file is closed.
  virtual FileResult lock_shared() = 0;
  // Takes, without waiting, a record lock for writing over the whole file,
  // in place of the shared record lock, through a second opening of this
  // very file for reading and writing, made with the rights in force now.
  // `locked` when another process holds a record lock that counts: one for
  // writing, or one for reading while some other process holds the file
  // open for writing or the host cannot tell; a reader's lock leaves the
  // file held with the shared locks alone, and gives `ok`. `unsupported`
  // when the rights in force may not open the file for writing; the shared
  // locks stay then. Held until the file is closed.
  virtual FileResult lock_exclusive() = 0;
  virtual FileResult close() = 0;
};

// A name that appeared in or left a watched directory, whoever made the
// change; or, with `lost`, a watch that tells nothing more (its directory
// was removed, moved or unmounted).
struct DirectoryChange {
  int watch = 0;
  std::string name;
  bool added = false;
  bool lost = false;
};

// A directory opened once. Every step taken through it reaches that very
// directory, wherever it has been moved since and whatever its path names
// now: what was judged is what is worked in. Destroying it closes it.
class HostDirectory {
 public:
  virtual ~HostDirectory() = default;
  // The host path it was opened by: for what is shown, never for a step.
  virtual const std::string& shown_path() const = 0;
};

// True when `name` names an entry of a directory and nothing else: not
// empty, no '/', neither "." nor "..". A step through an open directory
// takes nothing else, so that no name leads out of it.
inline bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The local date and time of day, and how far local time is ahead of UTC.
struct LocalTime {
  int year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  long utc_offset_seconds = 0;
};

enum class OpenMode {
  read,              // an existing regular file; a directory gives is_directory,
                     // anything else not_regular; never waits
  read_no_follow,    // the same, but a symbolic link gives not_regular
  write_no_follow,   // an existing regular file for writing, unchanged; a
                     // symbolic link gives not_regular; never waits
  create_new,        // a new file for writing; an existing name gives `exists`
};

class Host {
 public:
  virtual ~Host() = default;

  // Files. Relative paths are taken against the current working directory.
  // *info, when given, tells what a read or write opening opened. In a run
  // as root an opening follows a symbolic link (on the way or at the end)
  // only where it belongs to root or to the user whose rights are in force
  // (act_as); anyone else's link fails it with other_error.
  virtual FileResult open_file(const std::string& path, OpenMode mode, std::uint32_t create_mode,
                               std::unique_ptr<HostFile>* file, FileInfo* info = nullptr) = 0;
  virtual FileResult stat(const std::string& path, FileInfo* info) = 0;
  // Like stat, but a symbolic link tells about itself.
  virtual FileResult link_info(const std::string& path, FileInfo* info) = 0;
  // Where the file or directory really lies: its absolute path with every
  // symbolic link, "." and ".." on the way resolved. Each name is spelled as
  // given, also where the volume holds it in another letter case.
  virtual FileResult real_path(const std::string& path, std::string* real) = 0;
  // The text of a symbolic link.
  virtual FileResult read_link(const std::string& path, std::string* target) = 0;
  // The names in a directory, "." and ".." left out, in no particular order.
  virtual FileResult list_directory(const std::string& path, std::vector<std::string>* names) = 0;
  virtual FileResult remove_file(const std::string& path) = 0;
  // With replace false, an existing `to` (file or directory) gives `exists`
  // and nothing changes; where the file system has no exclusive rename, the
  // name is claimed by a hard link, or, without those either, by creating it
  // exclusively and renaming over the empty file made so, while it is still
  // ours (a power cut may leave that empty file under the name).
  virtual FileResult rename(const std::string& from, const std::string& to, bool replace) = 0;
  // Gives the file at `existing` (a symbolic link itself, never its target)
  // a second name; an existing `path` gives `exists` and nothing changes.
  // `cross_device` between two file systems, `unsupported` where the file
  // system has no hard links or the system forbids this one.
  virtual FileResult link(const std::string& existing, const std::string& path) = 0;
  // Puts the directory's entries on disk.
  virtual FileResult sync_directory(const std::string& path) = 0;
  // True when the file system that holds `path` puts each rename on disk
  // whole: a sync of the directory that a file was renamed out of puts its
  // new name on disk as well, in whatever directory (a metadata journal
  // that commits both entries of a rename together, and that a directory
  // sync commits). False where it does not or the host cannot tell: the
  // directory a file went to is then synced before the one it left.
  virtual bool renames_reach_disk_whole(const std::string&) { return false; }
  // Starts noting every name that appears in the directory or leaves it,
  // whichever process makes the change; *watch tells the changes of this
  // directory apart. `unsupported` where the host cannot, or where the
  // file system may be changed by another machine, which no watch sees.
  virtual FileResult watch_directory(const std::string& path, int* watch) = 0;
  // The changes noted since the last call, in the order they were made,
  // each made before this call began. Anything but `ok` means that changes
  // may have gone unnoted: no watch can be trusted any more.
  virtual FileResult directory_changes(std::vector<DirectoryChange>* changes) = 0;

  // Directories opened once. open_directory opens the directory at a host
  // path, following links as open_file does; *info, when given, tells what
  // was opened. The steps below name one entry of an open directory (a
  // plain name, is_plain_name; anything else gives other_error). Only an
  // opening for reading (OpenMode::read) follows a symbolic link under it,
  // as open_file does (in a run as root, only root's and the acting
  // user's); any other opening of a link gives not_regular, and a look,
  // removal, rename or link acts on the link itself. Where a directory is
  // given as nullptr, the name is a host path as for the calls above.
  virtual FileResult open_directory(const std::string& path, std::unique_ptr<HostDirectory>* directory,
                                    FileInfo* info = nullptr) = 0;
  virtual FileResult open_file_at(HostDirectory& directory, const std::string& name, OpenMode mode,
                                  std::uint32_t create_mode, std::unique_ptr<HostFile>* file,
                                  FileInfo* info = nullptr) = 0;
  // What stands under the name; with an empty name, the directory itself.
  virtual FileResult link_info_at(HostDirectory& directory, const std::string& name, FileInfo* info) = 0;
  virtual FileResult list_directory_at(HostDirectory& directory, std::vector<std::string>* names) = 0;
  virtual FileResult remove_file_at(HostDirectory& directory, const std::string& name) = 0;
  // As rename and link above, between names of open directories.
  virtual FileResult rename_at(HostDirectory* from_directory, const std::string& from, HostDirectory* to_directory,
                               const std::string& to, bool replace) = 0;
  virtual FileResult link_at(HostDirectory* from_directory, const std::string& existing, HostDirectory* to_directory,
                             const std::string& path) = 0;
  virtual FileResult sync_directory_at(HostDirectory& directory) = 0;

  // The process.
  virtual std::optional<std::string> environment(const std::string& name) = 0;
  virtual long process_id() = 0;
  virtual bool process_running(long pid) = 0;
  // When the process with that pid started, in nanoseconds since 1970 on
  // the wall clock, to within a few hundredths of a second; nothing where
  // no process has that pid or the host cannot tell.
  virtual std::optional<std::int64_t> process_start_time(long) { return std::nullopt; }
  // The kernel's id of this start of the machine: another after each
  // reboot. Empty where the host cannot tell.
  virtual std::string boot_id() { return {}; }
  // The wall clock, in nanoseconds since 1970; 0 where the host cannot tell.
  virtual std::int64_t time_now() { return 0; }
  virtual std::uint64_t random_number() = 0;
  // The user the process runs as; 0 is root.
  virtual std::uint32_t effective_user() = 0;
  // The group and supplementary groups of a user, or nothing for a user the
  // system does not know.
  virtual std::optional<Identity> identity_of(std::uint32_t user) = 0;
  // Makes every later file operation with the rights of `identity`; only a
  // process running as root can.
  virtual FileResult act_as(const Identity& identity) = 0;
  // The number of the signal (interrupt, terminate, hang-up) that asked the
  // run to stop, or 0.
  virtual int stop_signal() = 0;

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

  // Why the last call that the system refused since forget_refusal() was
  // refused, as the C library words the error in the C locale ("Permission
  // denied", "No space left on device"); empty when none was. A failure
  // that the host decided itself (a link it does not follow) leaves it as
  // it was.
  virtual std::string refusal() { return {}; }
  virtual void forget_refusal() {}

  // Opens a file for appending, made with `create_mode` where it is
  // missing: each write goes to its end, whoever else appends meanwhile.
  // A directory gives is_directory.
  virtual FileResult open_for_appending(const std::string& path, std::uint32_t create_mode,
                                        std::unique_ptr<HostFile>* file) {
    static_cast<void>(path);
    static_cast<void>(create_mode);
    file->reset();
    return FileResult::unsupported;
  }
  // The wall clock, in local time.
  virtual LocalTime local_time() { return {}; }
  // How many more files the process may open now: its open-file limit less
  // what it holds. Nothing where that cannot be told, or there is no limit.
  virtual std::optional<std::size_t> files_left_to_open() { return std::nullopt; }
};

}  // namespace vantrope
