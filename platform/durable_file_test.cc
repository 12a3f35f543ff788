/*
 * Takes a TemporaryFile on an in-memory host from create() through write and sync() to each way it
 * can end, then compares the host's whole tree, so that a temporary left behind shows as well as
 * wrong contents. A second test takes every name create() tries. There the point is that a failed
 * create() keeps no path for roll_back() to remove.
 */
#include "platform/durable_file.h"

#include <gtest/gtest.h>

#include "platform/fake_host.h"

namespace vantrope {
namespace {

TEST(TemporaryFile, GoesThroughItsCallingSequenceAndLeavesOnlyWhatWasCommitted) {
  enum class End { committed, rolled_back, destroyed };
  struct Case {
    const char* label;
    bool name_taken;
    Existing existing;
    End end;
    // Checked only where `end` is committed; the other rows' ok is never read.
    FileResult committed;
    std::optional<std::string> under_final_name;
  } cases[] = {
      {"free name", false, Existing::stays, End::committed, FileResult::ok, "new"},
      {"taken name kept", true, Existing::stays, End::committed, FileResult::exists, "old"},
      {"taken name replaced", true, Existing::replaced, End::committed, FileResult::ok, "new"},
      {"rolled back", true, Existing::replaced, End::rolled_back, FileResult::ok, "old"},
      {"destroyed", false, Existing::stays, End::destroyed, FileResult::ok, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeSystem system;
    system.host.add_directory("/d");
    if (c.name_taken) system.host.add_file("/d/final", "old");
    {
      // The block ends the temporary's life before the tree is compared: after a refused commit,
      // too, it is the destructor that removes it.
      TemporaryFile temporary(system.platform);
      ASSERT_EQ(temporary.create("/d", 0600), FileResult::ok) << c.label;
      ASSERT_EQ(temporary.file().write("new", 3), FileResult::ok) << c.label;
      ASSERT_EQ(temporary.sync(), FileResult::ok) << c.label;
      if (c.end == End::committed) {
        EXPECT_EQ(temporary.commit("/d/final", c.existing), c.committed) << c.label;
      } else if (c.end == End::rolled_back) {
        temporary.roll_back();
      }
    }
    EXPECT_EQ(system.host.contents("/d/final"), c.under_final_name) << c.label;
    std::vector<std::string> expected = {"/d/"};
    if (c.under_final_name) expected.push_back("/d/final");
    expected.push_back("/work/");
    EXPECT_EQ(system.host.tree(), expected) << c.label;
  }
}

TEST(TemporaryFile, ThatFoundNoFreeNameRemovesNoFileOnRollBack) {
  FakeSystem system;
  system.host.add_directory("/d");
  // The fake host's random numbers count up from 1: every name tried is taken.
  std::vector<std::string> standing;
  // Sixteen is NAME_TRIES of durable_file.cc: with more tries there, the name for 17 would be free
  // and create() would succeed.
  for (std::uint64_t random = 1; random <= 16; ++random) {
    standing.push_back("/d/" + temporary_name(system.host.pid, random));
    system.host.add_file(standing.back(), "another temporary file of this run");
  }
  TemporaryFile temporary(system.platform);
  EXPECT_EQ(temporary.create("/d", 0600), FileResult::exists);
  temporary.roll_back();
  for (const std::string& path : standing) EXPECT_TRUE(system.host.contents(path)) << path;
}

}  // namespace
}  // namespace vantrope
