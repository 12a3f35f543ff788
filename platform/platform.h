// The program's one door to the host: files named by system paths, whose
// rights each step is taken with, the console and the run clock. Every call
// that names a file by a system path translates it into a host path first
// (drive letters through the environment variables VANTROPE_DRIVE_<letter>,
// backslashes, letter case); messages keep showing the system path.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/file_identity.h"
#include "platform/directory_view.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/system_paths.h"
#include "platform/workplace.h"

namespace vantrope {

struct PathStep;

// The unprivileged user `nobody`.
inline constexpr std::uint32_t NOBODY = 65534;

class Platform {
 public:
  explicit Platform(Host& host);

  Console& console() { return console_; }
  // The host beneath, for a layer over it (PlanHost).
  Host& host() { return steps_.host_beneath(); }

  // Hundredths of a second since the process started.
  std::uint32_t run_clock();
  // The same, wide: for ages that a run of many days may reach.
  std::uint64_t clock_hundredths() { return host_.clock_hundredths(); }
  // This process, and whether another one is running.
  long process_id() { return host_.process_id(); }
  bool process_running(long pid) { return host_.process_running(pid); }
  // True when the run of process `pid` that made a file, last changed at
  // `made` (FileInfo::modified), is gone: no process has its pid, the
  // process with that pid started after the file was made (a pid taken
  // again, as after a restart, where pids begin anew), or `boot`, the boot
  // id that the run wrote where it wrote one, is not this start's. A start
  // within PROCESS_START_SLACK after `made` counts as before it: the two
  // clocks are read to different precisions.
  bool run_gone(long pid, std::int64_t made, std::string_view boot = {});
  static constexpr std::int64_t PROCESS_START_SLACK = 2000000000;
  // The wall clock, in nanoseconds since 1970 (0 where the host cannot tell).
  std::int64_t time_now() { return host_.time_now(); }
  // This start of the machine's id (Host::boot_id), asked once.
  const std::string& boot_id();
  // How many more files the run may open, where the host can tell.
  std::optional<std::size_t> files_left_to_open() { return host_.files_left_to_open(); }
  // A random number, for names no other run can guess.
  std::uint64_t random_number() { return host_.random_number(); }
  // The signal that asked the run to stop, or 0.
  int stop_signal() { return host_.stop_signal(); }
  // Why the last call that the system refused since forget_refusal() was
  // refused ("Permission denied"); empty when none was, or when the failure
  // since was the platform's own decision (a drive without mapping, a name
  // in several letter cases).
  std::string refusal() { return host_.refusal(); }
  void forget_refusal() { host_.forget_refusal(); }
  // The wall clock, in local time.
  LocalTime local_time() { return host_.local_time(); }
  // Opens a file for appending with the rights in force, made with
  // `create_mode` where it is missing (Host::open_for_appending).
  FileResult open_for_appending(const std::string& system_path, std::uint32_t create_mode,
                                std::unique_ptr<HostFile>* file);

  // The host path that a system path names; other_error for a drive that is
  // not mapped or a path that can name no file.
  FileResult host_path(const std::string& system_path, std::string* host_path);

