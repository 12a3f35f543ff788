// Records shared by the run driver and the outbound transfers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrope {

// A configuration line is read in pieces of at most LINE_CAPACITY - 1
// characters (the capacity counts the terminator); flow-file lines are read
// whole, whatever their length.
constexpr std::size_t LINE_CAPACITY = 255;

// zone:net/node.point; a point of 0 is the node itself.
struct NodeAddress {
  std::uint32_t zone = 0;
  std::uint32_t net = 0;
  std::uint32_t node = 0;
  std::uint32_t point = 0;
};

// Node addresses in the order added, each kept as what it does not share
// with the one before: a run may name a hundred thousand nodes, and in a
// row they mostly differ by one in the node number (one byte each then).
class NodeAddresses {
 public:
  void push_back(const NodeAddress& address);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Makes room for `bytes` at once: only what is written of it is taken
  // from the system.
  void reserve(std::size_t bytes) { bytes_.reserve(bytes); }

  // Reads the addresses back, from the first.
  class Reader {
   public:
    explicit Reader(const NodeAddresses& addresses) : bytes_(addresses.bytes_) {}
    // The next address into *address; false after the last.
    bool next(NodeAddress* address);

   private:
    std::string_view bytes_;
    NodeAddress last_;
  };

 private:
  std::string bytes_;
  NodeAddress last_;
  std::size_t count_ = 0;
};

// One node of vantrope.cfg: whose mail, where it goes, and the file whose
// presence marks the node as busy (empty: no busy flag configured).
struct NodeEntry {
  NodeAddress address;
  std::string destination_directory;
  std::string busy_flag_file;
  // The same two paths in the letter case the sysop wrote them: on the disk
  // a name written so wins over a twin in another letter case.
  std::string destination_as_written;
  std::string busy_flag_as_written;
};

// What a transfer tells its caller: `completed` when the file was handed to
// the node's delivery, which deletes it (or cuts it down) once what was
// taken from it stands on disk; `kept` when it stays as it is for the next
// run.
enum class [[nodiscard]] TransferStatus { completed = 0, kept = 1 };

// "2:250/1.0": four unsigned decimal numbers without zero-filling.
std::string format_address(const NodeAddress& address);
// Room for an address as text: four 32-bit numbers and their separators.
using AddressText = std::array<char, 4 * 10 + 3>;
// The same text, written into *room: a view of it there.
std::string_view format_address(const NodeAddress& address, AddressText* room);

}  // namespace vantrope
