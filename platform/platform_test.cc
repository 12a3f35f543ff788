/*
 * Checks two promises of Platform against fake hosts: a switch of rights that failed is tried
 * again when the same rights are asked for, and a directory that files were renamed out of is
 * synced only after the directories that took them. The first test makes the host refuse a switch
 * on demand; the second reads the order of syncs from the host's record of changes.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake_host.h"

namespace vantrope {
namespace {

// A host whose next switches of rights fail.
class SwitchFailingHost : public FakeHost {
 public:
  // Each refused switch takes one off; at 0 the calls go through to FakeHost.
  int failures = 0;
  FileResult act_as(const Identity& identity) override {
    if (failures > 0) {
      --failures;
      return FileResult::other_error;
    }
    return FakeHost::act_as(identity);
  }
};

TEST(Platform, TriesAFailedSwitchOfRightsAgainWhenTheSameRightsAreAskedFor) {
  constexpr std::uint32_t USER = 1000;
  SwitchFailingHost host;
  Platform platform(host);
  host.users[USER] = {USER, USER, {}};
  host.add_file("/d/f", "x");
  FileInfo info;
  host.failures = 1;
  ActingAs failed(platform, USER, USER);
  EXPECT_EQ(platform.info("/d/f", &info), FileResult::other_error);
  {
    // `failed` is still alive and names the same user and group, so a Platform that took those
    // rights as already in force would skip the switch here.
    ActingAs again(platform, USER, USER);
    EXPECT_EQ(platform.info("/d/f", &info), FileResult::ok);
  }
}

TEST(Platform, SyncsADirectoryAfterTheDirectoriesThatFilesWereRenamedIntoFromIt) {
  // The fake volume does not put renames on disk whole: the order of syncs
  // is the platform's to keep, for each directory renamed out of.
  FakeSystem system;
  // /a loses files to two directories and /b to one, so syncing /b must leave /c and /e alone.
  for (const char* file : {"/a/1", "/b/2", "/a/3"}) system.host.add_file(file, "x");
  for (const char* directory : {"/c", "/d", "/e"}) system.host.add_directory(directory);
  ASSERT_EQ(system.platform.rename("/a/1", "/c/1", false), FileResult::ok);
  ASSERT_EQ(system.platform.rename("/b/2", "/d/2", false), FileResult::ok);
  ASSERT_EQ(system.platform.rename("/a/3", "/e/3", false), FileResult::ok);
  system.host.changes.clear();
  ASSERT_EQ(system.platform.sync_directory("/b"), FileResult::ok);
  EXPECT_EQ(system.host.changes, (std::vector<std::string>{"sync_directory /d", "sync_directory /b"}));
  system.host.changes.clear();
  ASSERT_EQ(system.platform.sync_directory("/a"), FileResult::ok);
  EXPECT_EQ(system.host.changes,
            (std::vector<std::string>{"sync_directory /c", "sync_directory /e", "sync_directory /a"}));
}

}  // namespace
}  // namespace vantrope
