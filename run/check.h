// What a run would do, told without doing it (--check).
#pragma once

#include <string>

#include "common/node.h"
#include "platform/platform.h"

namespace vantrope {

// Writes the node's line as a run would ("is busy..." while a configured
// flag or the outbound's own flag stands, else "is free..."), then for a
// free node one line per waiting packet, "\n        <packet> -> <name it
// would get>" (after a dot for each name found taken), and for each waiting flow file its line "\n        <flow
// file>:" and one line per entry, "\n          <entry> -> <destination>",
// with ", then deleted" or ", then emptied" as its prefix asks, or
// ": not found, line dropped" or ": can't open, line kept". Opens files
// for reading only: nothing is created, changed, locked or removed.
void check_node(Platform& platform, const NodeEntry& entry, const std::string& node_base_path,
                const std::string& tosser_directory);

}  // namespace vantrope
