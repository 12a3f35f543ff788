// Writing a delivered file whole and durably: a temporary name in the
// destination directory, synced, then given its final name.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace vantrope {

enum class Delivery {
  written,         // the copy stands complete and synced under its temporary name
  create_failed,   // no temporary file could be created: nothing was written
  write_failed,    // the copy failed; what was written is removed again
};

// Copies the open source (with progress glyphs) into a new temporary file in
// `destination_directory` that keeps the source's permission bits, syncs and
// closes it. On `written`, *temporary_path names it; on failure nothing of
// it is left.
Delivery write_temporary_copy(Platform& platform, HostFile& source, const std::string& destination_directory,
                              std::string* temporary_path);

// Removes temporary files of ours that runs no longer running left in the
// directory.
void remove_leftover_temporaries(Platform& platform, const std::string& directory);

// The directory part of a system path ending in a name ("a\b\c" gives "a\b").
std::string directory_of(const std::string& system_path);

}  // namespace vantrope
