#include "outbound/busy_flag.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fake_host.h"

namespace vantrope {
namespace {

const char FLAG[] = "/out/00fa001b.bsy";

class BusyFlag : public ::testing::Test {
 protected:
  void SetUp() override { system.host.add_directory("/out"); }
  FakeSystem system;
};

TEST_F(BusyFlag, StandsWhileRaisedAndGoesWhenLowered) {
  {
    NodeBusyFlag flag(system.platform, "/out/00fa001b", {});
    EXPECT_EQ(flag.raise(), FlagState::raised);
    EXPECT_EQ(system.host.contents(FLAG), "4242 vantrope\n");
    // A second run meanwhile finds the node busy: our process runs.
    NodeBusyFlag second(system.platform, "/out/00fa001b", {});
    EXPECT_EQ(second.raise(), FlagState::busy);
  }
  EXPECT_FALSE(system.host.contents(FLAG));
  EXPECT_EQ(system.host.tree(), std::vector<std::string>({"/out/", "/work/"}));
  EXPECT_EQ(system.host.open_files(), 0);
}

TEST_F(BusyFlag, TakesOverOnlyAFlagOfARunThatIsGone) {
  struct Case {
    const char* label;
    std::string text;
    bool running;
    bool locked_by_a_reader;
    FlagState state;
    std::uint32_t mode = 0644;
  } cases[] = {
      {"killed run", "777 vantrope\n", false, false, FlagState::raised},
      // Anyone who can read the outbound can lock a flag: only its process counts.
      {"killed run, flag locked by another", "777 vantrope\n", false, true, FlagState::raised},
      {"running run", "777 vantrope\n", true, false, FlagState::busy},
      {"mailer's flag, just made", "", false, false, FlagState::busy},
      // A power cut put the name on disk and not the text.
      {"ours, empty", "", false, false, FlagState::raised, FLAG_MODE},
      {"ours, NUL bytes", std::string(14, '\0'), false, false, FlagState::raised, FLAG_MODE},
      {"tosser's flag of that mode", "777\n", false, false, FlagState::busy, FLAG_MODE},
      {"tosser's flag", "777\n", false, false, FlagState::busy},
      {"other text", "777 vantrope\nmore", false, false, FlagState::busy},
  };
  for (const Case& c : cases) {
    FakeSystem fresh;
    fresh.host.add_file(FLAG, c.text, c.mode);
    if (c.running) fresh.host.other_processes.insert(777);
    if (c.locked_by_a_reader) fresh.host.lock_elsewhere(FLAG);
    {
      NodeBusyFlag flag(fresh.platform, "/out/00fa001b", {});
      EXPECT_EQ(flag.raise(), c.state) << c.label;
      if (c.state == FlagState::raised) {
        EXPECT_EQ(fresh.host.contents(FLAG), "4242 vantrope\n") << c.label;
      }
    }
    if (c.state == FlagState::busy) {
      EXPECT_EQ(fresh.host.contents(FLAG), c.text) << c.label << ": never removed";
    } else {
      EXPECT_FALSE(fresh.host.contents(FLAG)) << c.label;
    }
    std::vector<std::string> left = {"/out/", "/work/"};
    if (c.state == FlagState::busy) left.insert(left.begin() + 1, FLAG);
    EXPECT_EQ(fresh.host.tree(), left) << c.label;
    EXPECT_EQ(fresh.host.open_files(), 0) << c.label;
  }
}

TEST_F(BusyFlag, YieldsToAFlagInAnotherLetterCase) {
  system.host.add_file("/out/00FA001B.BSY", "2236\n");
  {
    NodeBusyFlag flag(system.platform, "/out/00fa001b", {});
    EXPECT_EQ(flag.raise(), FlagState::busy);
  }
  EXPECT_EQ(system.host.tree(), std::vector<std::string>({"/out/", "/out/00FA001B.BSY", "/work/"}));
}

TEST_F(BusyFlag, SeesAFlagRaisedAfterTheDirectoryWasListed) {
  std::vector<std::string> names;
  ASSERT_EQ(system.platform.list_directory("/out", &names), FileResult::ok);
  system.host.add_file("/out/00FA001B.BSY", "2236\n");
  NodeBusyFlag flag(system.platform, "/out/00fa001b", {});
  EXPECT_EQ(flag.raise(), FlagState::busy);
}

TEST(BusyFlagSpellings, AreSeenAsTheDirectoryIsAtTheNodesTurn) {
  // An earlier node's flag made the run look at the directory (and watch it,
  // where the host can); another program raises and lowers a flag in
  // another letter case afterwards.
  struct Case {
    const char* label;
    bool watches;
    bool changes_lost;
  };
  for (const Case& c : {Case{"watched", true, false}, Case{"watch lost changes", true, true},
                        Case{"not watchable", false, false}}) {
    FakeSystem system;
    system.host.add_directory("/out");
    system.host.watches_directories = c.watches;
    system.host.add_file("/out/00FA001C.BSY", "2236\n");
    {
      NodeBusyFlag earlier(system.platform, "/out/00fa001a", {});
      ASSERT_EQ(earlier.raise(), FlagState::raised) << c.label;
    }
    system.host.add_file("/out/00FA001B.BSY", "2236\n");
    ASSERT_EQ(system.host.remove_file("/out/00FA001C.BSY"), FileResult::ok);
    system.host.watch_overflows = c.changes_lost;
    NodeBusyFlag raised_meanwhile(system.platform, "/out/00fa001b", {});
    EXPECT_EQ(raised_meanwhile.raise(), FlagState::busy) << c.label;
    EXPECT_FALSE(system.host.contents(FLAG)) << c.label;
    NodeBusyFlag lowered_meanwhile(system.platform, "/out/00fa001c", {});
    EXPECT_EQ(lowered_meanwhile.raise(), FlagState::raised) << c.label;
  }
}

TEST_F(BusyFlag, LowersOnlyTheFlagItRaised) {
  {
    NodeBusyFlag flag(system.platform, "/out/00fa001b", {});
    ASSERT_EQ(flag.raise(), FlagState::raised);
    // A mailer took the flag for a stale one and raised its own meanwhile.
    ASSERT_EQ(system.host.remove_file(FLAG), FileResult::ok);
    system.host.add_file(FLAG, "2236\n");
  }
  EXPECT_EQ(system.host.contents(FLAG), "2236\n");
}

TEST_F(BusyFlag, RefreshesItsTimeWhileRaised) {
  NodeBusyFlag flag(system.platform, "/out/00fa001b", {});
  ASSERT_EQ(flag.raise(), FlagState::raised);
  auto touches = [&] {
    return std::count_if(system.host.changes.begin(), system.host.changes.end(),
                         [](const std::string& change) { return change.starts_with("touch "); });
  };
  system.host.clock += FLAG_REFRESH - 1;
  flag.refresh();
  EXPECT_EQ(touches(), 0);
  system.host.clock += 1;
  flag.refresh();
  EXPECT_EQ(touches(), 1);
  flag.refresh();
  EXPECT_EQ(touches(), 1);
}

TEST_F(BusyFlag, TellsAMissingDirectoryFromAFlagThatCannotBeMade) {
  NodeBusyFlag missing_zone(system.platform, "/out.015/012300af", {});
  EXPECT_EQ(missing_zone.raise(), FlagState::no_directory);
  system.host.fail(FakeHost::Op::create, "/out/", FileResult::other_error);
  NodeBusyFlag read_only(system.platform, "/out/00fa001b", {});
  EXPECT_EQ(read_only.raise(), FlagState::failed);
}

}  // namespace
}  // namespace vantrope
