/*
 * Checks the outbound path layout in two ways. A table compares node_base_path with paths written
 * out by hand, and a second test holds in_one_directory against the directories of paths that
 * node_base_path really builds, over pairs of addresses. Neither test needs files on disk for its
 * paths.
 */
#include "outbound/addressing.h"

#include <gtest/gtest.h>

#include <iterator>

#include "platform/paths.h"

namespace vantrope {
namespace {

// Numbers are given in decimal and expected in hexadecimal: zone 21 is 0x15 and gives ".015", net
// 291 and node 175 give "0123" and "00af", point 300 gives "0000012c". The widths are minimums, so
// zone 4096 gives ".1000" and net 0x12345 keeps its five digits.
TEST(NodeBasePath, FollowsTheOutboundLayout) {
  struct Case {
    std::int32_t home_zone;
    std::string outbound;
    NodeAddress address;
    std::string base_path;
  } cases[] = {
      {2, "E:\\Fido\\Out", {2, 250, 27, 0}, "E:\\Fido\\Out\\00fa001b"},
      {2, "E:\\Fido\\Out\\", {2, 250, 27, 0}, "E:\\Fido\\Out\\00fa001b"},
      {2, "E:\\Fido\\Out", {21, 291, 175, 0}, "E:\\Fido\\Out.015\\012300af"},
      {2, "E:\\Fido\\Out\\", {21, 291, 175, 0}, "E:\\Fido\\Out.015\\012300af"},
      {2, "E:\\Fido\\Out", {2, 250, 27, 12}, "E:\\Fido\\Out\\00fa001b.pnt\\0000000c"},
      {2, "E:\\Fido\\Out", {21, 291, 175, 300}, "E:\\Fido\\Out.015\\012300af.pnt\\0000012c"},
      {2, "E:\\", {21, 291, 175, 0}, "E:.015\\012300af"},
      // On this host a trailing '/' is a separator too.
      {2, "/var/spool/out/", {2, 250, 27, 0}, "/var/spool/out/00fa001b"},
      {2, "/var/spool/out/", {3, 250, 27, 0}, "/var/spool/out.003\\00fa001b"},
      {2, "/var/spool/out", {2, 250, 27, 0}, "/var/spool/out\\00fa001b"},
      // An empty outbound directory is the working directory, never the root.
      {2, "", {2, 250, 27, 0}, "00fa001b"},
      {2, "E:\\Fido\\Out", {4096, 1, 2, 0}, "E:\\Fido\\Out.1000\\00010002"},
      {2, "E:\\Fido\\Out", {1, 1, 2, 0}, "E:\\Fido\\Out.001\\00010002"},
      {2, "E:\\Fido\\Out", {2, 0x12345, 0xabcdef, 0}, "E:\\Fido\\Out\\12345abcdef"},
      {-1, "o", {4294967295u, 1, 1, 0}, "o\\00010001"},  // zones compare as 32-bit values
      {0, "o", {2, 1, 1, 0xffffffffu}, "o.002\\00010001.pnt\\ffffffff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(node_base_path(c.home_zone, c.outbound, c.address), c.base_path)
        << c.outbound << " " << format_address(c.address);
  }
}

TEST(NodeBasePath, TellsAddressesWhoseBasePathsShareADirectory) {
  const NodeAddress addresses[] = {{2, 250, 27, 0}, {2, 250, 28, 0}, {2, 251, 1, 0}, {3, 250, 27, 0},
                                   {3, 9, 9, 0},    {2, 250, 27, 1}, {2, 250, 27, 2}, {2, 250, 28, 1},
                                   {3, 250, 27, 1}, {0, 0, 0, 0}};
  std::size_t together = 0;
  // Each address zone 2 or 3 is once the home zone and once a foreign one, so both path forms are
  // compared.
  for (std::int32_t home_zone : {2, 3}) {
    for (const std::string outbound : {"/var/spool/out", "/var/spool/out/", "E:\\", ""}) {
      for (const NodeAddress& a : addresses) {
        for (const NodeAddress& b : addresses) {
          std::string first = node_base_path(home_zone, outbound, a);
          std::string second = node_base_path(home_zone, outbound, b);
          // The built paths are the yardstick here; the prediction must match them in both
          // directions.
          bool shared = directory_part(first) == directory_part(second);
          // What it tells shares a directory,
          if (in_one_directory(a, b)) {
            ++together;
            EXPECT_TRUE(shared) << first << " and " << second;
          }
          // and what it leaves out lies apart indeed.
          if (!in_one_directory(a, b)) {
            EXPECT_FALSE(shared) << first << " and " << second;
          }
        }
      }
    }
  }
  // Each of the eight rounds finds 20 ordered pairs, self-pairs included, so 160 stand against the
  // ten addresses.
  EXPECT_GT(together, std::size(addresses));
}

}  // namespace
}  // namespace vantrope
