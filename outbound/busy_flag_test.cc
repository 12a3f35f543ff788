#include "outbound/busy_flag.h"

#include <gtest/gtest.h>

#include "platform/fake_host.h"

namespace vantrope {
namespace {

class BusyFlag : public ::testing::Test {
 protected:
  void SetUp() override { system.host.add_directory("/out"); }
  FakeSystem system;
};

TEST_F(BusyFlag, StandsWhileRaisedAndGoesWhenLowered) {
  {
    NodeBusyFlag flag(system.platform, "/out/00fa001b");
    EXPECT_EQ(flag.raise(), FlagState::raised);
    EXPECT_EQ(system.host.contents("/out/00fa001b.bsy"), "4242 vantrope\n");
    // A second run meanwhile finds the node busy: the flag is locked.
    NodeBusyFlag second(system.platform, "/out/00fa001b");
    EXPECT_EQ(second.raise(), FlagState::busy);
  }
  EXPECT_FALSE(system.host.contents("/out/00fa001b.bsy"));
  EXPECT_EQ(system.host.open_files(), 0);
}

TEST_F(BusyFlag, TakesOverOnlyAFlagOfAKilledRun) {
  struct Case {
    const char* label;
    std::string text;
    bool locked;
    FlagState state;
  } cases[] = {
      {"killed run", "777 vantrope\n", false, FlagState::raised},
      {"running run", "777 vantrope\n", true, FlagState::busy},
      {"mailer's flag", "", false, FlagState::busy},
      {"tosser's flag", "777\n", false, FlagState::busy},
      {"other text", "777 vantrope\nmore", false, FlagState::busy},
  };
  for (const Case& c : cases) {
    FakeSystem fresh;
    fresh.host.add_file("/out/00fa001b.bsy", c.text);
    if (c.locked) fresh.host.lock_elsewhere("/out/00fa001b.bsy");
    {
      NodeBusyFlag flag(fresh.platform, "/out/00fa001b");
      EXPECT_EQ(flag.raise(), c.state) << c.label;
      if (c.state == FlagState::raised) {
        EXPECT_EQ(fresh.host.contents("/out/00fa001b.bsy"), "4242 vantrope\n");
      }
    }
    if (c.state == FlagState::busy) {
      EXPECT_EQ(fresh.host.contents("/out/00fa001b.bsy"), c.text) << c.label << ": never removed";
    } else {
      EXPECT_FALSE(fresh.host.contents("/out/00fa001b.bsy")) << c.label;
    }
    EXPECT_EQ(fresh.host.open_files(), 0) << c.label;
  }
}

TEST_F(BusyFlag, DoesNotStopANodeWhenItCannotBeCreated) {
  NodeBusyFlag missing_zone(system.platform, "/out.015/012300af");
  EXPECT_EQ(missing_zone.raise(), FlagState::not_raised);
  system.host.fail(FakeHost::Op::create, "/out/", FileResult::other_error);
  NodeBusyFlag read_only(system.platform, "/out/00fa001b");
  EXPECT_EQ(read_only.raise(), FlagState::not_raised);
}

}  // namespace
}  // namespace vantrope