  // Opens an existing regular file for reading; a directory gives
  // is_directory, anything else not_regular. *found, when given, is the host
  // path that was opened, for later steps that must not look up letter case;
  // *info, when given, what it opened.
  FileResult open_for_reading(const std::string& system_path, std::unique_ptr<HostFile>* file,
                              std::string* found = nullptr, FileInfo* info = nullptr);
  // Creates a new file; an existing name (in any letter case) gives `exists`.
  FileResult create_new(const std::string& system_path, std::uint32_t mode, std::unique_ptr<HostFile>* file);
  FileResult remove_file(const std::string& system_path);
  // Renames a file. With replace false the target name must be free (in any
  // letter case); a file or directory found there gives `exists`.
  FileResult rename(const std::string& from, const std::string& to, bool replace);
  // True when a rename from the directory of the host file into the
  // directory of `to` failed before as one across file systems.
  bool renames_across(const std::string& from_host_path, const std::string& to);
  // Gives a file a second name, which must be free (in any letter case);
  // *linked (where given) is then the host path of the new name.
  FileResult link(const std::string& existing, const std::string& to, std::string* linked = nullptr);
  // The same for a file at a host path as found, no letter case looked up.
  FileResult link(const HostPath& existing, const std::string& to);
  // Whether the volume `device`, which holds the file or directory at the
  // host path, puts each rename on disk whole
  // (Host::renames_reach_disk_whole): asked of the host once for each volume.
  bool renames_reach_disk_whole(std::uint64_t device, const std::string& host_path);
  // Puts the entries of the directory holding `system_path` on disk.
  FileResult sync_directory_of(const std::string& system_path);
  // Puts the entries of the directory on disk.
  FileResult sync_directory(const std::string& directory);
  // The same for a directory at a host path as found.
  FileResult sync_directory(const HostPath& directory);
  // Puts the data of the open file, which lies at `system_path`, on disk.
  // Where its volume does not put each rename on disk whole, the
  // directories that files were renamed into from the file's directory are
  // synced first, as for a sync of that directory: such a volume may write
  // the directory's entries with a file new in it.
  [[nodiscard]] FileResult sync_file(HostFile& file, const std::string& system_path);
  // The same for a file at a host path as found.
  [[nodiscard]] FileResult sync_file(HostFile& file, const HostPath& path);
  // *found, when given, is the host path that was looked at.
  FileResult info(const std::string& system_path, FileInfo* info, std::string* found = nullptr);
  // The names in a directory that begin with `prefix` (all of them for an
  // empty one), from the listing the run keeps: each directory is listed
  // once, and changes made through the platform are noted in it.
  FileResult list_directory(const std::string& system_path, std::vector<std::string>* names,
                            std::string_view prefix = {});
  // What stands under a name in its directory, in any letter case.
  struct Standing {
    // `ok` where the question was answered; else why the directory could
    // be neither listed nor the name as written looked at.
    FileResult result = FileResult::ok;
    // How many names of it stand: every spelling the directory holds; but
    // 1 where the name as written was found by looking at it alone (with
    // `info` asked for, or where the directory cannot be listed).
    std::size_t spellings = 0;
    // True when a name of it other than the one as written stands.
    bool other_spelling = false;
    // The host path of one that stands: the name as written where that was
    // looked at first and stands, else one of those the directory holds.
    std::string found;
    // True when no name of it stands (a missing directory holds none).
    bool none() const { return result == FileResult::ok && spellings == 0; }
    // True when a name of it stands.
    bool some() const { return result == FileResult::ok && spellings > 0; }
  };
  // The one question about a name: is it there, in which spellings, as
  // fresh as `freshness` asks (the rule is in directory_view.h). With
  // `info`, what stands is told there (a symbolic link about itself), and
  // the name as written is looked at first. `Freshness::listed` costs no
  // look at the disk once the directory was listed (where `info` is not
  // asked for): whoever takes a name found free must still do so without
  // replacing anything.
  [[nodiscard]] Standing look_up(const std::string& system_path, Freshness freshness, FileInfo* info = nullptr);
  [[nodiscard]] Standing look_up(const HostPath& path, Freshness freshness);
  // Whether a file named `system_base` followed by one of `suffixes` may
  // stand as the run listed its directory: false only where
  // look_up(system_base + suffix, Freshness::listed) finds none for each.
  // A directory listed before under its spelling here answers for all the
  // names at once, with no path translated and nothing allocated.
  [[nodiscard]] bool may_be_listed(const std::string& system_base, std::span<const char* const> suffixes);
  // Whether a directory held is watched from now on.
  enum class Watch { none, from_now };
  // Holds the directory (the one pinned, where it is that) for as long as
  // the handle lives; at the end of the last hold on it, what the run keeps
  // of it (its listing, where it lies) goes unless a watch keeps it true,
  // and a later look lists it afresh. With Watch::from_now a directory not
  // listed yet is watched from now on, where the host can: the directory
  // that the run will list, with every change read since, then stays the
  // directory as it is, with no listing of its own for each look that must
  // see it afresh. A directory that cannot be found is not held.
  [[nodiscard]] DirectoryView::Hold hold(const std::string& system_directory, Watch watch = Watch::none);

  // Steps on a host path as found, no letter case looked up: what was found
  // once stays the file that later steps act on.
  FileResult open(const HostPath& path, OpenMode mode, std::unique_ptr<HostFile>* file);
  FileResult link_info(const HostPath& path, FileInfo* info);
  FileResult rename(const HostPath& from, const std::string& to, bool replace);
  // What the file at `host_path` (as `info` tells it) is known by, whatever
  // its spelling: its device and inode; but where its volume folds letter
  // case itself and hands each spelling an inode number of its own (FUSE
  // exFAT and FAT), its device and where it really lies, in lower case:
  // there two names in one directory that differ only in letter case are
  // one file.
  FileIdentity file_identity(const std::string& host_path, const FileInfo& info);
  // True when the volume of `device`, which holds the file or directory that
  // really lies at `real`, folds letter case itself and hands each spelling
  // an inode number of its own: a name on the way to it with a letter,
  // looked up in other letter case, leads to another inode number, though
  // its directory holds no such name. Told once for each volume; false
  // where no name on the way holds a letter (no other spelling exists).
  bool folds_letter_case(const std::string& real, std::uint64_t device);

