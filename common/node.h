// Records shared by the run driver and the outbound transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantrope {

// A configuration line and a flow-file line are read in pieces of at most
// LINE_CAPACITY - 1 characters (the capacity counts the terminator).
constexpr std::size_t LINE_CAPACITY = 255;

// zone:net/node.point; a point of 0 is the node itself.
struct NodeAddress {
  std::uint32_t zone = 0;
  std::uint32_t net = 0;
  std::uint32_t node = 0;
  std::uint32_t point = 0;
};

// One node of vantrope.cfg: whose mail, where it goes, and the file whose
// presence marks the node as busy (empty: no busy flag configured).
struct NodeEntry {
  NodeAddress address;
  std::string destination_directory;
  std::string busy_flag_file;
};

// What a transfer tells the run driver: on `completed` it deletes the outbound
// file that was transferred; on `kept` the file stays for the next run.
// Every file that the transfer opened is closed in both cases.
enum class TransferStatus { completed = 0, kept = 1 };

// "2:250/1.0": four unsigned decimal numbers without zero-filling.
std::string format_address(const NodeAddress& address);

}  // namespace vantrope
