#include "outbound/busy_flag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "platform/fake_host.h"

namespace vantrope {
namespace {

const char FLAG[] = "/out/00fa001b.bsy";

// Each flag a file of its own, or a second name of the run's flag file in /out.
class BusyFlag : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { system.host.add_directory("/out"); }
  // The run's flag file on `on`, made now, or none.
  static std::unique_ptr<RunFlagFile> run_file_on(FakeSystem& on) {
    return GetParam() ? std::make_unique<RunFlagFile>(on.platform, "/out") : nullptr;
  }
  std::unique_ptr<NodeBusyFlag> flag(const std::string& base) {
    return std::make_unique<NodeBusyFlag>(system.platform, base, Owner{}, run_file.get());
  }
  FakeSystem system;
  std::unique_ptr<RunFlagFile> run_file = run_file_on(system);
};

INSTANTIATE_TEST_SUITE_P(Ways, BusyFlag, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "LinkedToTheRunsFile" : "OfItsOwn";
});

TEST_P(BusyFlag, StandsWhileRaisedAndGoesWhenLowered) {
  {
    auto flag = this->flag("/out/00fa001b");
    EXPECT_EQ(flag->raise(), FlagState::raised);
    EXPECT_EQ(system.host.contents(FLAG), "4242 vantrope\nboot-0\n");
    // A second run meanwhile finds the node busy: our process runs.
    NodeBusyFlag second(system.platform, "/out/00fa001b", {});
    EXPECT_EQ(second.raise(), FlagState::busy);
    // Another node's flag meanwhile is a flag of its own name.
    auto other = this->flag("/out/00fa001c");
    EXPECT_EQ(other->raise(), FlagState::raised);
    EXPECT_EQ(system.host.contents("/out/00fa001c.bsy"), "4242 vantrope\nboot-0\n");
  }
  EXPECT_FALSE(system.host.contents(FLAG));
  run_file.reset();
  EXPECT_EQ(system.host.tree(), std::vector<std::string>({"/out/", "/work/"}));
  EXPECT_EQ(system.host.open_files(), 0);
}

constexpr std::int64_t SECOND = 1000000000;

