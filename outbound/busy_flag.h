// The outbound's own busy flag of a node, <node base path>.bsy, as mailers
// and tossers that share a Binkley-style outbound use it. While Vantrope
// holds a node's flag, no other program that honours it touches the node.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/durable_file.h"
#include "platform/platform.h"

namespace vantrope {

enum class [[nodiscard]] FlagState {
  raised,        // the flag is ours until lowered
  busy,          // another program holds it: leave the node alone
  no_directory,  // its directory is missing: the node has nothing waiting there
  failed,        // it cannot be created (no permission, read-only or full
                 // disk): the node's sources could not be removed either
};

// The mode of the flags a run raises: no other program's flags have it, so
// an empty flag of this mode is one of ours that a power cut cut off.
inline constexpr std::uint32_t FLAG_MODE = 0604;

// Hundredths of a second between two refreshes of a raised flag's time.
inline constexpr std::uint64_t FLAG_REFRESH = 1000;

// The run's flag file: its text written once, under a temporary name in the
// outbound directory, and given to each node's flag as a second name, so
// that a node's flag costs a link and a removal. One per owner of the flag
// directories, made at its first use and put on disk then, with its name:
// left by a dead run, it tells that run's temporaries may stand elsewhere.
class RunFlagFile {
 public:
  RunFlagFile(Platform& platform, std::string directory) : platform_(platform), directory_(std::move(directory)) {}
  // Removes the file, with its owner's rights.
  ~RunFlagFile();
  RunFlagFile(const RunFlagFile&) = delete;
  RunFlagFile& operator=(const RunFlagFile&) = delete;

  // Gives the file of `owner`, with a fresh modification time, the name
  // `path`, which must be free. `ok` with the file and its identity in
  // *file and *info and the host path of the name in *host_path; `exists`;
  // `not_found` for a missing directory; `unsupported` where no link can be
  // made (another file system, no hard links, a file that cannot be made):
  // the flag is then a file of its own.
  FileResult link(const std::string& path, Owner owner, HostFile** file, FileInfo* info,
                  std::uint64_t** refreshed, std::string* host_path);

 private:
  struct Made {
    Owner owner;
    std::optional<TemporaryFile> file;
    FileInfo info;
    std::uint64_t refreshed = 0;
  };
  // The file of `owner`, made now if there is none; nothing where it cannot be made.
  Made* file_of(Owner owner);

  Platform& platform_;
  std::string directory_;
  std::map<std::uint32_t, Made> made_;
};

class NodeBusyFlag {
 public:
  // Works with the rights of `owner`, the outbound directory's owner. The
  // flag is a second name of `run_file`'s file where it can be.
  NodeBusyFlag(Platform& platform, std::string node_base_path, Owner owner, RunFlagFile* run_file = nullptr);
  // Lowers the flag if it was raised, and only while it is still the file
  // this run made.
  ~NodeBusyFlag();
  NodeBusyFlag(const NodeBusyFlag&) = delete;
  NodeBusyFlag& operator=(const NodeBusyFlag&) = delete;

  const std::string& path() const { return path_; }

  // Creates the flag exclusively, with "<pid> vantrope\n" in it from the
  // moment it appears. A flag of that form whose process no longer runs was
  // left by a killed run, and an empty one of FLAG_MODE by a power cut: both
  // are taken over. Any other flag, or one of the same
  // name in another letter case, makes the node busy and is never removed.
  FlagState raise();
  // Sets the flag's modification time to now when the last refresh is
  // FLAG_REFRESH ago, so that mailers that judge flags by their age do not
  // take it for a stale one.
  void refresh();
  // Removes the flag or claim under `path` where it is a dead run's, in the
  // one step that a takeover takes. True when the name is free now.
  bool clear_if_dead(const std::string& path);

 private:
  // A name that this run gave a flag file of its own or the run's file.
  struct Placed {
    std::string host_path;
    // A file of its own, or none where the name is the run's file's.
    std::unique_ptr<HostFile> own_file;
    // The file that the name names, and its identity; none while not placed.
    HostFile* file = nullptr;
    FileInfo info;
    // When the file's time was last set: the run file's, or its own.
    std::uint64_t* run_refreshed = nullptr;
    std::uint64_t own_refreshed = 0;
  };
  // A flag found under a name: where, what it is and says, and whether the
  // run that raised it is gone.
  struct Found {
    std::string host_path;
    FileInfo info;
    std::string text;
    bool dead = false;
  };

  // Gives a flag of this run the name `path`, without replacing anything:
  // a second name of the run's file where it can be, else a file of its
  // own. `exists` when the name is taken.
  FileResult place(const std::string& path, Placed* placed);
  // Reads the flag under `path`; not_found when the name is free.
  FileResult judge(const std::string& path, Found* found);
  // True when the name `path` is free now: the flag there was a killed
  // run's and this run removed it, or its holder lowered it meanwhile.
  // Never removes, moves or replaces a flag whose holder lives. `depth`
  // counts the claims on the way, which are flags of their own.
  bool take_over(const std::string& path, int depth);
  // True when another flag of the same name, in another letter case, stands.
  bool another_spelling_stands();

  Platform& platform_;
  std::string path_;
  Owner owner_;
  RunFlagFile* run_file_;
  // The flag, while raised.
  Placed flag_;
};

// The text that a run writes into the flags it raises: "<pid> vantrope\n",
// the line that peers read the pid from, then the host's boot id and a line
// feed where it is known.
std::string busy_flag_text(long pid, std::string_view boot_id = {});
// The process named by a flag of ours, or -1 for any other text; *boot_id,
// when given, the boot id that it holds (empty in the flag of a run that
// wrote none).
long flag_process(std::string_view text, std::string_view* boot_id = nullptr);

// Removes what dead runs left in an outbound directory, with the rights of
// `owner` (in force already): their temporaries, and their claims on flags
// (.<flag name>.<inode>.tko), as a takeover removes a dead flag.
void remove_dead_leftovers(Platform& platform, const std::string& directory, Owner owner);

}  // namespace vantrope
