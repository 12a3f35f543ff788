// Moving one packet from the outbound into a destination directory as a
// .pkt file under a name that is free there.
#pragma once

#include <string>

#include "common/node.h"
#include "platform/platform.h"

namespace vantrope {

// Taken names tried before the search for a free packet name gives up.
inline constexpr int FREE_NAME_TRIES = 36;

// The next candidate for the stepped character of a packet name: digits run
// on to 'A', capitals to 'Z' and then '0', small letters to 'y' and then
// '0', so that a name never grows or shrinks.
char step_name_character(char c);

// Copies the packet at `source_path` into `destination_directory` under its
// own name with `new_extension` (no dot) in place of its last three
// characters; each taken name prints "." and steps the character before the
// dot (at most FREE_NAME_TRIES times). The copy appears under its final name
// only when it stands complete on disk, and never replaces anything.
// Returns `completed` when it does (the caller then deletes the source);
// `kept` otherwise, silently when the source does not open, else after an
// error report. The source is never changed.
TransferStatus transfer_packet(Platform& platform, const std::string& source_path,
                               const std::string& destination_directory, const std::string& new_extension);

}  // namespace vantrope
