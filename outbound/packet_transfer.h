// Moving one packet from the outbound into a destination directory as a
// .pkt file under a name that is free there.
#pragma once

#include <string>

#include "common/node.h"
#include "outbound/delivery.h"
#include "outbound/packet_name.h"
#include "platform/platform.h"

namespace vantrope {

// Hands the packet at `source_path` to the node's delivery, under its own
// name with `new_extension` (no dot) in place of its last three characters
// in the delivery's destination directory; each taken name (or one promised
// to another packet of the delivery) prints "." and steps the character
// before the dot, at most FREE_NAME_TRIES times. Within one file system the
// packet is renamed into place at once; otherwise it is copied under a
// temporary name, and the delivery claims the name and deletes the source
// once the copy is on disk. A packet never replaces anything.
// Returns `completed` when the packet was moved or handed over; `kept`
// otherwise: silently when the source does not open (or is no regular
// file), else after an error report ("Sourcefile in use." while a writer
// holds it), with nothing left in the destination.
[[nodiscard]] TransferStatus transfer_packet(Platform& platform, const std::string& source_path,
                                             const std::string& new_extension, NodeDelivery& delivery);

}  // namespace vantrope
