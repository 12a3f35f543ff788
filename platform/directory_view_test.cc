#include "platform/directory_view.h"

#include <gtest/gtest.h>

#include "platform/fake_host.h"

namespace vantrope {
namespace {

// A rename found to cross file systems is known as such for the directories
// it went between, however either is named later: in other letter case,
// through a link, with "./" or a trailing separator.
TEST(DirectoryView, KnowsARenameAcrossFileSystemsUnderEverySpelling) {
  struct Case {
    const char* tried;   // where the first rename went
    const char* asked;   // where a later one would go
    const char* source;  // the later one's file
    bool across;
  } cases[] = {
      {"E:\\IN1\\A.ZIP", "E:\\IN1\\B.ZIP", "/fido/files/b.zip", true},
      {"E:\\IN1\\A.ZIP", "E:\\in1\\B.ZIP", "/fido/files/b.zip", true},
      {"E:\\in1\\A.ZIP", "E:\\In1\\B.ZIP", "/fido/files/b.zip", true},
      {"E:\\shared\\A.ZIP", "E:\\in1\\B.ZIP", "/fido/files/b.zip", true},
      {"E:\\in1\\A.ZIP", "E:\\SHARED\\B.ZIP", "/fido/files/b.zip", true},
      {"E:\\.\\in1\\A.ZIP", "E:\\IN1\\B.ZIP", "/fido/files/b.zip", true},
      {"E:\\IN1\\A.ZIP", "E:\\in1\\B.ZIP", "/fido/Files/b.zip", true},
      {"E:\\IN1\\A.ZIP", "E:\\in1\\B.ZIP", "/fido/linked/b.zip", true},
      // Another directory on the files' file system is not known to cross.
      {"E:\\IN1\\A.ZIP", "E:\\in1\\B.ZIP", "/fido/out/b.zip", false},
      {"E:\\IN1\\A.ZIP", "E:\\in2\\B.ZIP", "/fido/files/b.zip", false},
  };
  for (const Case& c : cases) {
    FakeSystem system;
    FakeHost& host = system.host;
    host.set_environment("VANTROPE_DRIVE_E", "/fido");
    host.add_directory("/fido/in1");
    host.add_directory("/fido/in2");
    host.add_mount("/fido/in1");
    host.add_mount("/fido/in2");
    host.add_symlink("/fido/shared", "/fido/in1");
    host.add_symlink("/fido/Files", "/fido/files");
    host.add_symlink("/fido/linked", "/fido/files");
    host.add_file("/fido/files/a.zip", "a");
    host.add_file("/fido/files/b.zip", "b");
    host.add_file("/fido/out/b.zip", "b");
    std::string label = std::string(c.tried) + " then " + c.asked + " from " + c.source;
    EXPECT_EQ(system.platform.rename(HostPath("/fido/files/a.zip"), c.tried, false), FileResult::cross_device) << label;
    EXPECT_EQ(system.platform.renames_across(c.source, c.asked), c.across) << label;
  }
}

// What a directory was found to be is told until it is forgotten, however
// often it was asked for just before, and only for the spelling it was
// found by.
TEST(DirectoryView, TellsWhatADirectoryWasFoundToBeUntilItIsForgotten) {
  FakeHost host;
  DirectoryView view(host);
  using Spelling = DirectoryView::Spelling;
  view.remember(Spelling::system, "/out", "/out");
  view.remember(Spelling::system, "/in", "/In");
  for (int asked = 0; asked < 2; ++asked) {
    ASSERT_NE(view.found(Spelling::system, "/in"), nullptr);
    EXPECT_EQ(*view.found(Spelling::system, "/in"), "/In");
  }
  EXPECT_EQ(view.found(Spelling::host, "/in"), nullptr);
  EXPECT_EQ(view.found(Spelling::system, "/IN"), nullptr);
  view.forget("/in");
  EXPECT_EQ(view.found(Spelling::system, "/in"), nullptr);
  ASSERT_NE(view.found(Spelling::system, "/out"), nullptr);
  EXPECT_EQ(*view.found(Spelling::system, "/out"), "/out");
  view.remember(Spelling::system, "/in", "/IN");
  ASSERT_NE(view.found(Spelling::system, "/in"), nullptr);
  EXPECT_EQ(*view.found(Spelling::system, "/in"), "/IN");
}

// A name that another program adds to a directory the run has listed is
// seen by an answer that must be fresh, whether the directory is watched,
// cannot be watched, or its watch lost changes; an answer as listed is the
// run's listing. Each spelling of the name is counted.
TEST(DirectoryView, AnswersAsFreshAsAsked) {
  struct Case {
    const char* label;
    bool watches;
    bool overflows;
  } cases[] = {
      {"watched", true, false},
      {"not watchable", false, false},
      {"its watch lost changes", true, true},
  };
  for (const Case& c : cases) {
    FakeHost host;
    host.watches_directories = c.watches;
    host.add_file("/fido/Flags/other.bsy", "");
    DirectoryView view(host);
    std::size_t count = 0;
    std::string one;
    // The first look lists the directory (and watches it from then on).
    ASSERT_EQ(view.spellings("/fido/Flags", "node2.bsy", Freshness::now, &count, &one), FileResult::ok) << c.label;
    EXPECT_EQ(count, 0u) << c.label;
    host.watch_overflows = c.overflows;
    host.add_file("/fido/Flags/Node2.BSY", "");
    ASSERT_EQ(view.spellings("/fido/Flags", "node2.bsy", Freshness::listed, &count, &one), FileResult::ok) << c.label;
    EXPECT_EQ(count, 0u) << c.label << ": as listed";
    ASSERT_EQ(view.spellings("/fido/Flags", "node2.bsy", Freshness::now, &count, &one), FileResult::ok) << c.label;
    EXPECT_EQ(count, 1u) << c.label;
    EXPECT_EQ(one, "Node2.BSY") << c.label;
    host.add_file("/fido/Flags/node2.bsy", "");
    ASSERT_EQ(view.spellings("/fido/Flags", "NODE2.BSY", Freshness::now, &count, &one), FileResult::ok) << c.label;
    EXPECT_EQ(count, 2u) << c.label;
  }
}

// A listing is kept while its directory is held, and goes at the end of the
// last hold on it unless a watch keeps it true: a name that another program
// added meanwhile is then seen even as listed.
TEST(DirectoryView, KeepsAListingWhileItIsHeldOrWatched) {
  struct Case {
    const char* label;
    bool held_twice;
    bool watched;
    std::size_t seen;
  } cases[] = {
      {"held once", false, false, 1},
      {"held twice, one hold ended", true, false, 0},
      {"watched", false, true, 0},
  };
  for (const Case& c : cases) {
    FakeHost host;
    host.watches_directories = c.watched;
    host.add_directory("/fido/in1");
    DirectoryView view(host);
    DirectoryView::Hold second;
    std::size_t count = 0;
    std::string one;
    {
      DirectoryView::Hold held = view.hold("/fido/in1", "E:\\in1", true);
      if (c.held_twice) second = view.hold("/fido/in1", "E:\\in1", false);
      ASSERT_EQ(view.spellings("/fido/in1", "news.zip", Freshness::listed, &count, &one), FileResult::ok) << c.label;
      EXPECT_EQ(count, 0u) << c.label;
      host.add_file("/fido/in1/NEWS.ZIP", "");
    }
    ASSERT_EQ(view.spellings("/fido/in1", "news.zip", Freshness::listed, &count, &one), FileResult::ok) << c.label;
    EXPECT_EQ(count, c.seen) << c.label;
  }
}

// A directory pinned for a turn under a second spelling that leads to it (a
// bind mount, letter case on a volume that folds it and keeps one inode
// number) is worked in under the spelling met first, with one listing; but
// only while that spelling leads to it without a link.
TEST(DirectoryView, WorksInADirectoryUnderTheSpellingMetFirst) {
  struct Case {
    const char* first;   // the directory's spelling at the first turn
    const char* second;  // and at the second
    const char* listed;  // what the second turn lists, where anything
  } cases[] = {
      {"/fido/in1", "/fido/shared", ""},
      {"/fido/shared", "/fido/in1", "/fido/in1"},
  };
  for (const Case& c : cases) {
    FakeSystem system;
    FakeHost& host = system.host;
    host.add_file("/fido/in1/a.pkt", "a");
    host.add_symlink("/fido/shared", "/fido/in1");
    FileInfo info;
    ASSERT_EQ(host.stat("/fido/in1", &info), FileResult::ok) << c.first;
    ASSERT_EQ(system.platform.pin_directory("/dest", c.first, info), FileResult::ok);
    EXPECT_TRUE(system.platform.look_up("/dest/a.pkt", Freshness::listed).some()) << c.first;
    std::string listed;
    host.before = [&](FakeHost::Op op, const std::string& path) {
      if (op == FakeHost::Op::list) listed += path;
    };
    ASSERT_EQ(system.platform.pin_directory("/dest", c.second, info), FileResult::ok);
    EXPECT_TRUE(system.platform.look_up("/dest/a.pkt", Freshness::listed).some()) << c.first;
    EXPECT_EQ(listed, c.listed) << c.first;
  }
}

}  // namespace
}  // namespace vantrope
