// A node's turn over a fake host: the flag it holds stays fresh through a
// long delivery.
#include "run/node_turn.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fake_host.h"
#include "run/driver.h"

namespace vantrope {
namespace {

bool touched(const std::vector<std::string>& changes) {
  return std::any_of(changes.begin(), changes.end(),
                     [](const std::string& change) { return change.rfind("touch ", 0) == 0; });
}

// A flag that a mailer judges by its age is refreshed between the blocks of
// a long copy, not only between files: the clock passes FLAG_REFRESH at the
// copy's first block, and the flag's time is set before its last.
TEST(NodeTurn, KeepsItsFlagFreshBetweenTheBlocksOfALongCopy) {
  // Four of the fake's blocks of 64 KiB.
  const std::string long_file(4 * 65536, 'm');
  struct Case {
    const char* label;
    const char* outbound_file;
    std::string outbound_text;
    const char* delivered;
  } cases[] = {
      {"a packet", "/fido/out/00fa001b.hut", long_file, "/fido/in1/00fa001b.pkt"},
      {"a file that a flow file lists", "/fido/out/00fa001b.flo", "^E:\\FILES\\MAIL.ZIP\n", "/fido/in1/MAIL.ZIP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeSystem system;
    FakeHost& host = system.host;
    host.set_environment("VANTROPE_DRIVE_E", "/fido");
    host.add_directory("/fido/out");
    host.add_directory("/fido/in1");
    // Another file system: the mail is copied, not renamed.
    host.add_mount("/fido/in1");
    host.add_directory("/fido/tosser");
    host.add_file("/fido/files/mail.zip", long_file);
    host.add_file(c.outbound_file, c.outbound_text);
    host.add_file("/work/vantrope.cfg", "2:250/27.0 e:\\in1\n");
    int writes = 0;
    bool touched_before_last_block = false;
    host.before = [&](FakeHost::Op op, const std::string& path) {
      if (op != FakeHost::Op::write || path.rfind("/fido/in1/", 0) != 0) return;
      if (++writes == 1) host.clock += FLAG_REFRESH;
      if (writes == 4) touched_before_last_block = touched(host.changes);
    };
    EXPECT_EQ(run_vantrope(system.platform, {"2", "E:\\OUT", "E:\\TOSSER"}), 0);
    EXPECT_EQ(writes, 4);
    EXPECT_TRUE(touched_before_last_block);
    EXPECT_TRUE(host.contents(c.delivered) == long_file);
  }
}

}  // namespace
}  // namespace vantrope
