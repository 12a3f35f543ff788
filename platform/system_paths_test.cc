/*
 * Checks how paths with drive letters, backslashes and any letter case reach files on a host that
 * tells letter case apart. Most tests fill a fake host with files, send system paths through the
 * platform and compare the result, the open file or the standing that comes back. The platform
 * learns a directory's names by listing it, so several tests ask the same questions again in later
 * rounds, where what the first round learnt is in play. One test drives DirectoryListings
 * directly, and the last two cover the plain functions that split a path at its last separator.
 */
#include "platform/system_paths.h"

#include <array>

#include <gtest/gtest.h>

#include "platform/fake_host.h"

namespace vantrope {
namespace {

// Each test gets a fixture of its own, so files added and failures set up in one test do not reach
// the next.
class SystemPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // D and E are the mapped drives; Q and X stay without a directory and serve below as unmapped
    // ones.
    host().set_environment("VANTROPE_DRIVE_D", "/srv/d");
    // Ends in a slash where D's directory does not, so both forms are covered: "D:files\news.zip"
    // has to gain a slash, while "e:\in\A.PKT" must not get a second one.
    host().set_environment("VANTROPE_DRIVE_E", "/srv/e/");
    host().add_file("/srv/d/files/news.zip", "news");
    host().add_file("/srv/d/Mixed/Case/File.TXT", "x");
    // Neither spelling is the "file" that the tests ask for, so the lookup has two candidates and
    // no exact match. In "exact" below, one of the two spellings is the one asked for, and it
    // wins.
    host().add_file("/srv/d/twice/FILE", "upper");
    host().add_file("/srv/d/twice/File", "mixed");
    host().add_file("/srv/d/exact/name", "exact");
    host().add_file("/srv/d/exact/NAME", "other");
    host().add_file("/srv/e/in/a.pkt", "a");
    // Found through the relative path "vantrope.cfg", so it stands in the fake host's working
    // directory.
    host().add_file("/work/VANTROPE.CFG", "cfg");
  }
  // The same host that system.platform works on: what a test adds here is there for the platform
  // to find.
  FakeHost& host() { return system.host; }
  FakeSystem system;
};

TEST_F(SystemPaths, TranslatesDrivesSeparatorsAndLetterCase) {
  struct Case {
    std::string system_path;
    std::string host_path;
  } cases[] = {
      {"D:\\files\\news.zip", "/srv/d/files/news.zip"},
      {"d:\\FILES\\NEWS.ZIP", "/srv/d/files/news.zip"},
      {"D:files\\news.zip", "/srv/d/files/news.zip"},
      {"   D:\\files\\news.zip", "/srv/d/files/news.zip"},
      {"e:\\in\\A.PKT", "/srv/e/in/a.pkt"},
      {"E:", "/srv/e/"},
      {"d:\\mixed\\case\\file.txt", "/srv/d/Mixed/Case/File.TXT"},
      {"/SRV/D/MIXED/case/FILE.txt", "/srv/d/Mixed/Case/File.TXT"},
      {"d:\\twice\\file", "/srv/d/twice/file"},  // several matches: ambiguous, names no file
      {"d:\\exact\\name", "/srv/d/exact/name"},  // an exact match wins
      {"d:\\files\\New.Pkt", "/srv/d/files/New.Pkt"},  // a new name keeps its letters
      {"d:\\NOWHERE\\deeper\\x", "/srv/d/NOWHERE/deeper/x"},
      {"d:\\files\\\\news.zip", "/srv/d/files//news.zip"},
      {"d:\\files\\", "/srv/d/files/"},
      {"vantrope.cfg", "VANTROPE.CFG"},
      {"/srv/d/files/news.zip", "/srv/d/files/news.zip"},
  };
  for (const Case& c : cases) {
    std::string host_path;
    // Stops the test at a failed translation, since there would be no path to compare.
    ASSERT_EQ(system.platform.host_path(c.system_path, &host_path), FileResult::ok) << c.system_path;
    EXPECT_EQ(host_path, c.host_path) << c.system_path;
  }
}

