// Where a node's mail lies in a Binkley-style outbound.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/node.h"

namespace vantrope {

// The flavours in the order they are handled: hold, direct, normal. Crash
// mail is never touched.
inline constexpr std::array<const char*, 3> PACKET_FLAVOURS = {".hut", ".dut", ".out"};
inline constexpr std::array<const char*, 3> FLOW_FLAVOURS = {".hlo", ".dlo", ".flo"};

// The path of a node's outbound files without their extension: the outbound
// directory (or, for a zone other than the home zone, its zone directory
// "<outbound>.<zone as %.3x>"), then the node file name "%.4x%.4x" of net and
// node, and for a point ".pnt\" and "%.8x" of the point. A trailing backslash
// or slash of the outbound directory counts as its separator; an empty one
// counts as ending in one. Touches no file.
std::string node_base_path(std::int32_t home_zone, const std::string& outbound_directory, const NodeAddress& address);
// The same into *path, in its own room.
void node_base_path(std::int32_t home_zone, const std::string& outbound_directory, const NodeAddress& address,
                    std::string* path);

// True when the base paths of both addresses surely lie in one directory,
// whatever the home zone and the outbound: both nodes of one zone, or both
// points of one node.
bool in_one_directory(const NodeAddress& a, const NodeAddress& b);

}  // namespace vantrope