  // Whether a symbolic link under a name leads on to the file it names.
  enum class Links { followed, themselves };
  // The one test of "is this still that file?": `ok` while the name leads
  // to `expected` (device and inode), else not_found (or why the name
  // cannot be looked at). With `links` themselves, a symbolic link is never
  // the file it names.
  FileResult leads_to(const std::string& host_path, const FileInfo& expected, Links links = Links::followed);
  // Removes the name only while it still leads to `expected`.
  FileResult remove_if_same(const std::string& host_path, const FileInfo& expected);

  // For one node's turn: the system directory (as the program builds paths
  // in it) is taken to be `host_directory`, the directory found and judged at
  // the start of the turn (`info` tells what it is), whatever another
  // spelling of it names meanwhile. The directory is opened once, here, and
  // must still be the one judged (the same device and inode): every later
  // step in it, and on it, goes through that descriptor, so a directory
  // moved aside and replaced after the judgement changes nothing the turn
  // does. A directory met before under another spelling (a bind mount,
  // letter case on a volume that folds it) is worked in under that one
  // while it still leads there, so that it has one listing. One directory
  // at a time; pinning another lets go of the first. `ok` when pinned;
  // not_found where the directory is gone; other_error where what its path
  // names now is not the directory judged (nothing is pinned then). Where
  // the run's rights cannot open it at all (a directory it may not read),
  // it is pinned by its path alone, and every step in it is one the run's
  // own rights bound.
  FileResult pin_directory(const std::string& system_directory, const std::string& host_directory,
                           const FileInfo& info);
  // Lets go of it: the system directory is looked up afresh from now on.
  void unpin_directory();
  // The directory pinned now (both paths empty where none is), to be
  // pinned again by repin_directory() as it was judged, without judging it
  // afresh: with the descriptor it was opened as.
  struct Pin {
    std::string system;
    std::string host;
    std::shared_ptr<HostDirectory> directory;
  };
  Pin pinned_directory() const { return {pinned_system_, pinned_host_, steps_.workplace().directory}; }
  void repin_directory(const Pin& pin);

  // Opens one of the outbound's directories (the outbound, a zone's, a
  // point's) once for the run: from then on every step in it and on it goes
  // through that descriptor, so that a directory moved aside and replaced
  // (by a link, by another directory) changes nothing the run does there.
  // `ok` when it is so, also where it was opened before; not_found where it
  // is missing (it is looked at again at its next use); unsupported where
  // it is a symbolic link, which stands for its link and is looked at by
  // its path; else why it could not be opened.
  FileResult open_workplace(const std::string& system_directory);

  // True when the run has root's rights, and so must take each step with
  // the rights of the user it serves.
  bool root_run();
  // Makes later file operations with the rights of `user` (its group when
  // the system knows none: `group`); does nothing outside a root run. When
  // the switch fails, every file operation fails until the next switch.
  // NOBODY stands for no one, or for a group's members alone: it acts with
  // `group` and no other, whatever groups the system gives it.
  void act_as(std::uint32_t user, std::uint32_t group);
  // The user whose rights are in force (in a root run, root's own: 0).
  std::uint32_t acting_user() const { return acting_.user; }
  std::uint32_t acting_group() const { return acting_.group; }

  // Whether the directory lies on a path that no one but root, its owner
  // and `outbound_owner` (who holds the node's mail already) can change:
  // every directory and symbolic link from "/" to it belongs to one of them,
  // and no directory on the way may be written by its group or by all users
  // unless it is a sticky one of root's whose step right below belongs to
  // root or to `outbound_owner` (the directory itself may be
  // group-writable, not writable by all). Each step is looked up as written
  // first; only a step missing as written is looked up in other letter
  // case, and two such spellings make it unsafe. The steps that stand are
  // judged even where the directory is missing, each as one on the way,
  // the deepest standing for its owner. `ok` with *safe telling the
  // directory, its owner and where it really lies (no link on that path);
  // other_error with *safe naming the step that is not safe (a host path),
  // or no step where it could not be looked at, and where it really lies
  // all the same when it was found; not_found where the directory does not
  // exist and no step that stands is unsafe.
  struct SafeDirectory {
    FileInfo info;
    std::string host_path;
    std::string unsafe_step;
  };
  FileResult safe_directory(const std::string& system_path, SafeDirectory* safe,
                            std::optional<std::uint32_t> outbound_owner = std::nullopt);
  // Whether only root can change the file at `system_path` (the
  // configuration of a run as root): it and every directory and symbolic
  // link from "/" to it (the working directory's way, for a relative path)
  // belong to root, the file is writable by no group and no other user, and
  // so is every directory on the way, unless it is a sticky one of root's
  // whose step right below is root's. `ok` with *info telling the file;
  // other_error with *unsafe_step naming the step that is not safe (a host
  // path), or none where it could not be looked at; not_found where it is
  // missing and no step that stands is unsafe.
  FileResult safe_configuration(const std::string& system_path, std::string* unsafe_step, FileInfo* info);

