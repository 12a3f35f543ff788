// The fake host's power-cut model: what the disk holds after a crash.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/fake_host.h"

namespace vantrope {
namespace {

// What stands on disk after a crash, of what a test made through the host.
class FakePowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    host.add_file("/a/old", "old bytes");
    host.add_file("/b/kept", "kept bytes");
  }

  // Creates a file and writes `text` into it, syncing its data when asked.
  void make(const std::string& path, const std::string& text, bool sync_data) {
    std::unique_ptr<HostFile> file;
    ASSERT_EQ(host.open_file(path, OpenMode::create_new, 0644, &file), FileResult::ok);
    ASSERT_EQ(file->write(text.data(), text.size()), FileResult::ok);
    if (sync_data) {
      ASSERT_EQ(file->sync(), FileResult::ok);
    }
    ASSERT_EQ(file->close(), FileResult::ok);
  }
  // A failed ASSERT in these helpers ends the helper, not the test, which goes on with its next
  // line.
  void sync(const std::string& directory) { ASSERT_EQ(host.sync_directory(directory), FileResult::ok); }
  // Without sync_data the emptying is only noted as pending, and the old bytes stay on disk.
  void empty(const std::string& path, bool sync_data) {
    std::unique_ptr<HostFile> file;
    ASSERT_EQ(host.open_file(path, OpenMode::write_no_follow, 0, &file), FileResult::ok);
    ASSERT_EQ(file->truncate(), FileResult::ok);
    if (sync_data) {
      ASSERT_EQ(file->sync(), FileResult::ok);
    }
  }
  std::string at(const std::string& path) { return host.contents(path).value_or("<none>"); }

  FakeHost host;
};

// Data and name reach the disk by separate syncs. With the data alone, no entry in /a leads to the
// bytes; with the name alone, the entry leads to a file that holds nothing.
TEST_F(FakePowerCut, KeepsANewFileOnlyWithItsDataAndItsName) {
  struct Case {
    const char* label;
    bool sync_data;
    bool sync_name;
    const char* after;
  };
  for (const Case& c : std::vector<Case>{{"neither synced", false, false, "<none>"},
                                         {"only its data synced", true, false, "<none>"},
                                         {"only its name synced", false, true, ""},
                                         {"both synced", true, true, "new bytes"}}) {
    // One host goes through all four crashes, so each case makes a file under a name of its own.
    make("/a/" + std::string(c.label), "new bytes", c.sync_data);
    if (c.sync_name) sync("/a");
    host.crash();
    EXPECT_EQ(at("/a/" + std::string(c.label)), c.after) << c.label;
    EXPECT_EQ(at("/a/old"), "old bytes") << c.label;
  }
}

// The rename takes the file's name out of /a and puts it over /b/kept, and each half is on disk
// only with its own directory. With /b alone synced, both names lead to the one file; with /a
// alone synced, no name leads to it and its bytes are lost, while the replaced file is back.
TEST_F(FakePowerCut, UndoesARenameOnEachSideWhoseDirectoryWasNotSynced) {
  struct Case {
    const char* label;
    std::vector<std::string> synced;
    const char* at_source;
    const char* at_target;
  };
  for (const Case& c : std::vector<Case>{{"no directory synced", {}, "old bytes", "kept bytes"},
                                         {"only the target synced", {"/b"}, "old bytes", "old bytes"},
                                         {"only the source synced", {"/a"}, "<none>", "kept bytes"},
                                         {"both synced", {"/a", "/b"}, "<none>", "old bytes"}}) {
    FakeHost fresh;
    fresh.add_file("/a/old", "old bytes");
    fresh.add_file("/b/kept", "kept bytes");
    FileInfo before;
    ASSERT_EQ(fresh.stat("/a/old", &before), FileResult::ok);
    ASSERT_EQ(fresh.rename("/a/old", "/b/kept", true), FileResult::ok);
    for (const std::string& directory : c.synced) ASSERT_EQ(fresh.sync_directory(directory), FileResult::ok);
    fresh.crash();
    EXPECT_EQ(fresh.contents("/a/old").value_or("<none>"), c.at_source) << c.label;
    EXPECT_EQ(fresh.contents("/b/kept").value_or("<none>"), c.at_target) << c.label;
    FileInfo after;
    // Where the old name is back it must lead to the same file as before, not to a copy with equal
    // bytes.
    if (fresh.stat("/a/old", &after) == FileResult::ok) {
      EXPECT_TRUE(after.same_file(before)) << c.label;
    }
  }
}

