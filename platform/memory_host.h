// An in-memory host: a file tree with owners, rights, symbolic and hard
// links, locks and watches, a console, a clock and processes, all of which
// a test fills and inspects. It never fails on its own and keeps no model
// of the disk: a fault layer (fake_faults.h) and a power-cut model
// (fake_disk.h) are put over it, as FakeHost (fake_host.h) does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/path_steps.h"

namespace vantrope {

class MemoryHost : public Host {
 public:
  MemoryHost();

  // Filling and inspecting. Paths are host paths; relative ones are taken
  // against the working directory, /work. Missing parents are created; an
  // existing file is written over in place. What a test adds belongs to
  // root unless it says otherwise.
  void add_directory(const std::string& path, std::uint32_t mode = 0755);
  void add_file(const std::string& path, std::string contents, std::uint32_t mode = 0644);
  void add_symlink(const std::string& path, const std::string& target);
  // A second name for an existing file.
  void add_hard_link(const std::string& path, const std::string& existing);
  // A FIFO, socket or device: nothing that can be read as mail.
  void add_special(const std::string& path);
  void set_owner(const std::string& path, std::uint32_t owner, std::uint32_t group);
  void set_mode(const std::string& path, std::uint32_t mode);
  std::optional<std::string> contents(const std::string& path) const;
  std::optional<std::uint32_t> mode(const std::string& path) const;
  std::optional<std::uint32_t> owner(const std::string& path) const;
  // Every path below the root, sorted; directories end in '/', symbolic
  // links in '@'.
  std::vector<std::string> tree() const;
  // Files opened and not yet closed.
  int open_files() const { return open_files_; }
  // The most files the process may hold open at once: an opening beyond it
  // gives no_descriptors. Nothing: no limit.
  std::optional<int> open_file_limit;
  void set_environment(const std::string& name, const std::string& value) { environment_[name] = value; }
  // What another process holds of a file: an opening, for writing or only
  // for reading, and the locks that it takes on that opening.
  struct Opening {
    bool for_writing = false;
    bool write_lock = false;       // a record lock for writing
    bool read_lock = false;        // a record lock for reading
    bool whole_file_lock = false;  // an exclusive whole-file lock
  };
  // Another process opens the file and holds what `opening` says, until
  // the machine starts again.
  void open_elsewhere(const std::string& path, Opening opening);
  // True when the run holds the file under a record lock for writing.
  bool write_locked(const std::string& path) const;
  // Another process holds a writer's lock on this file.
  void lock_elsewhere(const std::string& path) { open_elsewhere(path, {.for_writing = true, .write_lock = true}); }
  // The directory (made if missing) and everything below it form a file
  // system of their own: renames across its border fail.
  void add_mount(const std::string& path);
  // The file systems (each by the directory that add_mount() made, or "/")
  // whose journal puts each rename on disk whole: there a directory sync
  // commits the journal, as a commit of the whole file system does.
  std::set<std::string> journals_renames;

  // Every change that succeeded, in order: "create", "empty", "rename",
  // "link", "remove", "sync" (a file's data), "sync_directory" or "touch", a
  // space and the path.
  std::vector<std::string> changes;

  // Whether directories can be watched (as on a local file system), and
  // whether the next directory_changes() says that changes went unnoted.
  bool watches_directories = true;
  bool watch_overflows = false;
  // Whether the file system makes hard links; without them (a FAT volume,
  // an SMB share) every link is refused as unsupported.
  bool hard_links = true;
  // Whether the file system folds letter case itself, as FUSE exFAT and FAT
  // do: a name is found in any spelling, and each spelling other than the
  // one it holds has an inode number of its own.
  bool folds_letter_case = false;

  std::string console;
  bool terminal = false;
  bool utf8 = false;
  bool journal = false;
  std::uint64_t clock = 0;
  long pid = 4242;
  std::set<long> other_processes;
  // When other processes started (nanoseconds since 1970); one not listed
  // here started long before anything in the tree was made.
  std::map<long, std::int64_t> process_started;
  // The wall clock that files' modification times are taken from.
  std::int64_t now = 1700000000LL * 1000000000LL;
  // The user the run is started as, and the users the system knows.
  std::uint32_t run_as = 0;
  std::map<std::uint32_t, Identity> users;
  // Whose rights file operations are made with now.
  Identity acting{0, 0, {}};
  int stop = 0;

  // Host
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
  FileResult directory_changes(std::vector<DirectoryChange>* changes) override;
  // A directory opened is known by what it is: a step in it is a step on
  // the path where it lies now, made through this host's own (virtual)
  // steps on paths, so that a layer over them sees it as one of those.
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
  std::optional<std::string> environment(const std::string& name) override;
  long process_id() override { return pid; }
  bool process_running(long other) override { return other == pid || other_processes.count(other) > 0; }
  std::optional<std::int64_t> process_start_time(long other) override;
  std::string boot_id() override { return "boot-" + std::to_string(boot_); }
  std::int64_t time_now() override { return now; }
  std::uint64_t random_number() override { return ++random_; }
  std::uint32_t effective_user() override { return run_as; }
  std::optional<Identity> identity_of(std::uint32_t user) override;
  FileResult act_as(const Identity& identity) override;
  int stop_signal() override { return stop; }
  void console_write(std::string_view bytes) override { console.append(bytes); }
  bool console_is_terminal() override { return terminal; }
  bool console_is_utf8() override { return utf8; }
  bool console_is_journal() override { return journal; }
  std::uint64_t clock_hundredths() override { return clock; }
  // The wall clock: fixed unless a test sets it.
  LocalTime wall_clock{2026, 12, 18, 5, 46, 36, 3600};
  LocalTime local_time() override { return wall_clock; }
  FileResult open_for_appending(const std::string& path, std::uint32_t create_mode,
                                std::unique_ptr<HostFile>* file) override;
  std::optional<std::size_t> files_left_to_open() override {
    if (!open_file_limit) return std::nullopt;
    return static_cast<std::size_t>(std::max(0, *open_file_limit - open_files_));
  }

