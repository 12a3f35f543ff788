#include "common/node.h"

namespace vantrope {

std::string format_address(const NodeAddress& address) {
  return std::to_string(address.zone) + ":" + std::to_string(address.net) + "/" +
         std::to_string(address.node) + "." + std::to_string(address.point);
}

}  // namespace vantrope