// The path with a NUL byte is built with its length, 19: 17 characters of an existing file's path,
// the NUL and an "x". Without the length the string would end at the NUL and name that file.
TEST_F(SystemPaths, OpensForReadingOnlyFilesItCanName) {
  struct Case {
    std::string system_path;
    FileResult result;
  } cases[] = {
      {"D:\\FILES\\NEWS.ZIP", FileResult::ok},
      {"D:\\files", FileResult::is_directory},  // directories are refused for reading
      {"D:\\files\\", FileResult::is_directory},
      {"D:\\files\\gone.zip", FileResult::not_found},
      {"D:\\gone\\x.zip", FileResult::not_found},
      {"Q:\\files\\news.zip", FileResult::other_error},  // a drive without mapping
      {std::string("D:\\files\\news.zip\0x", 19), FileResult::other_error},
      {"", FileResult::is_directory},  // the working directory
      {"   ", FileResult::not_found},
      {"d:\\twice\\file", FileResult::other_error},  // several letter cases: none is meant, one may be
  };
  for (const Case& c : cases) {
    std::unique_ptr<HostFile> file;
    EXPECT_EQ(system.platform.open_for_reading(c.system_path, &file), c.result) << c.system_path;
    // A file is handed over exactly when the result is ok; a refusal must leave the pointer empty.
    EXPECT_EQ(file != nullptr, c.result == FileResult::ok) << c.system_path;
  }
  // Each pointer went out of scope with its turn of the loop, so a count above zero would mean a
  // handle that outlived its owner or a refused open.
  EXPECT_EQ(host().open_files(), 0);
}

TEST_F(SystemPaths, CreatesOverAFileOfAnotherLetterCase) {
  std::unique_ptr<HostFile> file;
  EXPECT_EQ(system.platform.create_new("d:\\FILES\\NEWS.zip", 0644, &file), FileResult::exists);
  // The only name in the way is the source itself in other letters, and that is enough for the
  // rename to be refused.
  EXPECT_EQ(system.platform.rename("d:\\files\\news.zip", "d:\\files\\NEWS.ZIP", false), FileResult::exists);
  // The directory is found as "files" although written "FILES", while the new name keeps its own
  // letters, as the next check shows.
  EXPECT_EQ(system.platform.create_new("d:\\FILES\\Fresh.zip", 0644, &file), FileResult::ok);
  EXPECT_TRUE(host().contents("/srv/d/files/Fresh.zip"));
}

TEST_F(SystemPaths, ListsEachDirectoryOnceAndNotesItsOwnChanges) {
  auto opens = [&](const std::string& path) {
    std::unique_ptr<HostFile> file;
    return system.platform.open_for_reading(path, &file) == FileResult::ok;
  };
  std::vector<std::string> listed;
  // Records list operations only, so that the test can count how often each directory is read.
  host().before = [&](FakeHost::Op op, const std::string& path) {
    if (op == FakeHost::Op::list) listed.push_back(path);
  };
  // Six missing names in one directory: each needs the listing to rule out other spellings, yet
  // only the first may cause one.
  for (const char* flavour : {".hut", ".dut", ".out", ".hlo", ".dlo", ".flo"}) {
    EXPECT_FALSE(opens(std::string("d:\\files\\00fa001b") + flavour));
  }
  EXPECT_EQ(listed, std::vector<std::string>{"/srv/d/files"});

  std::unique_ptr<HostFile> file;
  ASSERT_EQ(system.platform.create_new("d:\\files\\Fresh.Pkt", 0644, &file), FileResult::ok);
  EXPECT_EQ(file->close(), FileResult::ok);
  // "FILES" does not exist as written, so "/srv/d" has to be listed to find "files". This is the
  // second listing expected at the end. The new file itself must be found without listing its
  // directory again.
  EXPECT_TRUE(opens("D:\\FILES\\FRESH.PKT"));
  ASSERT_EQ(system.platform.rename("d:\\files\\fresh.pkt", "d:\\files\\Moved.Pkt", false), FileResult::ok);
  EXPECT_FALSE(opens("d:\\files\\FRESH.PKT"));
  EXPECT_TRUE(opens("d:\\files\\moved.pkt"));
  ASSERT_EQ(system.platform.remove_file("D:\\FILES\\MOVED.PKT"), FileResult::ok);
  EXPECT_FALSE(opens("d:\\files\\moved.pkt"));
  // Creating, renaming and removing were noted in the listing already held; otherwise
  // "/srv/d/files" would appear here more than once.
  EXPECT_EQ(listed, (std::vector<std::string>{"/srv/d/files", "/srv/d"}));
}

