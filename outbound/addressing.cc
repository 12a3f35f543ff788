#include "outbound/addressing.h"

#include <cstdint>

namespace vantrope {

namespace {

// Appends `value` in lower-case hexadecimal, at least `digits` long.
void append_hex(std::string& text, std::uint32_t value, int digits) {
  char buffer[8];
  int length = 0;
  do {
    buffer[7 - length++] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  for (; digits > length && length < 8; ++length) buffer[7 - length] = '0';
  if (digits > length) text.append(static_cast<std::size_t>(digits - length), '0');
  text.append(buffer + 8 - length, static_cast<std::size_t>(length));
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
  if (address.zone == static_cast<std::uint32_t>(home_zone)) {
    if (!ends_in_separator) path += '\\';
  } else {
    if (!path.empty() && ends_in_separator) path.pop_back();
    path += '.';
    append_hex(path, address.zone, 3);
    path += '\\';
  }
  append_hex(path, address.net, 4);
  append_hex(path, address.node, 4);
  if (address.point != 0) {
    path += ".pnt\\";
    append_hex(path, address.point, 8);
  }
}

}  // namespace vantrope
