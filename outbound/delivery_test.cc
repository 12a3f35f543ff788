#include "outbound/delivery.h"

#include <gtest/gtest.h>

#include "platform/fake_host.h"

namespace vantrope {
namespace {

// A flow file is cut down only while its name still leads to the file that
// was read: a name that became a symbolic link, even to that very file, is
// left as it stands.
TEST(NodeDelivery, CutsDownAFlowFileOnlyUnderTheNameItWasReadBy) {
  for (bool swapped : {false, true}) {
    FakeSystem system;
    FakeHost& host = system.host;
    host.add_directory("/in");
    host.add_file("/out/00fa001b.flo", "^gone\nkept\n");
    HeldSource flow_file;
    ASSERT_EQ(hold_source(system.platform, "/out/00fa001b.flo", Owner{}, std::nullopt, &flow_file), FileResult::ok);
    char text[64];
    std::size_t got = 0;
    ASSERT_EQ(flow_file.file->read(text, sizeof text, &got), FileResult::ok);
    ASSERT_EQ(got, 11u);
    if (swapped) {
      ASSERT_EQ(host.rename("/out/00fa001b.flo", "/out/moved.flo", false), FileResult::ok);
      host.add_symlink("/out/00fa001b.flo", "/out/moved.flo");
    }
    NodeDelivery delivery(system.platform, "/in");
    using Fate = NodeDelivery::FlowLine::Fate;
    delivery.add_flow_file(std::move(flow_file), {{"^gone\n", Fate::drop, {}}, {"kept\n", Fate::keep, {}}}, got);
    delivery.complete();
    FileInfo named;
    ASSERT_EQ(host.link_info("/out/00fa001b.flo", &named), FileResult::ok) << swapped;
    EXPECT_EQ(named.type == FileType::symbolic_link, swapped) << swapped;
    EXPECT_EQ(host.contents(swapped ? "/out/moved.flo" : "/out/00fa001b.flo"), swapped ? "^gone\nkept\n" : "kept\n")
        << swapped;
  }
}

}  // namespace
}  // namespace vantrope
