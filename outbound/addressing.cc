#include "outbound/addressing.h"

#include <cstdio>

namespace vantrope {
namespace {

std::string hex(const char* format, std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, format, static_cast<unsigned>(value));
  return text;
}

}  // namespace

std::string node_base_path(std::int32_t home_zone, const std::string& outbound_directory, const NodeAddress& address) {
  std::string path = outbound_directory;
  bool ends_in_separator = path.empty() || path.back() == '\\' || path.back() == '/';
  if (address.zone == static_cast<std::uint32_t>(home_zone)) {
    if (!ends_in_separator) path += '\\';
  } else {
    if (!path.empty() && ends_in_separator) path.pop_back();
    path += "." + hex("%.3x", address.zone) + "\\";
  }
  path += hex("%.4x", address.net) + hex("%.4x", address.node);
  if (address.point != 0) path += ".pnt\\" + hex("%.8x", address.point);
  return path;
}

}  // namespace vantrope
