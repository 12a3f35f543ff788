// Moving the files that a flow file lists into a destination directory.
#pragma once

#include <cstdint>
#include <string>

#include "common/node.h"
#include "outbound/delivery.h"
#include "platform/platform.h"

namespace vantrope {

// What became of one flow-file entry.
enum class [[nodiscard]] EntryOutcome {
  handed_over,  // moved into place, copied, or found there already, and handed to the delivery
  dropped,      // the file does not exist (or is a directory): reported, entry dropped
  kept,         // any other failure: reported, the entry stays in the flow file
  deferred,     // the run has as many files open as it may: nothing reported, left for the next batch
};

// Copies the listed file at `source_path` into the delivery's destination
// directory under its own name (the text after its last backslash or
// slash), reading it with the rights of `owner` (the flow file's owner);
// the delivery puts the copy in place once it is on disk, and then does
// `action` to the source. A file that is to be removed anyway is renamed
// into place instead where it can be. A "#" or "^" file whose name waits in
// the destination with other bytes is not copied ("Destinationfile
// exists."). Strips the line end from `source_path` in place first.
// Reports every failure. *ticket is the delivery's ticket, none where nothing was handed over.
EntryOutcome copy_attached_file(Platform& platform, std::string& source_path, SourceAction action, Owner owner,
                                NodeDelivery& delivery, std::optional<Ticket>* ticket);

// Works through the flow file: every entry goes through copy_attached_file;
// a line that is no entry (blank, or marked sent by a mailer) is dropped
// without a word. Returns `kept`, having done nothing, when the flow file
// is missing, empty (a poll request), larger than a mailer's ("Flowfile too
// large."), or cannot be read whole (reported when a writer holds it).
// Otherwise returns `completed` and leaves the flow file to the delivery:
// once its deliveries are done it is deleted, or, when entries failed for a
// reason other than a missing file, replaced by exactly those lines, byte
// for byte.
// Batches: the lines before byte `start` (a line's beginning) were worked
// through by an earlier batch and stay as they are. Once the delivery is
// full, or an entry finds the run out of descriptors, the lines from there
// on are left to the delivery as its unfinished rest.
TransferStatus transfer_flow_file(Platform& platform, const std::string& tosser_directory,
                                  const std::string& flow_file_path, NodeDelivery& delivery,
                                  std::uint64_t start = 0);

}  // namespace vantrope