TEST_P(BusyFlag, TakesOverOnlyAFlagOfARunThatIsGone) {
  struct Case {
    const char* label;
    std::string text;
    bool running;
    bool locked_by_a_reader;
    FlagState state;
    std::uint32_t mode = 0644;
    // When the process of that pid started, after the flag was made.
    std::int64_t started_after_the_flag = 0;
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
      {"ours, with more than a boot id after its pid", "777 vantrope\nboot-0\nmore\n", false, false, FlagState::busy},
      {"running run of this boot", "777 vantrope\nboot-0\n", true, false, FlagState::busy},
      // After a restart pids begin anew: another process may well hold it.
      {"a run of an earlier boot, its pid taken again", "777 vantrope\nboot-7\n", true, false, FlagState::raised},
      {"its pid taken again by a process started after the flag was made", "777 vantrope\nboot-0\n", true, false,
       FlagState::raised, 0644, 60 * SECOND},
      {"the same, a flag of an older run without a boot id", "777 vantrope\n", true, false, FlagState::raised, 0644,
       60 * SECOND},
      // The two clocks are read to different precisions.
      {"a process started within a second after the flag", "777 vantrope\n", true, false, FlagState::busy, 0644,
       SECOND},
      {"a process started before the flag", "777 vantrope\n", true, false, FlagState::busy, 0644, -60 * SECOND},
  };
  for (const Case& c : cases) {
    FakeSystem fresh;
    fresh.host.add_file(FLAG, c.text, c.mode);
    if (c.running) fresh.host.other_processes.insert(777);
    fresh.host.process_started[777] = fresh.host.now + c.started_after_the_flag;
    if (c.locked_by_a_reader) fresh.host.lock_elsewhere(FLAG);
    {
      std::unique_ptr<RunFlagFile> fresh_run_file = run_file_on(fresh);
      NodeBusyFlag flag(fresh.platform, "/out/00fa001b", {}, fresh_run_file.get());
      EXPECT_EQ(flag.raise(), c.state) << c.label;
      if (c.state == FlagState::raised) {
        EXPECT_EQ(fresh.host.contents(FLAG), "4242 vantrope\nboot-0\n") << c.label;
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

TEST_P(BusyFlag, YieldsToAFlagInAnotherLetterCase) {
  system.host.add_file("/out/00FA001B.BSY", "2236\n");
  {
    auto flag = this->flag("/out/00fa001b");
    EXPECT_EQ(flag->raise(), FlagState::busy);
  }
  run_file.reset();
  EXPECT_EQ(system.host.tree(), std::vector<std::string>({"/out/", "/out/00FA001B.BSY", "/work/"}));
}

TEST_P(BusyFlag, SeesAFlagRaisedAfterTheDirectoryWasListed) {
  std::vector<std::string> names;
  ASSERT_EQ(system.platform.list_directory("/out", &names), FileResult::ok);
  system.host.add_file("/out/00FA001B.BSY", "2236\n");
  EXPECT_EQ(flag("/out/00fa001b")->raise(), FlagState::busy);
}

TEST_P(BusyFlag, SeesSpellingsAsTheDirectoryIsAtTheNodesTurn) {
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
    FakeSystem fresh;
    fresh.host.add_directory("/out");
    fresh.host.watches_directories = c.watches;
    fresh.host.add_file("/out/00FA001C.BSY", "2236\n");
    std::unique_ptr<RunFlagFile> fresh_run_file = run_file_on(fresh);
    {
      NodeBusyFlag earlier(fresh.platform, "/out/00fa001a", {}, fresh_run_file.get());
      ASSERT_EQ(earlier.raise(), FlagState::raised) << c.label;
    }
    fresh.host.add_file("/out/00FA001B.BSY", "2236\n");
    ASSERT_EQ(fresh.host.remove_file("/out/00FA001C.BSY"), FileResult::ok);
    fresh.host.watch_overflows = c.changes_lost;
    NodeBusyFlag raised_meanwhile(fresh.platform, "/out/00fa001b", {}, fresh_run_file.get());
    EXPECT_EQ(raised_meanwhile.raise(), FlagState::busy) << c.label;
    EXPECT_FALSE(fresh.host.contents(FLAG)) << c.label;
    NodeBusyFlag lowered_meanwhile(fresh.platform, "/out/00fa001c", {}, fresh_run_file.get());
    EXPECT_EQ(lowered_meanwhile.raise(), FlagState::raised) << c.label;
  }
}

TEST_P(BusyFlag, SeesAFlagRaisedBetweenAListingAndAWatchFromThen) {
  // The run listed the directory before it asked for a watch from then on:
  // a flag that another program raised in between is seen at the node's turn.
  EXPECT_TRUE(system.platform.look_up("/out/00fa001b.bsy", Freshness::listed).none());
  system.host.add_file("/out/00FA001B.BSY", "2236\n");
  DirectoryView::Hold held = system.platform.hold("/out", Platform::Watch::from_now);
  EXPECT_EQ(flag("/out/00fa001b")->raise(), FlagState::busy);
  EXPECT_FALSE(system.host.contents(FLAG));
}

TEST_P(BusyFlag, LowersOnlyTheFlagItRaised) {
  {
    auto flag = this->flag("/out/00fa001b");
    ASSERT_EQ(flag->raise(), FlagState::raised);
    // A mailer took the flag for a stale one and raised its own meanwhile.
    ASSERT_EQ(system.host.remove_file(FLAG), FileResult::ok);
    system.host.add_file(FLAG, "2236\n");
  }
  EXPECT_EQ(system.host.contents(FLAG), "2236\n");
}

TEST_P(BusyFlag, RefreshesItsTimeWhileRaised) {
  auto flag = this->flag("/out/00fa001b");
  ASSERT_EQ(flag->raise(), FlagState::raised);
  auto touches = [&] {
    return std::count_if(system.host.changes.begin(), system.host.changes.end(),
                         [](const std::string& change) { return change.starts_with("touch "); });
  };
  system.host.clock += FLAG_REFRESH - 1;
  flag->refresh();
  EXPECT_EQ(touches(), 0);
  system.host.clock += 1;
  flag->refresh();
  EXPECT_EQ(touches(), 1);
  flag->refresh();
  EXPECT_EQ(touches(), 1);
  // The next node's flag appears with a time no older than that.
  flag.reset();
  system.host.clock += FLAG_REFRESH;
  ASSERT_EQ(this->flag("/out/00fa001c")->raise(), FlagState::raised);
  EXPECT_EQ(touches(), GetParam() ? 2 : 1);
}

TEST_P(BusyFlag, TellsAMissingDirectoryFromAFlagThatCannotBeMade) {
  EXPECT_EQ(flag("/out.015/012300af")->raise(), FlagState::no_directory);
  system.host.fail(FakeHost::Op::create, "/out/", FileResult::other_error);
  system.host.fail(FakeHost::Op::link, "/out/", FileResult::other_error);
  EXPECT_EQ(flag("/out/00fa001b")->raise(), FlagState::failed);
}

TEST_P(BusyFlag, IsAFileOfItsOwnWhereNoLinkCanBeMade) {
  // Another file system, or one without hard links.
  for (FileResult refusal : {FileResult::cross_device, FileResult::unsupported}) {
    system.host.clear_faults();
    system.host.fail(FakeHost::Op::link, "/out/", refusal);
    {
      auto flag = this->flag("/out/00fa001b");
      ASSERT_EQ(flag->raise(), FlagState::raised);
      EXPECT_EQ(system.host.contents(FLAG), "4242 vantrope\nboot-0\n");
    }
    EXPECT_FALSE(system.host.contents(FLAG));
  }
  run_file.reset();
  EXPECT_EQ(system.host.tree(), std::vector<std::string>({"/out/", "/work/"}));
}

}  // namespace
}  // namespace vantrope
