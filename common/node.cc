/*
 * Packs node addresses into a byte string and reads them back, and writes an address as text.
 * push_back codes each address against the one before, and Reader::next undoes that with its own
 * copy of the last address, so reading runs only forward from the first.
 */
#include "common/node.h"

#include <charconv>

namespace vantrope {

namespace {

// What an address shares with the one before, as the first byte of its
// record tells; each part not told so follows, seven bits a byte.
enum : unsigned char { SAME_ZONE = 1, SAME_NET = 2, NEXT_NODE = 4, NO_POINT = 8 };

// Low seven bits go first, and a set top bit says more follow: 300 becomes 0xac 0x02.
void put_number(std::uint32_t value, std::string* bytes) {
  for (; value >= 0x80; value >>= 7) bytes->push_back(static_cast<char>(0x80 | (value & 0x7f)));
  bytes->push_back(static_cast<char>(value));
}

bool take_number(std::string_view* bytes, std::uint32_t* value) {
  std::uint32_t read = 0;
  // Five groups of seven bits cover 32 bits, so a longer run is refused.
  for (int shift = 0; shift < 35 && !bytes->empty(); shift += 7) {
    auto byte = static_cast<unsigned char>(bytes->front());
    bytes->remove_prefix(1);
    read |= static_cast<std::uint32_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      *value = read;
      return true;
    }
  }
  return false;
}

}  // namespace

void NodeAddresses::push_back(const NodeAddress& address) {
  unsigned char shared = 0;
  if (count_ > 0 && address.zone == last_.zone) shared |= SAME_ZONE;
  if (count_ > 0 && address.net == last_.net) shared |= SAME_NET;
  // The sum wraps as 32-bit arithmetic does, so node 0 after 0xffffffff counts as next; next()
  // wraps alike.
  if (count_ > 0 && address.node == last_.node + 1) shared |= NEXT_NODE;
  if (address.point == 0) shared |= NO_POINT;
  bytes_.push_back(static_cast<char>(shared));
  if ((shared & SAME_ZONE) == 0) put_number(address.zone, &bytes_);
  if ((shared & SAME_NET) == 0) put_number(address.net, &bytes_);
  if ((shared & NEXT_NODE) == 0) put_number(address.node, &bytes_);
  if ((shared & NO_POINT) == 0) put_number(address.point, &bytes_);
  last_ = address;
  ++count_;
}

// The reader views the list's own bytes, so the list must outlive it and not grow meanwhile.
bool NodeAddresses::Reader::next(NodeAddress* address) {
  if (bytes_.empty()) return false;
  auto shared = static_cast<unsigned char>(bytes_.front());
  bytes_.remove_prefix(1);
  NodeAddress read = last_;
  read.node = last_.node + 1;
  read.point = 0;
  if (((shared & SAME_ZONE) == 0 && !take_number(&bytes_, &read.zone)) ||
      ((shared & SAME_NET) == 0 && !take_number(&bytes_, &read.net)) ||
      ((shared & NEXT_NODE) == 0 && !take_number(&bytes_, &read.node)) ||
      ((shared & NO_POINT) == 0 && !take_number(&bytes_, &read.point))) {
    // A record cut short leaves *address and last_ unchanged, though its bytes are consumed.
    return false;
  }
  *address = last_ = read;
  return true;
}

std::string format_address(const NodeAddress& address) {
  AddressText room;
  return std::string(format_address(address, &room));
}

std::string_view format_address(const NodeAddress& address, AddressText* room) {
  char* const text = room->data();
  char* end = text;
  const char separators[] = {':', '/', '.', '\0'};
  const std::uint32_t parts[] = {address.zone, address.net, address.node, address.point};
  for (std::size_t part = 0; part < 4; ++part) {
    // The room holds four ten-digit numbers and three separators exactly, with no terminator.
    end = std::to_chars(end, text + room->size(), parts[part]).ptr;
    if (separators[part] != '\0') *end++ = separators[part];
  }
  return std::string_view(text, static_cast<std::size_t>(end - text));
}

}  // namespace vantrope
