// The outbound's own busy flag of a node, <node base path>.bsy, as mailers
// and tossers that share a Binkley-style outbound use it. While Vantrope
// holds a node's flag, no other program that honours it touches the node.
#pragma once

#include <memory>
#include <string>

#include "outbound/delivery.h"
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

class NodeBusyFlag {
 public:
  // Works with the rights of `owner`, the outbound directory's owner.
  NodeBusyFlag(Platform& platform, std::string node_base_path, Owner owner);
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

 private:
  // True when the flag at path_ was a killed run's and has been removed.
  bool take_over_stale_flag();
  // True when another flag of the same name, in another letter case, stands.
  bool another_spelling_stands();

  Platform& platform_;
  std::string path_;
  Owner owner_;
  std::string host_path_;
  std::unique_ptr<HostFile> file_;
  FileInfo info_;
  std::uint64_t refreshed_ = 0;
};

// The text that a run writes into the flags it raises.
std::string busy_flag_text(long pid);

}  // namespace vantrope