// A forgotten directory is listed afresh at its next look, whichever of the
// directories looked at was looked at last.
TEST_F(SystemPaths, ListsAForgottenDirectoryAfresh) {
  const std::string forgotten = "/srv/d/files";
  const std::string other = "/srv/e/in";
  // The listings remember the last directory and the one before it apart from the main map. The
  // two rounds put the forgotten directory in each of these places, as a pointer left in either
  // would answer with old names.
  for (bool forgotten_last : {false, true}) {
    DirectoryListings listings;
    std::size_t count = 0;
    std::string one;
    // The name "x" matches nothing; the call is made only to have the directory listed.
    ASSERT_EQ(listings.count_spellings(host(), forgotten_last ? other : forgotten, "x", &count, &one), FileResult::ok);
    ASSERT_EQ(listings.count_spellings(host(), forgotten_last ? forgotten : other, "x", &count, &one), FileResult::ok);
    listings.forget(forgotten);
    // The host lives through both rounds, so each needs a new name. With the same one, the second
    // round's first listing would hold the file already and prove nothing about forgetting.
    const std::string late = forgotten_last ? "late1.zip" : "late2.zip";
    // Added straight to the host, so the listings are not told and only a new listing can show it.
    host().add_file(forgotten + "/" + late, "late");
    ASSERT_EQ(listings.count_spellings(host(), forgotten, late, &count, &one), FileResult::ok);
    EXPECT_EQ(count, 1u) << "forgotten last: " << forgotten_last;
    // Forgetting one directory must leave the other one's names in reach.
    ASSERT_EQ(listings.count_spellings(host(), other, "a.pkt", &count, &one), FileResult::ok);
    EXPECT_EQ(count, 1u) << "forgotten last: " << forgotten_last;
  }
}

TEST_F(SystemPaths, TellsANameTakenHoweverItsDirectoryIsWritten) {
  host().add_file("/srv/d/other/a.pkt", "other");
  host().add_file("/srv/e/Top.Pkt", "top");
  // The directory of this file is "/" itself, where cutting the path before its last slash would
  // leave an empty directory name.
  host().add_file("/Root.Out", "in /");
  struct Case {
    std::string system_path;
    bool taken;
  } cases[] = {
      {"D:\\files\\NEWS.ZIP", true},
      {"d:files\\news.zip", true},
      {"  D:\\files\\news.zip", true},
      {"/srv/d/files\\News.Zip", true},
      {"D:\\files\\a.pkt", false},
      {"D:\\other\\A.PKT", true},
      {"D:\\Other\\news.zip", false},
      {"E:\\in\\a.pkt", true},
      {"E:\\top.pkt", true},
      {"E:top.pkt", true},
      {"E:\\in\\top.pkt", false},
      {"D:\\top.pkt", false},
      {"D:\\twice\\file", true},
      {"D:\\nowhere\\a.pkt", false},
      {"\\root.out", true},  // in "/", not in the working directory
      {"\\vantrope.cfg", false},
  };
  // The second round answers from what the first one learnt of each directory.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      Platform::Standing standing = system.platform.look_up(c.system_path, Freshness::listed);
      // Here every name can be decided, so some() and none() are opposites. Two spellings, as in
      // "twice", count as taken, and a missing directory counts as holding nothing.
      EXPECT_EQ(standing.some(), c.taken) << c.system_path << ", round " << round;
      EXPECT_EQ(standing.none(), !c.taken) << c.system_path << ", round " << round;
    }
  }
}

// A name asked of its directory's listing where the listing cannot tell:
// one in a directory that cannot be listed is looked at as written, and one
// that names no host file is answered neither way.
TEST_F(SystemPaths, TellsWhatTheListingCannotTellByTheNameAsWritten) {
  // With the listing refused, "news.zip" can still be found as written, but "gone.zip" may exist
  // in other letters, so neither some() nor none() may hold for it.
  host().fail(FakeHost::Op::list, "/srv/d/files", FileResult::other_error);
  struct Case {
    std::string system_path;
    bool some;
    bool none;
  } cases[] = {
      {"D:\\files\\news.zip", true, false},
      {"D:\\files\\gone.zip", false, false},
      {"X:\\in\\a.pkt", false, false},  // a drive without a mapping
      {"   ", false, false},               // names nothing at all
      {"E:\\in\\a.pkt", true, false},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      Platform::Standing standing = system.platform.look_up(c.system_path, Freshness::listed);
      EXPECT_EQ(standing.some(), c.some) << c.system_path << ", round " << round;
      EXPECT_EQ(standing.none(), c.none) << c.system_path << ", round " << round;
    }
  }
}

