#include "common/node.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantrope {
namespace {

TEST(NodeAddresses, GivesBackEachAddressAsAdded) {
  const std::vector<std::vector<NodeAddress>> cases = {
      {},
      {{0, 0, 0, 0}},
      {{2, 250, 1, 0}, {2, 250, 2, 0}, {2, 250, 3, 0}},
      // Each part changes alone, and points come and go.
      {{2, 250, 1, 0}, {2, 250, 1, 7}, {2, 250, 1, 8}, {2, 250, 2, 0}, {2, 251, 2, 0}, {3, 251, 2, 0}, {2, 251, 3, 1}},
      // A node number going down, staying, or wrapping past the largest.
      {{1, 1, 5, 0}, {1, 1, 4, 0}, {1, 1, 4, 0}, {1, 1, 0xffffffff, 0}, {1, 1, 0, 0}},
      // Parts of every size, up to the largest.
      {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}, {127, 128, 16383, 16384}, {0x0fffffff, 0x10000000, 0, 1}},
  };
  for (const std::vector<NodeAddress>& addresses : cases) {
    NodeAddresses kept;
    for (const NodeAddress& address : addresses) kept.push_back(address);
    EXPECT_EQ(kept.size(), addresses.size());
    NodeAddresses::Reader reader(kept);
    std::vector<NodeAddress> read;
    for (NodeAddress address; reader.next(&address);) read.push_back(address);
    ASSERT_EQ(read.size(), addresses.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(format_address(read[i]), format_address(addresses[i])) << "address " << i;
    }
  }
}

}  // namespace
}  // namespace vantrope
