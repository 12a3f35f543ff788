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

// Moves the open source to `final_name` by renaming it, when the two lie on
// one file system and `source_path` names the opened file itself (no link):
// nothing is copied, and the console shows the glyphs of a copy of that
// size. With `replace` false an existing final name gives `exists` and
// nothing happens. Any other result than `ok` leaves the source in place,
// for a copy to be made instead.
FileResult move_by_rename(Platform& platform, HostFile& source, const std::string& source_path,
                          const std::string& final_name, bool replace);

// Removes temporary files of ours that runs no longer running left in the
// directory.
void remove_leftover_temporaries(Platform& platform, const std::string& directory);

// The directory part of a system path ending in a name ("a\b\c" gives "a\b").
std::string directory_of(const std::string& system_path);

}  // namespace vantrope