TEST_F(SystemPaths, TellsWhetherANameWithAnyOfItsEndingsIsTakenAsEachLookUpWould) {
  // A long stem must get the same answer even where holds_any_listed has no room to build the name
  // and the endings are looked up one by one.
  const std::string long_stem(70, 'n');
  host().add_file("/srv/d/out/00fa0001.HUT", "packet");
  host().add_file("/srv/d/out/00FA0002.Flo", "flow");
  host().add_file("/srv/d/out/00fa0003.bsy", "flag");
  host().add_file("/srv/d/out/00fa0004.dlo", "another ending");
  host().add_file("/srv/d/out/" + long_stem + ".flo", "a long name");
  constexpr std::array<const char*, 3> endings = {".hut", ".flo", ".bsy"};
  struct Case {
    std::string stem;
    bool taken;
  } cases[] = {
      {"D:\\out\\00fa0001", true},
      {"d:\\OUT\\00fa0002", true},
      {"D:\\out\\00fa0003", true},
      {"D:\\out\\00fa0004", false},
      {"D:\\out\\00fa000", false},
      {"D:\\out\\00fa00011", false},
      {"D:\\nowhere\\00fa0001", false},
      {"Q:\\out\\00fa0001", true},  // a drive without mapping: the file may be there
      {"D:\\out\\" + long_stem, true},
  };
  // The first round finds each directory; later rounds answer from its listing.
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      bool looked_up = false;
      // Anything but a certain "none" counts as taken, so the unmapped drive Q gives true for each
      // ending.
      for (const char* ending : endings) looked_up |= !system.platform.look_up(c.stem + ending, Freshness::listed).none();
      EXPECT_EQ(looked_up, c.taken) << c.stem << ", round " << round;
      EXPECT_EQ(system.platform.may_be_listed(c.stem, endings), c.taken) << c.stem << ", round " << round;
    }
  }
  // A name the run takes away is gone from the listing that answers.
  ASSERT_EQ(system.platform.remove_file("D:\\out\\00fa0003.bsy"), FileResult::ok);
  // The stem had no file with another of the endings, so removing the ".bsy" one turns the answer
  // to false.
  EXPECT_FALSE(system.platform.may_be_listed("D:\\out\\00fa0003", endings));
}

// Both kinds of separator count alike and the rightmost wins: "/a\b/c\d/e" has them at 0, 2, 4, 6
// and 8, and the answer is 8.
TEST(LastSeparator, FindsTheLastSlashOrBackslash) {
  struct Case {
    std::string_view path;
    std::size_t separator;
  } cases[] = {
      {"", std::string_view::npos},         {"name", std::string_view::npos}, {"/", 0},
      {"\\", 0},                            {"a/b", 1},                       {"a\\b", 1},
      {"a/b\\c", 3},                        {"a\\b/c", 3},                    {"dir/", 3},
      {"dir\\", 3},                         {"/var/spool/out/00fa0001", 14}, {"E:\\Out.015\\012300af", 10},
      {"/a\\b/c\\d/e", 8},
  };
  for (const Case& c : cases) EXPECT_EQ(last_separator(c.path), c.separator) << c.path;
}

TEST(NameInPath, TakesTheTextAfterTheLastSeparator) {
  EXPECT_EQ(name_in_path("E:\\Fido\\Out\\00fa001b.hut"), "00fa001b.hut");
  EXPECT_EQ(name_in_path("/var/out/00fa001b.hut"), "00fa001b.hut");
  // The colon after a drive letter is no separator, so the drive stays part of the name.
  EXPECT_EQ(name_in_path("D:NEWS.ZIP"), "D:NEWS.ZIP");
  EXPECT_EQ(name_in_path("a/b\\c"), "c");
  EXPECT_EQ(name_in_path("dir\\"), "");
}

}  // namespace
}  // namespace vantrope