 private:
  // The host path as written: drive mapped, backslashes turned, nothing
  // looked up; not_found for an empty path.
  FileResult written_path(const std::string& system_path, std::string* host_path);
  // Runs `operation` on the host path as written and, where that names
  // nothing, again on the path found by ignoring letter case. The path is
  // handed over as a string of its own: an operation that does not give
  // not_found may keep it.
  template <typename Operation>
  FileResult on_existing(const std::string& system_path, Operation operation);
  // Renames between host paths, and notes what changed.
  FileResult rename_host(const std::string& from_path, const std::string& to_path, bool replace);
  // Notes that a file went from one host directory into another.
  void note_moved_out(std::string_view from_directory, std::string_view to_directory);
  // Syncs the directories that files were renamed into from the host
  // directory since they were last synced (none where its volume puts each
  // rename on disk whole).
  FileResult sync_moved_out_of(const std::string& directory);
  // Syncs a host directory, after the directories that files were renamed
  // into from it, unless its volume puts each rename on disk whole.
  FileResult sync_host_directory(const std::string& path);
  // Whether the volume of the host directory puts each rename on disk whole
  // (Host::renames_reach_disk_whole): asked of the host once for each volume.
  bool renames_reach_disk_whole(const std::string& directory);
  // A directory met before, known by its system path as written (the
  // pinned one, or one found): its host path, or nothing.
  const std::string* met_directory(std::string_view system_directory);
  // The names of the file in the run's listing of its directory, in any
  // letter case (made now if there is none): `ok` with *standing, or why
  // the directory has no listing (not_found where it is missing).
  FileResult listed_spellings(const std::string& system_path, Standing* standing);
  // The names of the file in the host directory as it is now.
  FileResult spellings_now(const std::string& directory, const std::string& name, Standing* standing);
  // Looks at the name in the host directory without following it: as
  // written where it is there, else the one name that differs from it only
  // in letter case (`exists` where there are several). *path is the step.
  FileResult look_at_step(const std::string& directory, std::string_view name, std::string* path, FileInfo* info);
  // Looks at each step from the start of the host path ("/", or "." for a
  // relative one) to its end with look_at_step, a symbolic link's target
  // walked in its place; a way that root keeps is looked at once a run.
  // *steps gets each step looked at, *end the host path of the last that
  // stands. not_found where a step is missing or one before the end is no
  // directory; other_error with *ambiguous naming a name found only in two
  // other spellings.
  FileResult walk(const std::string& path, std::vector<PathStep>* steps, std::string* end, std::string* ambiguous);
  // other_error while a switch of rights has failed.
  bool refused() const { return identity_failed_; }

  // Every step of the platform goes through the workplace's layer.
  WorkplaceSteps steps_;
  Host& host_;
  Console console_;
  // The directory pinned for a node's turn, as a system and a host path.
  std::string pinned_system_;
  std::string pinned_host_;
  DirectoryView view_;
  // The outbound's directories opened for the run, by their system paths
  // as written, and the host paths kept beside their descriptors.
  PathMap<std::string> workplace_systems_;
  // Its entry found last (entries stay where they are: none is removed).
  const PathMap<std::string>::value_type* last_workplace_system_ = nullptr;
  Identity acting_;
  bool identity_failed_ = false;
  // The user and group that the rights in force were last asked for: asked
  // again, with no failure since, they are the rights in force already.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> asked_;
  std::optional<bool> root_run_;
  std::optional<std::string> boot_id_;
  std::map<std::uint32_t, std::optional<Identity>> identities_;
  // Directories that files were renamed out of: whether their volume puts
  // each rename on disk whole (told at the first rename out of each), and,
  // where it does not, the directories the files went to, not synced since.
  // Where it does, nothing is kept of each rename.
  struct MovedOut {
    bool whole = false;
    std::set<std::string, std::less<>> targets;
  };
  PathMap<MovedOut> moved_out_;
  // The entry of the directory that a file was renamed out of last (entries
  // stay where they are and are never removed): the files of one directory
  // go one after another.
  std::string last_moved_from_directory_;
  MovedOut* last_moved_from_ = nullptr;
  // Volumes, by device, that were found to fold letter case or not.
  std::map<std::uint64_t, bool> folding_volumes_;
  // Volumes, by device, that were found to put each rename on disk whole or not.
  std::map<std::uint64_t, bool> whole_renames_;
};

// Takes the steps of one scope with the rights of one user, and goes back
// to the rights before it at its end.
class ActingAs {
 public:
  ActingAs(Platform& platform, std::uint32_t user, std::uint32_t group);
  ~ActingAs();
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;

 private:
  Platform& platform_;
  std::uint32_t previous_user_;
  std::uint32_t previous_group_;
};


}  // namespace vantrope
