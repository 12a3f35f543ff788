#include "outbound/addressing.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace vantrope {

namespace {

// Writes `value` at `at` in lower-case hexadecimal, at least `digits`
// (at most 8) long; gives the end of what it wrote.
char* put_hex(char* at, std::uint32_t value, int digits) {
  int length = std::max((static_cast<int>(std::bit_width(value)) + 3) / 4, std::max(digits, 1));
  for (int digit = length - 1; digit >= 0; --digit) {
    at[digit] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  }
  return at + length;
}

}  // namespace

std::string node_base_path(std::int32_t home_zone, const std::string& outbound_directory, const NodeAddress& address) {
  std::string path;
  path.reserve(outbound_directory.size() + 32);
  node_base_path(home_zone, outbound_directory, address, &path);
  return path;
}

void node_base_path(std::int32_t home_zone, const std::string& outbound_directory, const NodeAddress& address,
                    std::string* base_path) {
  std::string& path = *base_path;
  path = outbound_directory;
  bool ends_in_separator = path.empty() || path.back() == '\\' || path.back() == '/';
  // What follows the outbound is written in one piece: ".zzz\", the net and
  // node, ".pnt\" and the point.
  char tail[1 + 8 + 1 + 8 + 8 + 5 + 8];
  char* end = tail;
  if (address.zone == static_cast<std::uint32_t>(home_zone)) {
    if (!ends_in_separator) *end++ = '\\';
  } else {
    if (!path.empty() && ends_in_separator) path.pop_back();
    *end++ = '.';
    end = put_hex(end, address.zone, 3);
    *end++ = '\\';
  }
  end = put_hex(end, address.net, 4);
  end = put_hex(end, address.node, 4);
  if (address.point != 0) {
    for (char c : {'.', 'p', 'n', 't', '\\'}) *end++ = c;
    end = put_hex(end, address.point, 8);
  }
  path.append(tail, end);
}

bool in_one_directory(const NodeAddress& a, const NodeAddress& b) {
  if (a.zone != b.zone || (a.point == 0) != (b.point == 0)) return false;
  return a.point == 0 || (a.net == b.net && a.node == b.node);
}

}  // namespace vantrope
