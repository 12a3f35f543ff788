#include "common/node.h"

#include <charconv>

namespace vantrope {

std::string format_address(const NodeAddress& address) {
  char text[4 * 10 + 3];  // four 32-bit numbers and their separators
  char* end = text;
  const char separators[] = {':', '/', '.', '\0'};
  const std::uint32_t parts[] = {address.zone, address.net, address.node, address.point};
  for (std::size_t part = 0; part < 4; ++part) {
    end = std::to_chars(end, text + sizeof text, parts[part]).ptr;
    if (separators[part] != '\0') *end++ = separators[part];
  }
  return std::string(text, end);
}

}  // namespace vantrope
