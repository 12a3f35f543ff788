#include "outbound/addressing.h"

#include <cstdio>

namespace vantrope {

std::string node_base_path(std::int32_t home_zone, const std::string& outbound_directory, const NodeAddress& address) {
  std::string path = outbound_directory;
  bool ends_in_separator = path.empty() || path.back() == '\\' || path.back() == '/';
  char text[48];
  if (address.zone == static_cast<std::uint32_t>(home_zone)) {
    if (!ends_in_separator) path += '\\';
  } else {
    if (!path.empty() && ends_in_separator) path.pop_back();
    std::snprintf(text, sizeof text, ".%.3x\\", static_cast<unsigned>(address.zone));
    path += text;
  }
  std::snprintf(text, sizeof text, "%.4x%.4x", static_cast<unsigned>(address.net), static_cast<unsigned>(address.node));
  path += text;
  if (address.point != 0) {
    std::snprintf(text, sizeof text, ".pnt\\%.8x", static_cast<unsigned>(address.point));
    path += text;
  }
  return path;
}

}  // namespace vantrope
