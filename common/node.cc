#include "common/node.h"

#include <charconv>

namespace vantrope {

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
    end = std::to_chars(end, text + room->size(), parts[part]).ptr;
    if (separators[part] != '\0') *end++ = separators[part];
  }
  return std::string_view(text, static_cast<std::size_t>(end - text));
}

}  // namespace vantrope