  // A file, directory, symbolic link or special file, under one name or
  // more.
  struct Node {
    FileType type = FileType::regular;
    std::string data;  // a file's bytes, or a symbolic link's target
    std::uint32_t mode = 0644;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint64_t inode = 0;
    std::int64_t modified = 0;
    int shared_locks = 0;
    int write_locks = 0;
    int openings = 0;  // the run's open files of it
    std::vector<Opening> elsewhere;
  };
  using Nodes = std::map<std::string, std::shared_ptr<Node>>;

  // What a model of the disk beneath the tree is told: the names that a
  // test adds (on disk at once), and every sync and emptying. One at most.
  class Disk {
   public:
    virtual ~Disk() = default;
    virtual void stands(const std::string& normalized, const std::shared_ptr<Node>& node) = 0;
    virtual void file_synced(const std::shared_ptr<Node>& node) = 0;
    virtual void file_emptied(const std::shared_ptr<Node>& node) = 0;
    virtual void directory_synced(const std::string& normalized) = 0;
    // No name in the tree leads to the node any more and no file of it is
    // open: its inode is free for another file.
    virtual void file_released(const std::shared_ptr<Node>&) {}
  };
  void set_disk(Disk* disk) { disk_ = disk; }
  // Every name in the tree, by its normalized path, and what it names.
  const Nodes& nodes() const { return nodes_; }
  // The file system that holds a normalized path.
  std::uint64_t device_of(const std::string& normalized) const;
  // The directory that add_mount() made for the file system that holds a
  // normalized path, or "/".
  std::string file_system_of(const std::string& normalized) const;
  // The machine starts again with these names: files opened before are
  // dead, with their locks; watches, other processes and a stop are gone,
  // and the next run gets another process id.
  void restart(Nodes names);

  // Used by the tree's open files.
  // `spelled`, when given, is the path as the caller spelled it.
  FileInfo info_of(const Node& node, const std::string& normalized, const std::string& spelled = "") const;
  // The machine's start: a file opened before a restart is dead after it.
  std::uint64_t boot() const { return boot_; }
  void file_closed() { --open_files_; }
  // Tells the disk model when the node's last name and last opening are gone.
  void release_if_unnamed(const std::shared_ptr<Node>& node);
  bool may(const Node& node, std::uint32_t access) const;
  // True when a process other than the run holds the file open for writing,
  // or the run cannot tell: only a run as root sees every process.
  bool written_elsewhere(const Node& node) const;
  Disk* disk() const { return disk_; }
  // Where a directory that open_directory() opened lies now (a normalized
  // path), wherever it was moved since; not_found once it is removed.
  FileResult where_now(const HostDirectory& directory, std::string* path) const;

 private:
  // Walks `path` from the root, following symbolic links on the way (and
  // at its end when `follow_last`), checking the right to search each
  // directory: the real path of what it names, which may not exist. With
  // `trusted_links_only`, as an opening in a run as root: a link that is
  // neither root's nor the acting user's is not followed (other_error).
  // *spelled, when given, is the path as the caller spelled it, which a
  // volume that folds letter case may hold under another spelling.
  FileResult resolve(const std::string& path, bool follow_last, std::string* real, bool trusted_links_only = false,
                     std::string* spelled = nullptr) const;
  std::shared_ptr<Node> find(const std::string& normalized) const;
  // The real paths of an operation from one path to another (neither
  // followed at its end), and the node that it starts from.
  FileResult source_and_target(const std::string& from, const std::string& to, std::string* source,
                               std::string* target, std::shared_ptr<Node>* node);
  // stat, or with `follow_last` false, link_info.
  FileResult look(const std::string& path, bool follow_last, FileInfo* info);
  // The parent directory, or the reason that there is none.
  FileResult parent_of(const std::string& normalized, std::shared_ptr<Node>* parent) const;
  // True when the acting user may add or remove names in the directory, and
  // remove `node` from it (a sticky directory keeps others' files).
  bool may_change(const Node& directory, const Node* node) const;
  std::shared_ptr<Node> make_node(FileType type);
  // Adds a node as a test does: on disk at once.
  void put_on_disk(const std::string& normalized, const std::shared_ptr<Node>& node);
  // Notes for the watches that a name appeared or went.
  void note_change(const std::string& normalized, bool added);

  // Watched directories (real paths) and their watches; changes not yet taken.
  std::map<std::string, int> watched_;
  std::vector<DirectoryChange> noted_;

  Nodes nodes_;
  Disk* disk_ = nullptr;
  std::uint64_t boot_ = 0;
  std::map<std::string, std::string> environment_;
  std::vector<std::string> mounts_;
  std::uint64_t next_inode_ = 1;
  // The inode numbers of names spelled other than they are held, from
  // SPELLING_INODES on.
  static constexpr std::uint64_t SPELLING_INODES = 1000000;
  mutable std::map<std::string, std::uint64_t> spelling_inodes_;
  std::uint64_t random_ = 0;
  bool appending_ = false;  // the file opened now writes at its end
  int open_files_ = 0;
  // Steps in an open directory, as steps on where it lies now.
  PathSteps path_steps_;
};

}  // namespace vantrope
