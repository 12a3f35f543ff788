// The outbound's own busy flag of a node, <node base path>.bsy, as mailers
// and tossers that share a Binkley-style outbound use it. While Vantrope
// holds a node's flag, no other program that honours it touches the node.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace vantrope {

enum class FlagState {
  raised,      // the flag is ours until lowered
  busy,        // another program holds it: leave the node alone
  not_raised,  // it cannot be created (read-only outbound, missing zone
               // directory): the node is not stopped by that
};

class NodeBusyFlag {
 public:
  NodeBusyFlag(Platform& platform, std::string node_base_path);
  // Lowers the flag if it was raised.
  ~NodeBusyFlag();
  NodeBusyFlag(const NodeBusyFlag&) = delete;
  NodeBusyFlag& operator=(const NodeBusyFlag&) = delete;

  // Creates the flag exclusively, holding an advisory lock on it while it
  // stands, with "<pid> vantrope\n" in it from the moment it appears. A flag
  // of that form whose lock nobody holds was left by a killed run and is
  // taken over; any other flag makes the node busy and is never removed.
  FlagState raise();

 private:
  // True when the flag at path_ was ours and its run is gone, and it has
  // been removed. Keeps the old flag's lock until the caller is done.
  bool remove_stale_flag(std::unique_ptr<HostFile>* stale);

  Platform& platform_;
  std::string path_;
  std::unique_ptr<HostFile> file_;
};

// The text that a run writes into the flags it raises.
std::string busy_flag_text(long pid);

}  // namespace vantrope
