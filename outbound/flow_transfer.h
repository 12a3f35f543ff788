// Moving the files that a flow file lists into a destination directory.
#pragma once

#include <string>

#include "common/node.h"
#include "platform/platform.h"

namespace vantrope {

// What became of one flow-file entry.
enum class EntryOutcome {
  copied,   // the file stands complete under its name in the destination
  dropped,  // the file does not exist (or is a directory): reported, entry dropped
  kept,     // any other failure: reported, the entry stays in the flow file
};

// Copies the listed file at `source_path` into `destination_directory`
// under its own name (the text after its last backslash or slash), replacing
// a file of that name in one step once the copy is complete on disk. A file
// that `may_move` (it is deleted after its copy anyway) is renamed into
// place instead where it lies on the destination's file system. Strips the
// line end from `source_path` in place first (the caller empties or deletes
// the file under the stripped path). Reports every failure.
EntryOutcome copy_attached_file(Platform& platform, std::string& source_path, const std::string& destination_directory,
                                bool may_move = false);

// Works through the flow file: every entry ("#": emptied after its copy,
// "^": deleted after its copy, otherwise left alone; absolute with a drive or
// a leading '/', else under the tosser directory) is copied by
// copy_attached_file. Returns `kept` when the flow file could not be read
// whole (it is left as it was) or when entries failed for a reason other than
// a missing file: the flow file then holds exactly those lines, byte for
// byte. Returns `completed` when nothing is left to send; the caller deletes
// the flow file.
TransferStatus transfer_flow_file(Platform& platform, const std::string& tosser_directory,
                                  const std::string& flow_file_path, const std::string& destination_directory);

}  // namespace vantrope