// Without a journal, a sync of a file new in its directory writes that
// directory's entries: a rename out of it since goes on disk with it,
// without the entry in the directory the file went to. A file that stands
// on disk already, or one on a file system that journals renames, writes
// nothing but its data.
TEST_F(FakePowerCut, ASyncOfANewFileCanWriteItsDirectoryWithoutTheOtherSideOfARename) {
  struct Case {
    const char* label;
    bool writes_directory;
    const char* synced;
    // Holds file systems, not directories: "/" covers /a here, and it outweighs writes_directory.
    std::set<std::string> journals_renames;
    const char* at_source;
    const char* at_new;
  };
  for (const Case& c : std::vector<Case>{{"not modelled", false, "/a/new", {}, "old bytes", "<none>"},
                                         {"a new file", true, "/a/new", {}, "<none>", "new bytes"},
                                         {"a file on disk already", true, "/a/there", {}, "old bytes", "<none>"},
                                         {"a journal", true, "/a/new", {"/"}, "old bytes", "<none>"}}) {
    FakeHost fresh;
    fresh.journals_renames = c.journals_renames;
    fresh.new_file_syncs_write_directory = c.writes_directory;
    fresh.add_file("/a/old", "old bytes");
    fresh.add_file("/a/there", "there");
    fresh.add_directory("/b");
    ASSERT_EQ(fresh.rename("/a/old", "/b/moved", false), FileResult::ok);
    std::unique_ptr<HostFile> file;
    ASSERT_EQ(fresh.open_file("/a/new", OpenMode::create_new, 0644, &file), FileResult::ok);
    ASSERT_EQ(file->write("new bytes", 9), FileResult::ok);
    ASSERT_EQ(file->close(), FileResult::ok);
    // /a/new was closed unsynced; opening by the row's name decides which file is synced. For
    // /a/there, a name on disk already leads to it, so the entries of /a are not written, and both
    // the removal of /a/old and the making of /a/new are forgotten.
    ASSERT_EQ(fresh.open_file(c.synced, OpenMode::write_no_follow, 0, &file), FileResult::ok);
    ASSERT_EQ(file->sync(), FileResult::ok);
    fresh.crash();
    EXPECT_EQ(fresh.contents("/a/old").value_or("<none>"), c.at_source) << c.label;
    EXPECT_EQ(fresh.contents("/b/moved").value_or("<none>"), "<none>") << c.label;
    EXPECT_EQ(fresh.contents("/a/new").value_or("<none>"), c.at_new) << c.label;
  }
}

// Only the sync of /b separates the two removals: on disk, /a still has its entry for the file,
// whose synced bytes were kept.
TEST_F(FakePowerCut, BringsARemovedFileBackUntilItsDirectoryIsSynced) {
  ASSERT_EQ(host.remove_file("/a/old"), FileResult::ok);
  ASSERT_EQ(host.remove_file("/b/kept"), FileResult::ok);
  sync("/b");
  host.crash();
  EXPECT_EQ(at("/a/old"), "old bytes");
  EXPECT_EQ(at("/b/kept"), "<none>");
}

// The commit writes entries and pending emptyings for the file system of /. So /a/new gets its
// name but no bytes, and /b/kept loses the bytes it had on disk.
TEST_F(FakePowerCut, AJournalCommitPutsNamesAndEmptyingsOnDiskButNoData) {
  make("/a/new", "new bytes", false);
  empty("/b/kept", false);
  host.add_mount("/m");
  host.add_file("/m/other", "other bytes");
  // Its data is synced, so only the missing name in /m can account for its absence after the
  // crash.
  make("/m/fresh", "fresh", true);
  host.commit("/");
  host.crash();
  EXPECT_EQ(at("/a/new"), "");
  EXPECT_EQ(at("/b/kept"), "");
  EXPECT_EQ(at("/m/fresh"), "<none>") << "another file system is not committed";
}

TEST_F(FakePowerCut, ForgetsAnEmptyingThatWasNotSynced) {
  empty("/a/old", false);
  empty("/b/kept", true);
  host.crash();
  EXPECT_EQ(at("/a/old"), "old bytes");
  EXPECT_EQ(at("/b/kept"), "");
}

TEST_F(FakePowerCut, StopsEveryChangeAfterTheChosenOneAndStartsAFreshMachine) {
  // The power goes off once `changes` holds one entry: opening and locking add none, so the first
  // removal succeeds and brings the count to 1, and the changes tried after it fail without being
  // noted.
  host.power_cut_after = 1;
  host.other_processes.insert(77);
  host.lock_elsewhere("/b/kept");
  std::unique_ptr<HostFile> held;
  ASSERT_EQ(host.open_file("/a/old", OpenMode::read, 0, &held), FileResult::ok);
  ASSERT_EQ(held->lock_shared(), FileResult::ok);
  ASSERT_EQ(host.remove_file("/a/old"), FileResult::ok);
  EXPECT_EQ(host.remove_file("/b/kept"), FileResult::other_error);
  EXPECT_EQ(host.sync_directory("/a"), FileResult::other_error);
  EXPECT_EQ(host.changes, std::vector<std::string>{"remove /a/old"});
  long before = host.pid;
  host.crash();
  // `held` still exists here: the crash itself ends every opening, and a later use of the handle
  // must fail.
  EXPECT_EQ(host.open_files(), 0);
  EXPECT_NE(host.pid, before);
  EXPECT_FALSE(host.process_running(before));
  EXPECT_FALSE(host.process_running(77));
  char byte;
  std::size_t got = 0;
  EXPECT_EQ(held->read(&byte, 1, &got), FileResult::other_error) << "a file opened before the crash is gone";
  held.reset();
  std::unique_ptr<HostFile> again;
  ASSERT_EQ(host.open_file("/b/kept", OpenMode::read, 0, &again), FileResult::ok);
  EXPECT_EQ(again->lock_shared(), FileResult::ok) << "locks vanish with the processes";
  // /a/old is there to remove again because its first removal never reached the disk: the sync of
  // /a failed.
  EXPECT_EQ(host.remove_file("/a/old"), FileResult::ok) << "the power is back";
}

}  // namespace
}  // namespace vantrope
