// An open file of the in-memory host.
#pragma once

#include <memory>
#include <string>

#include "platform/memory_host.h"

namespace vantrope {

// Opened either for reading or for writing, never both. `path` is where the
// file lies; `spelled`, the path as the opening spelled it, which a volume
// that folds letter case itself tells by an inode number of its own. An
// `appending` file writes each time at its end.
std::unique_ptr<HostFile> open_memory_file(MemoryHost& host, std::shared_ptr<MemoryHost::Node> node, std::string path,
                                           std::string spelled, bool writing, bool appending = false);

}  // namespace vantrope
