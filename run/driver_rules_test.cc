// A run beside other programs and other users: flags that are not ours,
// files still being written, files known by what they are, and a root run
// that acts only with the rights of the users it serves. Every case runs the
// whole driver over a fake host and checks the exact console bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <set>

#include "outbound/busy_flag.h"
#include "outbound/copy.h"
#include "outbound/flow_lines.h"
#include "platform/fake_host.h"
#include "run/banner.h"
#include "run/driver.h"

namespace vantrope {
namespace {

const std::string FREE = "\n    2:250/27.0 is free...  ";
const std::string BUSY = "\n    2:250/27.0 is busy...  ";
const std::string FREE_2 = "\n    2:250/28.0 is free...  ";
const std::string BUSY_2 = "\n    2:250/28.0 is busy...  ";

std::string report(const std::string& text, const std::string& path, const std::string& reason = "") {
  return "\n    !Error:  " + text + "\n             tried: " + path + "\a" +
         (reason.empty() ? "" : "\n             reason: " + reason);
}

// The files a node may have, on one fake file system: E: is /fido.
struct Scene {
  Scene() {
    host().set_environment("VANTROPE_DRIVE_E", "/fido");
    host().add_directory("/fido/out");
    host().add_directory("/fido/in1");
    host().add_directory("/fido/in2");
    host().add_directory("/fido/tosser");
  }
  FakeHost& host() { return system.host; }
  // What the run wrote between the banner and the footer.
  std::string run(const std::string& config) {
    host().add_file("/work/vantrope.cfg", config);
    status = run_vantrope(system.platform, {"2", "E:\\OUT", "E:\\TOSSER"});
    std::string console = system.console().substr(shown);
    shown += console.size();
    std::string banner = banner_text();
    std::string footer = footer_text(0);
    EXPECT_EQ(console.substr(0, banner.size()), banner);
    if (console.size() < banner.size() + footer.size()) return console;
    EXPECT_EQ(console.substr(console.size() - footer.size()), footer);
    return console.substr(banner.size(), console.size() - banner.size() - footer.size());
  }
  // Nothing of ours is left behind: no temporary file, no flag.
  void expect_nothing_left() {
    for (const std::string& path : host().tree()) {
      EXPECT_EQ(path.find(".vantrope-"), std::string::npos) << path;
      EXPECT_EQ(path.find(".bsy"), std::string::npos) << path;
    }
    EXPECT_EQ(host().open_files(), 0);
  }
  // Runs `action` once, before the first operation of kind `op` on a path
  // holding `part`.
  void once_before(FakeHost::Op op, const std::string& part, std::function<void()> action) {
    auto done = std::make_shared<bool>(false);
    host().before = [=](FakeHost::Op seen, const std::string& path) {
      if (*done || seen != op || path.find(part) == std::string::npos) return;
      *done = true;
      action();
    };
  }

  FakeSystem system;
  int status = -1;
  std::size_t shown = 0;
};

// Busy flags: looked at afresh at each node's turn, in any letter case, and
// a configured flag that exists is busy whether or not it can be read.
TEST(Rules, SeesEveryFlagThatStandsAtTheNodesTurn) {
  struct Case {
    const char* label;
    std::string config;
    std::function<void(Scene&)> setup;
    std::string console;
  } cases[] = {
      {"a configured flag in capitals, raised while the run was busy with an earlier node",
       "2:250/27.0 e:\\in1 e:\\flags\\node1.bsy\n2:250/28.0 e:\\in2 e:\\flags\\node2.bsy\n",
       [](Scene& t) {
         t.host().add_directory("/fido/flags");
         t.once_before(FakeHost::Op::link, "/fido/in1/",
                       [&t] { t.host().add_file("/fido/flags/Node2.BSY", ""); });
       },
       FREE + "" + BUSY_2},
      {"an outbound flag in capitals, raised while the run was busy with an earlier node",
       "2:250/27.0 e:\\in1\n2:250/28.0 e:\\in2\n",
       [](Scene& t) {
         t.once_before(FakeHost::Op::link, "/fido/in1/",
                       [&t] { t.host().add_file("/fido/out/00FA001C.BSY", "2236\n"); });
       },
       FREE + BUSY_2},
      {"a configured flag that cannot be read", "2:250/27.0 e:\\in1 e:\\flags\\27.bsy\n",
       [](Scene& t) {
         t.host().add_file("/fido/flags/27.bsy", "");
         t.host().fail(FakeHost::Op::open_read, "/fido/flags/27.bsy", FileResult::other_error);
       },
       BUSY},
      {"a configured flag that is the node's own outbound flag, left by a killed run",
       "2:250/27.0 e:\\in1 e:\\out\\00fa001b.bsy\n",
       [](Scene& t) { t.host().add_file("/fido/out/00fa001b.bsy", busy_flag_text(777)); }, FREE},
      {"the same in other letter case, on a volume that folds letter case itself",
       "2:250/27.0 e:\\in1 E:\\OUT\\00FA001B.BSY\n",
       [](Scene& t) {
         t.host().folds_letter_case = true;
         t.host().hard_links = false;
         t.host().add_file("/fido/out/00fa001b.bsy", busy_flag_text(777));
       },
       FREE},
  };
  for (const Case& c : cases) {
    Scene t;
    t.host().add_file("/fido/out/00fa001b.hut", "27's");
    t.host().add_file("/fido/out/00fa001c.hut", "28's");
    c.setup(t);
    EXPECT_EQ(t.run(c.config), c.console) << c.label;
    bool node_1_busy = c.console.starts_with(BUSY);
    bool node_2_left = c.console.find(BUSY_2) != std::string::npos || c.config.find("28.0") == std::string::npos;
    EXPECT_EQ(t.host().contents("/fido/out/00fa001b.hut").has_value(), node_1_busy) << c.label;
    EXPECT_EQ(t.host().contents("/fido/out/00fa001c.hut").has_value(), node_2_left) << c.label;
  }
}

TEST(Rules, StopsANodeWhoseFlagCannotBeMade) {
  Scene t;
  t.host().add_file("/fido/out/00fa001b.hut", "hold");
  t.host().fail(FakeHost::Op::create, "/fido/out/", FileResult::other_error);
  EXPECT_EQ(t.run("2:250/27.0 e:\\in1\n"), FREE + report("Can't create busyflag.", "E:\\OUT\\00fa001b.bsy", "Permission denied"));
  EXPECT_EQ(t.host().contents("/fido/out/00fa001b.hut"), "hold");
  EXPECT_EQ(t.host().tree(), (std::vector<std::string>{"/fido/", "/fido/in1/", "/fido/in2/", "/fido/out/",
                                                     "/fido/out/00fa001b.hut", "/fido/tosser/", "/work/",
                                                     "/work/vantrope.cfg"}));
}

// A file waiting under a "#" or "^" file's name is replaced only by its own
// bytes: a packer reuses a bundle name as soon as the last one has left.
TEST(Rules, NeverReplacesAWaitingBundleWithOtherBytes) {
  for (bool across : {false, true}) {
    Scene t;
    if (across) t.host().add_mount("/fido/in1");
    t.host().add_file("/fido/in1/0000ffe6.th0", "first round");
    t.host().add_file("/fido/in1/0000FFE7.TH0", "same");
    // Nothing of it is copied: no glyph turns.
    t.host().add_file("/fido/files/0000ffe6.th0", std::string(PROGRESS_STEP, '2'));
    t.host().add_file("/fido/files/0000ffe7.th0", "same");
    t.host().add_file("/fido/out/00fa001b.flo", "^E:\\FILES\\0000ffe6.th0\n#E:\\FILES\\0000ffe7.th0\n");
    EXPECT_EQ(t.run("2:250/27.0 e:\\in1\n"), FREE + report("Destinationfile exists.", "e:\\in1\\0000ffe6.th0"));
    EXPECT_EQ(t.host().contents("/fido/in1/0000ffe6.th0"), "first round");
    EXPECT_EQ(t.host().contents("/fido/files/0000ffe6.th0"), std::string(PROGRESS_STEP, '2'));
    EXPECT_EQ(t.host().contents("/fido/out/00fa001b.flo"), "^E:\\FILES\\0000ffe6.th0\n");
    // The same bytes waiting: the copy is there already, the line is done.
    EXPECT_EQ(t.host().contents("/fido/files/0000ffe7.th0"), "");
    EXPECT_EQ(t.host().contents("/fido/in1/0000FFE7.TH0"), "same");
    t.expect_nothing_left();
  }
}

// A writer that locks the file it writes keeps it: a packet, a listed file
// or a flow file in use is not touched, and a flow file loses no line that a
// writer appends meanwhile.
TEST(Rules, LeavesFilesThatAreStillBeingWritten) {
  Scene t;
  t.host().add_file("/fido/out/00fa001b.hut", "half a packet");
  t.host().lock_elsewhere("/fido/out/00fa001b.hut");
  t.host().add_file("/fido/files/news.zip", "news");
  t.host().add_file("/fido/files/busy.zip", "busy");
  t.host().lock_elsewhere("/fido/files/busy.zip");
  t.host().add_file("/fido/out/00fa001b.hlo", "#E:\\FILES\\NEWS.ZIP\n");
  t.host().add_file("/fido/out/00fa001b.flo", "#E:\\FILES\\NEWS.ZIP\n^E:\\FILES\\BUSY.ZIP\n");
  t.host().lock_elsewhere("/fido/out/00fa001b.flo");
  t.host().add_file("/fido/out/00fa001b.dlo", "^E:\\FILES\\BUSY.ZIP\n");
  t.once_before(FakeHost::Op::rename, "/fido/in1/NEWS.ZIP",
              [&t] { t.host().add_file("/fido/out/00fa001b.dlo", "^E:\\FILES\\BUSY.ZIP\n^E:\\FILES\\LATE.ZIP\n"); });
  EXPECT_EQ(t.run("2:250/27.0 e:\\in1\n"),
            FREE + report("Sourcefile in use.", "E:\\OUT\\00fa001b.hut") +
                report("Sourcefile in use.", "E:\\FILES\\BUSY.ZIP") +
                report("Sourcefile in use.", "E:\\OUT\\00fa001b.flo") +
                report("Can't empty sourcefile.", "E:\\FILES\\NEWS.ZIP"));
  EXPECT_EQ(t.host().contents("/fido/out/00fa001b.hut"), "half a packet");
  EXPECT_EQ(t.host().contents("/fido/in1/NEWS.ZIP"), "news");
  // The flow file in use still lists it: not emptied, and its line stays.
  EXPECT_EQ(t.host().contents("/fido/files/news.zip"), "news");
  EXPECT_EQ(t.host().contents("/fido/out/00fa001b.hlo"), "#E:\\FILES\\NEWS.ZIP\n");
  EXPECT_EQ(t.host().contents("/fido/out/00fa001b.flo"), "#E:\\FILES\\NEWS.ZIP\n^E:\\FILES\\BUSY.ZIP\n");
  EXPECT_EQ(t.host().contents("/fido/out/00fa001b.dlo"), "^E:\\FILES\\BUSY.ZIP\n^E:\\FILES\\LATE.ZIP\n");
  EXPECT_EQ(t.host().contents("/fido/files/busy.zip"), "busy");
}

TEST(Rules, ReportsASourceThatCannotBeDeletedOrEmptied) {
  Scene t;
  t.host().add_mount("/fido/in1");
  t.host().add_file("/fido/files/mail.zip", "mail");
  t.host().add_file("/fido/files/news.zip", "news");
  t.host().add_file("/fido/out/00fa001b.flo", "^E:\\FILES\\MAIL.ZIP\n#E:\\FILES\\NEWS.ZIP\nE:\\FILES\\GONE.ZIP\n");
  t.host().fail(FakeHost::Op::remove, "/fido/files/mail.zip", FileResult::other_error);
  t.host().fail(FakeHost::Op::open_read, "/fido/files/news.zip", FileResult::other_error, 1);  // opened to be emptied
  EXPECT_EQ(t.run("2:250/27.0 e:\\in1\n"),
            FREE + report("Can't open sourcefile.", "E:\\FILES\\GONE.ZIP", "No such file or directory") +
                report("Can't delete sourcefile.", "E:\\FILES\\MAIL.ZIP", "Permission denied") +
                report("Can't empty sourcefile.", "E:\\FILES\\NEWS.ZIP", "Permission denied"));
  EXPECT_EQ(t.host().contents("/fido/in1/MAIL.ZIP"), "mail");
  EXPECT_EQ(t.host().contents("/fido/in1/NEWS.ZIP"), "news");
  // Their lines stay: the next run finds the copies already there.
  EXPECT_EQ(t.host().contents("/fido/out/00fa001b.flo"), "^E:\\FILES\\MAIL.ZIP\n#E:\\FILES\\NEWS.ZIP\n");
  t.host().clear_faults();
  EXPECT_EQ(t.run("2:250/27.0 e:\\in1\n"), FREE);
  EXPECT_EQ(t.host().tree(), (std::vector<std::string>{"/fido/", "/fido/files/", "/fido/files/news.zip", "/fido/in1/",
                                                       "/fido/in1/MAIL.ZIP", "/fido/in1/NEWS.ZIP", "/fido/in2/",
                                                       "/fido/out/", "/fido/tosser/", "/work/", "/work/vantrope.cfg"}));
  EXPECT_EQ(t.host().contents("/fido/files/news.zip"), "");
}

// Asked to stop, the run stops at the next safe point: nothing half done,
// nothing of ours left, every source where it was.
TEST(Rules, StopsCleanlyWhenAskedTo) {
  Scene t;
  t.host().add_mount("/fido/in1");
  // Four of the fake's blocks of 64 KiB.
  const std::string packet(4 * 65536, 'h');
  t.host().add_file("/fido/out/00fa001b.hut", packet);
  t.host().add_file("/fido/files/news.zip", "news");
  t.host().add_file("/fido/out/00fa001b.flo", "#E:\\FILES\\NEWS.ZIP\n");
  t.host().add_file("/fido/out/00fa001c.hut", "next node");
  t.once_before(FakeHost::Op::write, "/fido/in1/", [&t] { t.host().stop = 15; });
  // The block under way is written (its seven glyphs show), then the copy is abandoned.
  EXPECT_EQ(t.run("2:250/27.0 e:\\in1\n2:250/28.0 e:\\in2\n"), FREE + "\b|\b/\b-\b\\\b|\b/\b-");
  EXPECT_EQ(t.status, 128 + 15);
  EXPECT_EQ(t.host().contents("/fido/out/00fa001b.hut"), packet);
  EXPECT_EQ(t.host().contents("/fido/files/news.zip"), "news");
  EXPECT_EQ(t.host().contents("/fido/out/00fa001b.flo"), "#E:\\FILES\\NEWS.ZIP\n");
  EXPECT_EQ(t.host().contents("/fido/out/00fa001c.hut"), "next node");
  t.expect_nothing_left();
}

// A file is known by what it is: a "#" file is emptied only once no line
// that stays, in any flow file of any node, names it in any spelling.
TEST(Rules, EmptiesAFileOnlyOnceNoLineInAnySpellingNamesIt) {
  struct Case {
    const char* label;
    std::string hold_flow;
    std::string normal_flow;
  } cases[] = {
      {"absolute and relative", "#E:\\FILES\\NEWS.ZIP\n", "#..\\files\\news.zip\n"},
      {"drive and host path", "#E:\\FILES\\NEWS.ZIP\n", "#/fido/files/news.zip\n"},
      {"a ./ segment", "#E:\\FILES\\NEWS.ZIP\n", "#E:\\FILES\\.\\NEWS.ZIP\n"},
      {"a symbolic link on the way", "#E:\\FILES\\NEWS.ZIP\n", "#E:\\LINKED\\NEWS.ZIP\n"},
  };
  for (const Case& c : cases) {
    Scene t;
    t.host().add_file("/fido/files/news.zip", "news");
    t.host().add_symlink("/fido/linked", "/fido/files");
    t.host().add_file("/fido/out/00fa001b.hlo", c.hold_flow);
    t.host().add_file("/fido/out/00fa001b.flo", c.normal_flow);
    // The second line's copy fails, so its line stays.
    t.host().fail(FakeHost::Op::create, "/fido/in1/", FileResult::other_error, 1, 1);
    std::string console = t.run("2:250/27.0 e:\\in1\n");
    EXPECT_NE(console.find("Can't creat destinationfile."), std::string::npos) << c.label;
    EXPECT_EQ(t.host().contents("/fido/in1/NEWS.ZIP"), "news") << c.label;
    EXPECT_EQ(t.host().contents("/fido/files/news.zip"), "news") << c.label << ": still listed";
    EXPECT_EQ(t.host().contents("/fido/out/00fa001b.flo"), c.normal_flow) << c.label;
    // The next run delivers it again (the same bytes wait) and empties it.
    EXPECT_EQ(t.run("2:250/27.0 e:\\in1\n"), FREE) << c.label;
    EXPECT_EQ(t.host().contents("/fido/files/news.zip"), "") << c.label;
    EXPECT_FALSE(t.host().contents("/fido/out/00fa001b.flo")) << c.label;
  }
}

// A flow file that cannot be read may list any "#" file: one emptied now
// would go out again, its first part twice once the tosser adds to it. So
// it stays full, its line stays, and the report says so; once every flow
// file can be read, the next run finds the copy there and empties it.
TEST(Rules, KeepsTheLineOfAFileThatAFlowFileWhichCannotBeReadMayList) {
  const std::string LISTED = "#E:\\FILES\\NEWS.ZIP\n";
  const std::string TOO_LONG = "^E:\\FILES\\" + std::string(FLOW_LINE_CAPACITY, 'x') + "\n";
  struct Case {
    const char* label;
    std::string config;
    std::function<void(Scene&)> fault;
    std::string console;
  } cases[] = {
      {"another node's flow file, locked by its writer", "2:250/27.0 e:\\in1\n2:250/28.0 e:\\in2\n",
       [](Scene& t) { t.host().lock_elsewhere("/fido/out/00fa001c.flo"); },
       FREE + report("Can't empty sourcefile.", "E:\\FILES\\NEWS.ZIP") + FREE_2 +
           report("Sourcefile in use.", "E:\\OUT\\00fa001c.flo")},
      {"another node's flow file, served first, too large", "2:250/28.0 e:\\in2\n2:250/27.0 e:\\in1\n",
       [&](Scene& t) { t.host().add_file("/fido/out/00fa001c.flo", TOO_LONG); },
       FREE_2 + report("Flowfile too large.", "E:\\OUT\\00fa001c.flo") + FREE +
           report("Can't empty sourcefile.", "E:\\FILES\\NEWS.ZIP")},
      {"the node's own other flow file, unreadable", "2:250/27.0 e:\\in1\n",
       [](Scene& t) {
         t.host().add_file("/fido/out/00fa001b.hlo", "^E:\\FILES\\MAIL.ZIP\n");
         t.host().fail(FakeHost::Op::read, "/fido/out/00fa001b.hlo", FileResult::other_error);
       },
       FREE + report("Can't empty sourcefile.", "E:\\FILES\\NEWS.ZIP")},
  };
  for (const Case& c : cases) {
    Scene t;
    t.host().add_file("/fido/files/news.zip", "news");
    t.host().add_file("/fido/files/mail.zip", "mail");
    t.host().add_file("/fido/out/00fa001b.flo", LISTED);
    t.host().add_file("/fido/out/00fa001c.flo", "^E:\\FILES\\MAIL.ZIP\n");
    c.fault(t);
    EXPECT_EQ(t.run(c.config), c.console) << c.label;
    EXPECT_EQ(t.host().contents("/fido/in1/NEWS.ZIP"), "news") << c.label;
    EXPECT_EQ(t.host().contents("/fido/files/news.zip"), "news") << c.label;
    EXPECT_EQ(t.host().contents("/fido/out/00fa001b.flo"), LISTED) << c.label;
    EXPECT_EQ(t.host().contents("/fido/files/mail.zip"), "mail") << c.label;
    t.expect_nothing_left();

    // Every flow file can be read again.
    t.host().clear_faults();
    ignore_result(t.host().remove_file("/fido/out/00fa001c.flo"));
    ignore_result(t.host().remove_file("/fido/out/00fa001b.hlo"));
    t.host().add_file("/fido/out/00fa001c.flo", "^E:\\FILES\\MAIL.ZIP\n");
    std::string console = t.run(c.config);
    EXPECT_EQ(console.find("!Error"), std::string::npos) << c.label << console;
    EXPECT_EQ(t.host().contents("/fido/in1/NEWS.ZIP"), "news") << c.label;
    EXPECT_EQ(t.host().contents("/fido/files/news.zip"), "") << c.label;
    EXPECT_FALSE(t.host().contents("/fido/out/00fa001b.flo")) << c.label;
    t.expect_nothing_left();
  }
}

// A flow file that a writer locks between the node's look at every flow
// file and the emptying: the "#" file stays full, and the report says so.
TEST(Rules, ReportsAFileLeftFullWhenAFlowFileIsLockedAtTheLastLook) {
  Scene t;
  t.host().add_file("/fido/files/news.zip", "news");
  t.host().add_file("/fido/out/00fa001b.flo", "#E:\\FILES\\NEWS.ZIP\n");
  t.host().add_file("/fido/out/00fa001c.flo", "");
  t.once_before(FakeHost::Op::remove, "/fido/out/00fa001b.flo",
                [&t] { t.host().lock_elsewhere("/fido/out/00fa001c.flo"); });
  EXPECT_EQ(t.run("2:250/27.0 e:\\in1\n2:250/28.0 e:\\in2\n"),
            FREE + report("Can't empty sourcefile.", "E:\\FILES\\NEWS.ZIP") + FREE_2 +
                report("Sourcefile in use.", "E:\\OUT\\00fa001c.flo"));
  EXPECT_EQ(t.host().contents("/fido/in1/NEWS.ZIP"), "news");
  EXPECT_EQ(t.host().contents("/fido/files/news.zip"), "news");
  t.expect_nothing_left();
}

TEST(Rules, DeliversAFileListedForTwoNodesWholeToBoth) {
  Scene t;
  t.host().add_file("/fido/files/news.zip", "news");
  t.host().add_file("/fido/out/00fa001b.flo", "#E:\\FILES\\NEWS.ZIP\n");
  t.host().add_file("/fido/out/00fa001c.flo", "#/fido/files/news.zip\n");
  EXPECT_EQ(t.run("2:250/27.0 e:\\in1\n2:250/28.0 e:\\in2\n"), FREE + FREE_2);
  EXPECT_EQ(t.host().contents("/fido/in1/NEWS.ZIP"), "news");
  EXPECT_EQ(t.host().contents("/fido/in2/news.zip"), "news");
  EXPECT_EQ(t.host().contents("/fido/files/news.zip"), "");
}

TEST(Rules, NeverTakesAFileTwice) {
  Scene t;
  t.host().add_mount("/fido/in1");
  t.host().add_file("/fido/out/00fa001b.hut", "packet");
  t.host().add_file("/fido/files/news.zip", "news");
  // A flow file that lists itself, and the node's own packet.
  t.host().add_file("/fido/out/00fa001b.flo", "#E:\\OUT\\00FA001B.FLO\n^E:\\OUT\\00fa001b.hut\n#E:\\FILES\\NEWS.ZIP\n");
  EXPECT_EQ(t.run("2:250/27.0 e:\\in1\n"), FREE + report("Sourcefile in use.", "E:\\OUT\\00FA001B.FLO") +
                                             report("Can't open sourcefile.", "E:\\OUT\\00fa001b.hut"));
  EXPECT_EQ(t.host().contents("/fido/in1/00fa001b.pkt"), "packet");
  EXPECT_FALSE(t.host().contents("/fido/in1/00fa001b.hut"));
  EXPECT_EQ(t.host().contents("/fido/out/00fa001b.flo"), "#E:\\OUT\\00FA001B.FLO\n");
  t.expect_nothing_left();
}

// Only regular files are mail, and nothing can make the run wait.
TEST(Rules, RefusesWhatIsNoRegularFile) {
  Scene t;
  t.host().add_special("/fido/out/00fa001b.hut");
  t.host().add_special("/fido/files/fifo.zip");
  t.host().add_file("/fido/out/00fa001b.flo", "^E:\\FILES\\FIFO.ZIP\n");
  t.host().add_directory("/fido/in1/DIR.ZIP");
  t.host().add_file("/fido/files/dir.zip", std::string(PROGRESS_STEP, 'd'));
  t.host().add_file("/fido/out/00fa001b.dlo", "E:\\FILES\\DIR.ZIP\n");
  EXPECT_EQ(t.run("2:250/27.0 e:\\in1\n"), FREE + report("Can't creat destinationfile.", "e:\\in1\\DIR.ZIP") +
                                             report("Can't open sourcefile.", "E:\\FILES\\FIFO.ZIP"));
  EXPECT_EQ(t.host().contents("/fido/out/00fa001b.dlo"), "E:\\FILES\\DIR.ZIP\n");
  EXPECT_EQ(t.host().contents("/fido/out/00fa001b.flo"), "^E:\\FILES\\FIFO.ZIP\n");
}

// A root run, with the outbound, its flow files and each node's directory
// belonging to other users.
constexpr std::uint32_t TOSSER = 1000;
constexpr std::uint32_t NODE = 2000;
constexpr std::uint32_t OTHER_NODE = 3000;

struct RootScene : Scene {
  RootScene() {
    host().users[TOSSER] = {TOSSER, TOSSER, {}};
    host().users[NODE] = {NODE, NODE, {}};
    host().users[OTHER_NODE] = {OTHER_NODE, OTHER_NODE, {}};
    host().set_owner("/fido/out", TOSSER, TOSSER);
    host().set_owner("/fido/tosser", TOSSER, TOSSER);
    host().set_owner("/fido/in1", NODE, NODE);
    host().add_mount("/fido/in1");
  }
  void add_owned(const std::string& path, const std::string& contents, std::uint32_t owner, std::uint32_t mode) {
    host().add_file(path, contents, mode);
    host().set_owner(path, owner, owner);
  }
};

TEST(RootRun, GivesTheNodeItsCopiesAndKeepsTheFlowFilesOwner) {
  RootScene t;
  t.add_owned("/fido/out/00fa001b.hut", "packet", TOSSER, 04755);
  t.add_owned("/fido/tosser/news.zip", "news", TOSSER, 0640);
  t.add_owned("/fido/tosser/kept.zip", "kept", TOSSER, 0644);
  t.add_owned("/fido/out/00fa001b.flo", "#NEWS.ZIP\n^KEPT.ZIP\n", TOSSER, 06755);
  t.add_owned("/fido/in1/KEPT.ZIP", "other bytes", NODE, 0644);
  EXPECT_EQ(t.run("2:250/27.0 e:\\in1\n"), FREE + report("Destinationfile exists.", "e:\\in1\\KEPT.ZIP"));
  EXPECT_EQ(t.host().owner("/fido/in1/00fa001b.pkt"), NODE);
  EXPECT_EQ(t.host().mode("/fido/in1/00fa001b.pkt"), 0755u) << "never a set-id bit";
  EXPECT_EQ(t.host().owner("/fido/in1/NEWS.ZIP"), NODE);
  EXPECT_EQ(t.host().mode("/fido/in1/NEWS.ZIP"), 0640u);
  EXPECT_EQ(t.host().contents("/fido/out/00fa001b.flo"), "^KEPT.ZIP\n");
  EXPECT_EQ(t.host().owner("/fido/out/00fa001b.flo"), TOSSER);
  EXPECT_EQ(t.host().mode("/fido/out/00fa001b.flo"), 0755u);
  EXPECT_EQ(t.host().contents("/fido/tosser/news.zip"), "");
}

// The destination judged at the node's turn is the one worked in: a
// directory put in its place afterwards (its own moved aside) gets nothing,
// and what was delivered lies in the directory that was judged.
TEST(RootRun, WorksInTheDestinationItJudgedWhateverTakesItsPlace) {
  for (bool across : {false, true}) {
    RootScene t;
    // Across file systems, packets are copied; within one, renamed.
    std::string destination = across ? "/fido/in1/box" : "/fido/in3";
    t.host().add_directory(destination);
    t.host().set_owner(destination, NODE, NODE);
    t.add_owned("/fido/out/00fa001b.hut", "packet", TOSSER, 0644);
    t.add_owned("/fido/tosser/news.zip", "news", TOSSER, 0644);
    t.add_owned("/fido/out/00fa001b.flo", "^NEWS.ZIP\n", TOSSER, 0644);
    t.once_before(FakeHost::Op::list, destination, [&t, destination] {
      // Whoever may: the swap is not the run's step.
      Identity run = std::exchange(t.host().acting, Identity{});
      ASSERT_EQ(t.host().MemoryHost::rename(destination, destination + "-judged", true), FileResult::ok);
      t.host().add_directory(destination, 0777);
      t.host().set_owner(destination, OTHER_NODE, OTHER_NODE);
      t.host().acting = run;
    });
    std::string written = "e:" + destination.substr(5);
    std::replace(written.begin(), written.end(), '/', '\\');
    EXPECT_EQ(t.run("2:250/27.0 " + written + "\n"), FREE) << across;
    EXPECT_EQ(t.host().contents(destination + "-judged/00fa001b.pkt"), "packet") << across;
    EXPECT_EQ(t.host().contents(destination + "-judged/NEWS.ZIP"), "news") << across;
    for (const std::string& path : t.host().tree()) {
      EXPECT_TRUE(path == destination + "/" || path.rfind(destination + "/", 0) != 0) << path << " " << across;
    }
    EXPECT_FALSE(t.host().contents("/fido/out/00fa001b.hut"));
  }
}

// A point directory is worked in as it was opened at its first use: one
// moved aside mid-turn and replaced by a link to another point's directory
// gives that point's mail neither to this point nor away.
TEST(RootRun, WorksInThePointDirectoryItOpenedWhateverTakesItsPlace) {
  RootScene t;
  t.host().add_directory("/fido/out/00fa001b.pnt");
  t.host().set_owner("/fido/out/00fa001b.pnt", TOSSER, TOSSER);
  t.host().add_directory("/fido/out/00fa001c.pnt");
  t.host().set_owner("/fido/out/00fa001c.pnt", TOSSER, TOSSER);
  t.add_owned("/fido/out/00fa001b.pnt/0000000c.hut", "27.12's packet", TOSSER, 0644);
  t.add_owned("/fido/out/00fa001c.pnt/0000000c.hut", "28.12's packet", TOSSER, 0644);
  // While the run judges 27.12's destination, its point directory is swapped.
  t.once_before(FakeHost::Op::look, "/fido/in1", [&t] {
    Identity run = std::exchange(t.host().acting, Identity{});
    ASSERT_EQ(t.host().MemoryHost::rename("/fido/out/00fa001b.pnt", "/fido/out/aside.pnt", true), FileResult::ok);
    t.host().add_symlink("/fido/out/00fa001b.pnt", "00fa001c.pnt");
    t.host().acting = run;
  });
  EXPECT_EQ(t.run("2:250/27.12 e:\\in1\n2:250/28.12 e:\\in2\n"),
            "\n    2:250/27.12 is free...  \n    2:250/28.12 is free...  ");
  EXPECT_EQ(t.host().contents("/fido/in1/0000000c.pkt"), "27.12's packet");
  EXPECT_EQ(t.host().contents("/fido/in2/0000000c.pkt"), "28.12's packet");
  EXPECT_FALSE(t.host().contents("/fido/out/aside.pnt/0000000c.hut"));
  EXPECT_FALSE(t.host().contents("/fido/out/00fa001c.pnt/0000000c.hut"));
  t.expect_nothing_left();
}

// Every step on a node's own flow files, looks included, is made with the
// rights of the owner of the outbound that holds them.
TEST(RootRun, TouchesTheFlowFilesOnlyWithTheOutboundOwnersRights) {
  RootScene t;
  t.add_owned("/fido/out/00fa001b.hut", "packet", TOSSER, 0644);
  t.add_owned("/fido/tosser/news.zip", "news", TOSSER, 0644);
  t.add_owned("/fido/out/00fa001b.flo", "^NEWS.ZIP\n", TOSSER, 0644);
  std::vector<std::uint32_t> users;
  // Steps that name the file: what is done on an open descriptor needs no rights.
  t.host().before = [&t, &users](FakeHost::Op op, const std::string& path) {
    using Op = FakeHost::Op;
    bool by_name = op == Op::look || op == Op::open_read || op == Op::remove || op == Op::rename;
    if (by_name && path.ends_with(".flo")) users.push_back(t.host().acting.user);
  };
  EXPECT_EQ(t.run("2:250/27.0 e:\\in1\n"), FREE);
  EXPECT_FALSE(t.host().contents("/fido/out/00fa001b.flo"));
  EXPECT_FALSE(users.empty());
  EXPECT_EQ(std::count(users.begin(), users.end(), TOSSER), static_cast<std::ptrdiff_t>(users.size()));
}

// Nodes in a row whose files lie in directories of different owners: each
// node's files are touched with the rights of the owner of their own.
TEST(RootRun, TouchesEachNodesFilesWithTheRightsOfTheOwnerOfTheirDirectory) {
  RootScene t;
  t.add_owned("/fido/out/00fa001b.hut", "node's packet", TOSSER, 0644);
  t.add_owned("/fido/out/00fa001b.pnt/00000001.hut", "point's packet", OTHER_NODE, 0644);
  t.host().set_owner("/fido/out/00fa001b.pnt", OTHER_NODE, OTHER_NODE);
  t.add_owned("/fido/out/00fa001c.hut", "next node's packet", TOSSER, 0644);
  std::vector<std::pair<std::string, std::uint32_t>> users;
  t.host().before = [&t, &users](FakeHost::Op op, const std::string& path) {
    using Op = FakeHost::Op;
    bool taken = op == Op::open_read || op == Op::remove || op == Op::rename;
    if (taken && path.ends_with(".hut")) users.emplace_back(path, t.host().acting.user);
  };
  EXPECT_EQ(t.run("2:250/27.0 e:\\in1\n2:250/27.1 e:\\in2\n2:250/28.0 e:\\in1\n"),
            FREE + "\n    2:250/27.1 is free...  " + FREE_2);
  EXPECT_FALSE(t.host().contents("/fido/out/00fa001c.hut"));
  ASSERT_FALSE(users.empty());
  for (const auto& [path, user] : users) {
    EXPECT_EQ(user, path.find(".pnt/") != std::string::npos ? OTHER_NODE : TOSSER) << path;
  }
}

TEST(RootRun, DoesForAUserOnlyWhatThatUserCould) {
  RootScene t;
  t.host().add_directory("/root/private", 0700);
  t.host().add_file("/root/private/notes.txt", "secret");
  t.host().add_file("/etc/passwd", "root:x:0:0");
  t.host().add_file("/etc/group", "root:x:0:");
  t.add_owned("/fido/out/00fa001b.flo", "/root/private/notes.txt\n^/etc/passwd\n#/etc/group\n", TOSSER, 0644);
  std::string console = t.run("2:250/27.0 e:\\in1\n");
  EXPECT_EQ(console, FREE + report("Can't open sourcefile.", "/root/private/notes.txt", "Permission denied") +
                         report("Can't delete sourcefile.", "/etc/passwd", "Permission denied") +
                         report("Can't empty sourcefile.", "/etc/group", "Permission denied"));
  EXPECT_FALSE(t.host().contents("/fido/in1/notes.txt"));
  EXPECT_EQ(t.host().contents("/etc/passwd"), "root:x:0:0");
  EXPECT_EQ(t.host().contents("/etc/group"), "root:x:0:");
  EXPECT_EQ(t.host().contents("/fido/out/00fa001b.flo"), "/root/private/notes.txt\n^/etc/passwd\n#/etc/group\n");
}

TEST(RootRun, EmptiesOnlyTheVeryFileThatWasCopied) {
  RootScene t;
  t.add_owned("/fido/tosser/news.zip", "news", TOSSER, 0644);
  t.add_owned("/fido/out/00fa001b.flo", "#NEWS.ZIP\n", TOSSER, 0644);
  t.host().add_file("/etc/shadow", "root:secret", 0600);
  // The user swaps the file for a link to a system file while the run syncs.
  t.once_before(FakeHost::Op::sync_directory, "/fido/in1", [&t] {
    Identity run = t.host().acting;
    t.host().acting = {TOSSER, TOSSER, {}};
    EXPECT_EQ(t.host().remove_file("/fido/tosser/news.zip"), FileResult::ok);
    t.host().add_symlink("/fido/tosser/news.zip", "/etc/shadow");
    t.host().acting = run;
  });
  EXPECT_EQ(t.run("2:250/27.0 e:\\in1\n"), FREE);
  EXPECT_EQ(t.host().contents("/etc/shadow"), "root:secret");
  EXPECT_EQ(t.host().contents("/fido/in1/NEWS.ZIP"), "news");
}

TEST(RootRun, UsesADestinationOnlyOnASafePath) {
  struct Case {
    const char* label;
    std::function<void(RootScene&)> setup;
    std::string config;
    std::string console;
    bool delivered;  // the first node's packet
  } cases[] = {
      {"a node replaced its destination by a link", [](RootScene& t) {
         t.host().add_directory("/fido/nodes");
         t.host().set_owner("/fido/nodes", NODE, NODE);
         t.host().add_symlink("/fido/nodes/in", "/etc");
         t.host().set_owner("/fido/nodes/in", NODE, NODE);
       },
       "2:250/27.0 e:\\nodes\\in\n", FREE + report("Destination path not safe.", "/fido/nodes"), false},
      {"two names beside each other in other letter case than written", [](RootScene& t) {
         t.host().add_directory("/fido/share", 01777);
         t.host().add_directory("/fido/share/NodeB");
         t.host().set_owner("/fido/share/NodeB", OTHER_NODE, OTHER_NODE);
         t.host().add_directory("/fido/share/nodeb");
         t.host().set_owner("/fido/share/nodeb", NODE, NODE);
       },
       "2:250/27.0 e:\\share\\NODEB\n", FREE + report("Destination path not safe.", "/fido/share/NODEB"), false},
      {"a directory that all users can write", [](RootScene& t) {
         t.host().add_directory("/fido/open", 0777);
       },
       "2:250/27.0 e:\\open\n", FREE + report("Destination path not safe.", "/fido/open"), false},
      // Node 27 could move node 28's directory aside and put its own there.
      {"a group-writable directory on the way", [](RootScene& t) {
         t.host().add_directory("/fido/nodes", 02775);
         t.host().add_directory("/fido/nodes/27");
         t.host().set_owner("/fido/nodes/27", NODE, NODE);
       },
       "2:250/27.0 e:\\nodes\\27\n", FREE + report("Destination path not safe.", "/fido/nodes"), false},
      // Any member could have made node 27's directory before the run.
      {"a group-writable sticky directory of root's on the way", [](RootScene& t) {
         t.host().add_directory("/fido/nodes", 03775);
         t.host().add_directory("/fido/nodes/27");
         t.host().set_owner("/fido/nodes/27", NODE, NODE);
       },
       "2:250/27.0 e:\\nodes\\27\n", FREE + report("Destination path not safe.", "/fido/nodes"), false},
      {"a directory of the mail user's right below a group-writable sticky directory of root's",
       [](RootScene& t) {
         t.host().add_directory("/fido/nodes", 03775);
         t.host().add_directory("/fido/nodes/27/in");
         t.host().set_owner("/fido/nodes/27", TOSSER, TOSSER);
         t.host().set_owner("/fido/nodes/27/in", NODE, NODE);
       },
       "2:250/27.0 e:\\nodes\\27\\in\n", FREE, true},
      {"a missing destination right below a sticky directory of root's", [](RootScene& t) {
         t.host().add_directory("/fido/share", 01777);
       },
       "2:250/27.0 e:\\share\\node\n", FREE + report("Destination path not safe.", "/fido/share"), false},
      // A member would make it, and receive node 27's mail.
      {"a missing destination below a group-writable directory", [](RootScene& t) {
         t.host().add_directory("/fido/nodes", 02775);
       },
       "2:250/27.0 e:\\nodes\\27\n", FREE + report("Destination path not safe.", "/fido/nodes"), false},
      {"a missing step below a group-writable directory on the way", [](RootScene& t) {
         t.host().add_directory("/fido/nodes", 02775);
       },
       "2:250/27.0 e:\\nodes\\27\\in\n", FREE + report("Destination path not safe.", "/fido/nodes"), false},
      {"a missing destination below another user's directory", [](RootScene& t) {
         t.host().add_directory("/fido/nodes/27");
         t.host().set_owner("/fido/nodes", OTHER_NODE, OTHER_NODE);
         t.host().set_owner("/fido/nodes/27", NODE, NODE);
       },
       "2:250/27.0 e:\\nodes\\27\\in\n", FREE + report("Destination path not safe.", "/fido/nodes"), false},
      // Debian's mailer makes the spool the mail user's home: the node
      // directories below it belong to their users.
      {"the mail user's spool holding the node's directory", [](RootScene& t) {
         t.host().add_directory("/fido/spool/27");
         t.host().set_owner("/fido/spool", TOSSER, TOSSER);
         t.host().set_owner("/fido/spool/27", NODE, NODE);
       },
       "2:250/27.0 e:\\spool\\27\n", FREE, true},
      {"another user's directory holding the node's directory", [](RootScene& t) {
         t.host().add_directory("/fido/spool/27");
         t.host().set_owner("/fido/spool", OTHER_NODE, OTHER_NODE);
         t.host().set_owner("/fido/spool/27", NODE, NODE);
       },
       "2:250/27.0 e:\\spool\\27\n", FREE + report("Destination path not safe.", "/fido/spool"), false},
      {"a destination that its group may write", [](RootScene& t) {
         t.host().add_directory("/fido/nodes/27", 02770);
         t.host().set_owner("/fido/nodes/27", NODE, NODE);
       },
       "2:250/27.0 e:\\nodes\\27\n", FREE, true},
      // Anyone could have made it before the run.
      {"another user's directory right below a sticky directory of root's", [](RootScene& t) {
         t.host().add_directory("/fido/share", 01777);
         t.host().add_directory("/fido/share/node");
         t.host().set_owner("/fido/share/node", NODE, NODE);
       },
       "2:250/27.0 e:\\share\\node\n", FREE + report("Destination path not safe.", "/fido/share"), false},
      {"a directory of root's right below a sticky directory of root's", [](RootScene& t) {
         t.host().add_directory("/fido/share", 01777);
         t.host().add_directory("/fido/share/nodes/27");
         t.host().set_owner("/fido/share/nodes/27", NODE, NODE);
       },
       "2:250/27.0 e:\\share\\nodes\\27\n", FREE, true},
      // The way found safe for the first node through the sticky directory
      // proves nothing for another step right below it.
      {"another user's directory right below a sticky directory, after one of root's", [](RootScene& t) {
         t.host().add_directory("/fido/share", 01777);
         t.host().add_directory("/fido/share/nodes/27");
         t.host().set_owner("/fido/share/nodes/27", NODE, NODE);
         t.host().add_directory("/fido/share/other/28");
         t.host().set_owner("/fido/share/other", OTHER_NODE, OTHER_NODE);
         t.host().set_owner("/fido/share/other/28", OTHER_NODE, OTHER_NODE);
         t.add_owned("/fido/out/00fa001c.hut", "other's packet", TOSSER, 0644);
       },
       "2:250/27.0 e:\\share\\nodes\\27\n2:250/28.0 e:\\share\\other\\28\n",
       FREE + FREE_2 + report("Destination path not safe.", "/fido/share"), true},
      // What was found safe for one node's directory proves nothing for its
      // neighbour's: the step they share belongs to the first node.
      {"a directory below another node's", [](RootScene& t) {
         t.host().add_directory("/fido/nodes/own");
         t.host().set_owner("/fido/nodes", NODE, NODE);
         t.host().set_owner("/fido/nodes/own", NODE, NODE);
         t.host().add_directory("/fido/nodes/other");
         t.host().set_owner("/fido/nodes/other", OTHER_NODE, OTHER_NODE);
         t.add_owned("/fido/out/00fa001c.hut", "other's packet", TOSSER, 0644);
       },
       "2:250/27.0 e:\\nodes\\own\n2:250/28.0 e:\\nodes\\other\n",
       FREE + FREE_2 + report("Destination path not safe.", "/fido/nodes"), true},
  };
  for (const Case& c : cases) {
    RootScene t;
    t.add_owned("/fido/out/00fa001b.hut", "packet", TOSSER, 0644);
    t.host().add_file("/etc/00fa001b.pkt", "system");
    c.setup(t);
    EXPECT_EQ(t.run(c.config), c.console) << c.label;
    EXPECT_EQ(t.host().contents("/fido/out/00fa001b.hut").has_value(), !c.delivered) << c.label;
    EXPECT_EQ(t.host().contents("/etc/00fa001b.pkt"), "system") << c.label;
  }
}

// Another run of ours that holds a node keeps its flow files under its
// write lock; what they list is still read, so two runs at once each empty
// their own "#" files.
TEST(Rules, ReadsTheFlowFilesThatAnotherRunHolds) {
  for (bool alive : {true, false}) {
    Scene t;
    t.host().other_processes.insert(777);
    t.host().add_file("/fido/out/00fa001c.bsy", alive ? "777 vantrope\n" : "777 vantrope?\n");
    t.host().add_file("/fido/out/00fa001c.flo", "^/fido/tosser/other.zip\n");
    t.host().open_elsewhere("/fido/out/00fa001c.flo", {.for_writing = true, .write_lock = true});
    t.host().add_file("/fido/tosser/news.zip", "news");
    t.host().add_file("/fido/out/00fa001b.flo", "#/fido/tosser/news.zip\n");
    std::string console = t.run("2:250/27.0 e:\\in1\n2:250/28.0 e:\\in2\n");
    EXPECT_EQ(console, FREE + (alive ? "" : report("Can't empty sourcefile.", "/fido/tosser/news.zip")) + BUSY_2)
        << alive;
    EXPECT_EQ(t.host().contents("/fido/tosser/news.zip"), alive ? "" : "news") << alive;
    EXPECT_EQ(t.host().contents("/fido/in1/news.zip"), "news") << alive;
  }
}

// A twin planted beside the destination in another letter case neither
// takes its mail nor blocks it: the name the sysop wrote wins.
TEST(RootRun, DeliversToTheDestinationAsWrittenBesideATwin) {
  for (bool root : {true, false}) {
    RootScene t;
    if (!root) t.host().run_as = TOSSER;
    t.host().add_directory("/fido/share", 01777);
    t.host().add_directory("/fido/share/NodeB");
    // Right below a sticky directory of root's: the mail user's.
    t.host().set_owner("/fido/share/NodeB", TOSSER, TOSSER);
    t.host().add_directory("/fido/share/nodeb", 0777);
    t.host().set_owner("/fido/share/nodeb", OTHER_NODE, OTHER_NODE);
    t.add_owned("/fido/out/00fa001b.hut", "packet", TOSSER, 0644);
    t.add_owned("/fido/tosser/news.zip", "news", TOSSER, 0644);
    t.add_owned("/fido/out/00fa001b.flo", "^NEWS.ZIP\n", TOSSER, 0644);
    EXPECT_EQ(t.run("2:250/27.0 e:\\share\\NodeB\n"), FREE) << root;
    EXPECT_EQ(t.host().contents("/fido/share/NodeB/00fa001b.pkt"), "packet") << root;
    EXPECT_EQ(t.host().contents("/fido/share/NodeB/NEWS.ZIP"), "news") << root;
    EXPECT_EQ(t.host().tree().size(), RootScene().host().tree().size() + 6) << root;
  }
}

// A flag is seen in whatever spelling the sysop wrote it and a mailer
// raised it, before the run or while the run works on an earlier node whose
// flag lies in the same directory under another spelling of it: whatever the
// run listed of the directory before, under any spelling, is no answer.
TEST(Rules, SeesAFlagInEverySpellingBeforeAndDuringTheRun) {
  struct Case {
    const char* node_1_flag;  // configured for node 27, in the same directory
    const char* node_2_flag;  // configured for node 28, or none
    const char* raised;       // node 28's flag as the mailer raises it
  } cases[] = {
      {"e:\\Flags\\Node1.bsy", "e:\\Flags\\Node2.bsy", "/fido/Flags/Node2.bsy"},
      {"e:\\Flags\\Node1.bsy", "e:\\Flags\\Node2.bsy", "/fido/Flags/node2.bsy"},
      {"e:\\flags\\node1.bsy", "e:\\Flags\\Node2.bsy", "/fido/Flags/Node2.bsy"},
      {"e:\\Flags\\Node1.bsy", "e:\\flags\\node2.bsy", "/fido/Flags/Node2.BSY"},
      {"e:\\FLAGS\\NODE1.BSY", "e:\\FLAGS\\NODE2.BSY", "/fido/Flags/node2.bsy"},
      {"e:\\Flags\\Node1.bsy", "", "/fido/out/00fa001c.bsy"},
      {"e:\\Flags\\Node1.bsy", "", "/fido/out/00FA001C.BSY"},
      {"e:\\flags\\node1.bsy", "", "/fido/out/00FA001C.bsy"},
  };
  for (const Case& c : cases) {
    for (bool during : {false, true}) {
      std::string label = std::string(c.node_2_flag) + " raised as " + c.raised + (during ? " during the run" : " before");
      Scene t;
      t.host().other_processes.insert(2236);  // the mailer
      t.host().add_directory("/fido/Flags");
      t.host().add_file("/fido/Flags/other.bsy", "");
      t.host().add_file("/fido/out/00fa001b.hut", "first");
      t.host().add_file("/fido/out/00fa001c.hut", "second");
      auto raise = [&t, raised = std::string(c.raised)] { t.host().add_file(raised, "2236\n"); };
      if (during) {
        t.once_before(FakeHost::Op::open_read, "00fa001b.hut", raise);
      } else {
        raise();
      }
      std::string node_2_flag = *c.node_2_flag ? std::string(" ") + c.node_2_flag : "";
      EXPECT_EQ(t.run(std::string("2:250/27.0 e:\\in1 ") + c.node_1_flag + "\n2:250/28.0 e:\\in2" + node_2_flag + "\n"),
                FREE + BUSY_2)
          << label;
      EXPECT_EQ(t.host().contents("/fido/out/00fa001c.hut"), "second") << label;
    }
  }
}

// A destination named two ways (through a link, with "./", in other letter
// case) is one directory: what node 28 put there is seen by node 29, though
// node 27 had the directory listed under node 29's spelling before; for
// every kind of line: no second file beside it under another spelling.
TEST(Rules, KnowsADestinationNamedTwoWaysForOne) {
  for (const char* other_name : {"e:\\shared", "e:\\.\\in1", "e:\\IN1"}) {
    for (std::string line : {"^", "#", ""}) {
      for (bool root : {true, false}) {
        std::string label = std::string(other_name) + ", line \"" + line + "\"" + (root ? " as root" : "");
        RootScene t;
        if (!root) t.host().run_as = NODE;
        t.host().add_symlink("/fido/shared", "/fido/in1");
        t.host().set_owner("/fido/shared", NODE, NODE);
        t.add_owned("/fido/tosser/old.zip", "old", TOSSER, 0644);
        // The node's run must cut down the tosser's flow files; a root run
        // gives lines that all users may write no one's rights.
        const std::uint32_t flow_mode = root ? 0644 : 0666;
        t.add_owned("/fido/out/00fa001b.flo", line + "/fido/tosser/old.zip\n", TOSSER, flow_mode);
        t.add_owned("/fido/tosser/news.zip", "first", TOSSER, 0644);
        t.add_owned("/fido/out/00fa001c.flo", line + "/fido/tosser/news.zip\n", TOSSER, flow_mode);
        t.add_owned("/fido/files/NEWS.ZIP", "second", TOSSER, 0644);
        t.add_owned("/fido/out/00fa001d.flo", line + "/fido/files/NEWS.ZIP\n", TOSSER, flow_mode);
        std::string other = other_name;
        std::string config = "2:250/27.0 " + other + "\n2:250/28.0 e:\\in1\n2:250/29.0 " + other + "\n";
        std::string shown = other;  // as the run shows paths of vantrope.cfg: in lower case
        for (char& c : shown) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A line without a prefix replaces the file of its name; the others
        // never replace a file with other bytes.
        bool replaces = line.empty();
        EXPECT_EQ(t.run(config), FREE + FREE_2 + "\n    2:250/29.0 is free...  " +
                                     (replaces ? "" : report("Destinationfile exists.", shown + "\\NEWS.ZIP")))
            << label;
        EXPECT_EQ(t.host().contents("/fido/in1/news.zip"), replaces ? "second" : "first") << label;
        EXPECT_FALSE(t.host().contents("/fido/in1/NEWS.ZIP")) << label;
        EXPECT_EQ(t.host().contents("/fido/files/NEWS.ZIP"), "second") << label;
      }
    }
  }
}

// No user gains rights through a link, a hard link or a directory that
// appears after its first look: each attack is made by a user acting alone.
TEST(RootRun, LendsNoRightsThroughLinks) {
  constexpr std::uint32_t MAIL = 8;  // the mail group, which the tosser and another user share
  struct Case {
    const char* label;
    std::function<void(RootScene&)> attack;
    std::string console;
  } cases[] = {
      // The outbound is root's and its group's: a member's link under a
      // packet's name is not followed with root's rights.
      {"a member's link under a packet's name", [](RootScene& t) {
         t.host().set_owner("/fido/out", 0, MAIL);
         t.host().set_mode("/fido/out", 02775);
         t.host().add_symlink("/fido/out/00fa001b.hut", "/root/secret");
         t.host().set_owner("/fido/out/00fa001b.hut", OTHER_NODE, MAIL);
       },
       FREE},
      {"a member's link under a listed bundle's name", [](RootScene& t) {
         t.host().set_owner("/fido/out", 0, MAIL);
         t.host().set_mode("/fido/out", 02775);
         t.add_owned("/fido/out/00fa001b.flo", "^/fido/out/00fa001b.su0\n", TOSSER, 0644);
         t.host().add_symlink("/fido/out/00fa001b.su0", "/root/secret");
         t.host().set_owner("/fido/out/00fa001b.su0", OTHER_NODE, MAIL);
       },
       FREE + report("Can't open sourcefile.", "/fido/out/00fa001b.su0", "Permission denied")},
      // On a host that lets anyone link to another's file, a member links
      // one of root's under a packet's name, and under a listed file's.
      {"a member's hard link of root's file under a packet's name", [](RootScene& t) {
         t.host().set_owner("/fido/out", 0, MAIL);
         t.host().set_mode("/fido/out", 02775);
         t.host().add_hard_link("/fido/out/00fa001b.hut", "/root/secret");
       },
       FREE},
      {"a member's hard link of a file the tosser may read under a listed file's name", [](RootScene& t) {
         t.host().add_directory("/fido/files", 02775);
         t.host().set_owner("/fido/files", 0, MAIL);
         t.host().set_owner("/root/secret", 0, MAIL);
         t.host().set_mode("/root/secret", 0640);
         t.host().add_hard_link("/fido/files/bundle.zip", "/root/secret");
         t.add_owned("/fido/out/00fa001b.flo", "^/fido/files/bundle.zip\n", TOSSER, 0644);
       },
       FREE + report("Can't open sourcefile.", "/fido/files/bundle.zip")},
      // The tosser points its flow file at a copy of root's, by a link.
      {"a flow file that is a link to a file of root's", [](RootScene& t) {
         t.host().add_file("/fido/in2/copy.flo", "^/root/secret\n", 0666);
         t.host().add_symlink("/fido/out/00fa001b.flo", "/fido/in2/copy.flo");
         t.host().set_owner("/fido/out/00fa001b.flo", TOSSER, TOSSER);
       },
       FREE + report("Can't open sourcefile.", "/root/secret", "Permission denied")},
      {"a flow file that is a hard link of a file of root's", [](RootScene& t) {
         t.host().add_file("/fido/in2/copy.flo", "#/root/secret\n", 0666);
         t.host().add_hard_link("/fido/out/00fa001b.flo", "/fido/in2/copy.flo");
       },
       FREE + report("Can't open sourcefile.", "/root/secret", "Permission denied")},
      {"a point directory that is a link to a directory of root's", [](RootScene& t) {
         t.host().add_file("/fido/in2/0000000c.flo", "^/root/secret\n", 0644);
         t.host().add_symlink("/fido/out/00fa001b.pnt", "/fido/in2");
         t.host().set_owner("/fido/out/00fa001b.pnt", TOSSER, TOSSER);
       },
       "\n    2:250/27.12 is free...  " +
           report("Can't create busyflag.", "E:\\OUT\\00fa001b.pnt\\0000000c.bsy", "Permission denied")},
  };
  for (const Case& c : cases) {
    RootScene t;
    t.host().users[TOSSER].groups = {MAIL};
    t.host().users[OTHER_NODE].groups = {MAIL};
    t.host().add_directory("/root", 0700);
    t.host().add_file("/root/secret", "secret", 0600);
    c.attack(t);
    std::string config = c.console.find("27.12") != std::string::npos ? "2:250/27.12 e:\\in1\n" : "2:250/27.0 e:\\in1\n";
    EXPECT_EQ(t.run(config), c.console) << c.label;
    EXPECT_EQ(t.host().contents("/root/secret"), "secret") << c.label;
    for (const std::string& path : t.host().tree()) {
      EXPECT_EQ(path.rfind("/fido/in1/", 0) == 0 && path != "/fido/in1/", false) << c.label << ": " << path;
    }
  }
}

// The configuration steers a run as root: it is used only where root
// alone may change it and every directory and link on its way. Otherwise
// nothing is touched.
TEST(RootRun, TrustsOnlyAConfigurationThatRootAloneMayChange) {
  struct Case {
    const char* label;
    std::function<void(RootScene&)> setup;
    std::string config;  // --config, or vantrope.cfg in the working directory
    std::string unsafe;  // the step reported, or none
    bool root = true;
  } cases[] = {
      {"vantrope.cfg of root's", [](RootScene&) {}, "", ""},
      {"vantrope.cfg its group may write", [](RootScene& t) { t.host().set_mode("/work/vantrope.cfg", 0664); }, "",
       "/work/vantrope.cfg"},
      {"vantrope.cfg all users may write", [](RootScene& t) { t.host().set_mode("/work/vantrope.cfg", 0646); }, "",
       "/work/vantrope.cfg"},
      {"vantrope.cfg of the tosser's", [](RootScene& t) { t.host().set_owner("/work/vantrope.cfg", TOSSER, TOSSER); },
       "", "/work/vantrope.cfg"},
      {"a working directory its group may write", [](RootScene& t) { t.host().set_mode("/work", 02775); }, "",
       "/work"},
      {"a file of the tosser's", [](RootScene& t) { t.host().set_owner("/fido/tosser/vantrope.cfg", TOSSER, TOSSER); },
       "/fido/tosser/vantrope.cfg", "/fido/tosser"},
      {"a file of root's in a directory of the tosser's", [](RootScene&) {}, "/fido/tosser/vantrope.cfg",
       "/fido/tosser"},
      {"a file in a directory of root's below a sticky one", [](RootScene& t) {
         t.host().add_directory("/tmp", 01777);
         t.host().add_directory("/tmp/hub");
       },
       "/tmp/hub/vantrope.cfg", ""},
      {"a file of root's right in a sticky directory", [](RootScene& t) { t.host().add_directory("/tmp", 01777); },
       "/tmp/vantrope.cfg", ""},
      {"a file in a directory of another user's below a sticky one", [](RootScene& t) {
         t.host().add_directory("/tmp", 01777);
         t.host().add_directory("/tmp/hub");
         t.host().set_owner("/tmp/hub", TOSSER, TOSSER);
       },
       "/tmp/hub/vantrope.cfg", "/tmp/hub"},
      {"a link of the tosser's to root's file", [](RootScene& t) {
         t.host().add_symlink("/work/tosser.cfg", "/work/vantrope.cfg");
         t.host().set_owner("/work/tosser.cfg", TOSSER, TOSSER);
       },
       "/work/tosser.cfg", "/work/tosser.cfg"},
      {"a link of root's to root's file", [](RootScene& t) { t.host().add_symlink("/work/root.cfg", "vantrope.cfg"); },
       "/work/root.cfg", ""},
      {"a file of the tosser's in a run of the tosser's",
       [](RootScene& t) {
         t.host().run_as = TOSSER;
         t.host().set_mode("/fido/tosser/vantrope.cfg", 0666);
       },
       "/fido/tosser/vantrope.cfg", "", false},
  };
  for (const Case& c : cases) {
    RootScene t;
    const std::string nodes = "2:250/27.0 e:\\in1\n";
    t.host().add_file("/work/vantrope.cfg", nodes);
    t.host().add_file("/fido/tosser/vantrope.cfg", nodes);
    t.host().add_file("/tmp/hub/vantrope.cfg", nodes);
    t.host().add_file("/tmp/vantrope.cfg", nodes);
    t.add_owned("/fido/out/00fa001b.hut", "packet", TOSSER, 0644);
    if (!c.root) t.host().set_owner("/fido/in1", TOSSER, TOSSER);
    c.setup(t);
    std::vector<std::string> arguments = {"2", "E:\\OUT", "E:\\TOSSER"};
    if (!c.config.empty()) arguments.insert(arguments.begin(), {"--config", c.config});
    int status = run_vantrope(t.system.platform, arguments);
    std::string console = t.system.console();
    std::string shown = console.substr(banner_text().size(), console.size() - banner_text().size() -
                                                                  footer_text(0).size());
    if (c.unsafe.empty()) {
      EXPECT_EQ(shown, FREE) << c.label;
      EXPECT_EQ(status, 0) << c.label;
      EXPECT_EQ(t.host().contents("/fido/in1/00fa001b.pkt"), "packet") << c.label;
    } else {
      EXPECT_EQ(shown, report("Configfile not safe.", c.unsafe)) << c.label;
      EXPECT_EQ(status, 1) << c.label;
      EXPECT_EQ(t.host().contents("/fido/out/00fa001b.hut"), "packet") << c.label;
      t.expect_nothing_left();
    }
  }
}

// Where the run may not give a file away (the packaged unit grants no
// CAP_CHOWN), a flow file cut down in a directory of root's is written
// with its owner's rights, and so stays its owner's; where its owner may
// not write there, it is left as it was, never made root's.
TEST(RootRun, NeverMakesAFlowFileRootsWithoutTheRightToGiveItAway) {
  constexpr std::uint32_t MAIL = 8;
  for (bool group_may_write : {true, false}) {
    RootScene t;
    t.host().users[TOSSER].groups = {MAIL};
    t.host().set_owner("/fido/out", 0, MAIL);
    t.host().set_mode("/fido/out", group_may_write ? 02775 : 0755);
    t.host().fail(FakeHost::Op::set_owner, "/fido/out/", FileResult::unsupported);
    t.add_owned("/fido/tosser/news.zip", "news", TOSSER, 0644);
    const std::string text = "/fido/tosser/news.zip\n#Q:\\FAR\\AWAY.ZIP\n";
    t.add_owned("/fido/out/00fa001b.flo", text, TOSSER, 0640);
    t.host().set_owner("/fido/out/00fa001b.flo", TOSSER, MAIL);
    EXPECT_EQ(t.run("2:250/27.0 e:\\in1\n"), FREE + report("Can't open sourcefile.", "Q:\\FAR\\AWAY.ZIP"))
        << group_may_write;
    EXPECT_EQ(t.host().contents("/fido/in1/news.zip"), "news") << group_may_write;
    EXPECT_EQ(t.host().owner("/fido/out/00fa001b.flo"), TOSSER) << group_may_write;
    EXPECT_EQ(t.host().mode("/fido/out/00fa001b.flo"), 0640u) << group_may_write;
    EXPECT_EQ(t.host().contents("/fido/out/00fa001b.flo"), group_may_write ? "#Q:\\FAR\\AWAY.ZIP\n" : text)
        << group_may_write;
    t.expect_nothing_left();
  }
}

// A flow file's lines act with the rights that everyone who may have
// written them shares: a line a group member or any user appended, or a
// file of root's renamed into a directory a group may write, gains no one
// the rights of the flow file's owner, nor root's.
TEST(RootRun, ActsOnAFlowFilesLinesWithTheRightsItsWritersShare) {
  constexpr std::uint32_t MAIL = 8;  // the mail group: the tosser and another user
  struct Case {
    const char* label;
    std::uint32_t outbound_owner;
    std::uint32_t outbound_mode;
    std::uint32_t flow_file_owner;
    std::uint32_t flow_file_mode;
    bool private_taken;  // the tosser's private file, listed with "^"
    bool group_file_taken;  // a file its group may read, listed without a prefix
  } cases[] = {
      {"the tosser's flow file in its own directory", TOSSER, 0755, TOSSER, 0644, true, true},
      {"a flow file its group may write", TOSSER, 0755, TOSSER, 0664, false, true},
      {"a flow file all users may write", TOSSER, 0755, TOSSER, 0666, false, false},
      {"a flow file in a directory its group may write", TOSSER, 02775, TOSSER, 0644, false, true},
      {"a flow file in a sticky directory its group may write", TOSSER, 03775, TOSSER, 0644, false, true},
      {"a flow file in a directory all users may write", TOSSER, 01777, TOSSER, 0644, false, false},
      {"root's flow file in a directory of root's its group may write", 0, 02775, 0, 0644, false, true},
  };
  for (const Case& c : cases) {
    RootScene t;
    t.host().users[TOSSER].groups = {MAIL};
    t.host().users[NOBODY] = {NOBODY, NOBODY, {NOBODY}};  // as the system knows it
    t.host().set_owner("/fido/out", c.outbound_owner, MAIL);
    t.host().set_mode("/fido/out", c.outbound_mode);
    t.add_owned("/fido/tosser/private.zip", "tosser's own", TOSSER, 0600);
    t.host().add_file("/fido/files/mail.zip", "for the group", 0640);
    t.host().set_owner("/fido/files/mail.zip", 0, MAIL);
    t.host().add_file("/fido/out/00fa001b.flo", "^/fido/tosser/private.zip\n/fido/files/mail.zip\n", c.flow_file_mode);
    t.host().set_owner("/fido/out/00fa001b.flo", c.flow_file_owner, MAIL);
    std::string expected = FREE;
    std::string kept;
    if (!c.private_taken) {
      expected += report("Can't open sourcefile.", "/fido/tosser/private.zip", "Permission denied");
      kept += "^/fido/tosser/private.zip\n";
    }
    if (!c.group_file_taken) {
      expected += report("Can't open sourcefile.", "/fido/files/mail.zip", "Permission denied");
      kept += "/fido/files/mail.zip\n";
    }
    EXPECT_EQ(t.run("2:250/27.0 e:\\in1\n"), expected) << c.label;
    EXPECT_EQ(t.host().contents("/fido/tosser/private.zip").has_value(), !c.private_taken) << c.label;
    EXPECT_EQ(t.host().contents("/fido/in1/private.zip").has_value(), c.private_taken) << c.label;
    EXPECT_EQ(t.host().contents("/fido/in1/mail.zip").has_value(), c.group_file_taken) << c.label;
    EXPECT_EQ(t.host().contents("/fido/out/00fa001b.flo").value_or(""), kept) << c.label;
  }
}

// A destination missing at the node's first look gets no one's rights:
// the node that owns its parent makes it a link to a system directory
// meanwhile, and nothing of root's lands there.
TEST(RootRun, GivesNoRightsInADirectoryMadeAfterItsFirstLook) {
  RootScene t;
  t.host().set_owner("/fido/out", 0, 0);
  t.host().add_file("/fido/out/00fa001b.hut", "packet");
  t.host().add_file("/fido/tosser/news.zip", "news");
  t.host().add_file("/fido/out/00fa001b.flo", "/fido/tosser/news.zip\n");
  t.host().add_directory("/fido/nodes");
  t.host().set_owner("/fido/nodes", NODE, NODE);
  t.host().add_file("/etc/NEWS.ZIP", "system");
  t.once_before(FakeHost::Op::open_read, "00fa001b.hut", [&t] {
    t.host().add_symlink("/fido/nodes/in", "/etc");
    t.host().set_owner("/fido/nodes/in", NODE, NODE);
  });
  t.run("2:250/27.0 e:\\nodes\\in\n");
  EXPECT_FALSE(t.host().contents("/etc/00fa001b.pkt"));
  EXPECT_EQ(t.host().contents("/etc/NEWS.ZIP"), "system");
  EXPECT_EQ(t.host().contents("/fido/out/00fa001b.hut"), "packet");
}

// Only a writer keeps mail back: a lock that any reader may take (a
// whole-file lock, a record lock for reading) does so only while some
// process has the file open for writing, or where the run cannot tell (a
// run that is not root's). A flow file is held for writing during the
// node's turn: a mailer's read lock on it, on a file it may write, keeps it.
TEST(RootRun, LetsOnlyAWriterKeepMailBack) {
  using Opening = FakeHost::Opening;
  const Opening reader_locks_whole_file{.whole_file_lock = true};
  const Opening writer_locks_whole_file{.for_writing = true, .whole_file_lock = true};
  const Opening reader_locks_record{.read_lock = true};
  const Opening mailer_locks_record{.for_writing = true, .read_lock = true};
  const std::string packet = "/fido/out/00fa001b.hut";
  const std::string flow_file = "/fido/out/00fa001b.flo";
  const std::string listed = "/fido/tosser/news.zip";
  struct Case {
    const char* label;
    std::string path;
    std::vector<Opening> others;
    bool root;
    std::string console;
  } cases[] = {
      {"a reader's whole-file lock on a packet", packet, {reader_locks_whole_file}, true, FREE},
      {"a reader's whole-file lock on a flow file", flow_file, {reader_locks_whole_file}, true, FREE},
      {"a reader's whole-file lock on a listed file", listed, {reader_locks_whole_file}, true, FREE},
      {"a reader's record lock on a flow file", flow_file, {reader_locks_record}, true, FREE},
      {"a writer's whole-file lock on a packet", packet, {writer_locks_whole_file}, true,
       FREE + report("Sourcefile in use.", "E:\\OUT\\00fa001b.hut")},
      {"a reader's whole-file lock on a listed file that another writes", listed,
       {reader_locks_whole_file, Opening{.for_writing = true}}, true,
       FREE + report("Sourcefile in use.", "E:\\TOSSER\\NEWS.ZIP")},
      {"a mailer's record lock on a flow file", flow_file, {mailer_locks_record}, true,
       FREE + report("Sourcefile in use.", "E:\\OUT\\00fa001b.flo")},
      {"a reader's whole-file lock on a packet, in a run that is not root's", packet, {reader_locks_whole_file},
       false, FREE + report("Sourcefile in use.", "E:\\OUT\\00fa001b.hut")},
      {"a reader's record lock on a flow file, in a run that is not root's", flow_file, {reader_locks_record},
       false, FREE + report("Sourcefile in use.", "E:\\OUT\\00fa001b.flo")},
  };
  for (const Case& c : cases) {
    RootScene t;
    t.add_owned(packet, "packet", TOSSER, 0644);
    t.add_owned(listed, "news", TOSSER, 0644);
    t.add_owned(flow_file, "^NEWS.ZIP\n", TOSSER, 0644);
    if (!c.root) {
      // The tosser's own run: everything is its.
      t.host().run_as = TOSSER;
      t.host().acting = {TOSSER, TOSSER, {}};
      t.host().set_owner("/fido/in1", TOSSER, TOSSER);
    }
    for (const Opening& other : c.others) t.host().open_elsewhere(c.path, other);
    EXPECT_EQ(t.run("2:250/27.0 e:\\in1\n"), c.console) << c.label;
    bool kept = c.console != FREE;
    EXPECT_EQ(t.host().contents(c.path).has_value(), kept) << c.label;
    if (c.path == flow_file && kept) {
      EXPECT_EQ(t.host().contents(listed), "news") << c.label << ": left whole";
    }
    EXPECT_EQ(t.host().contents("/fido/in1/NEWS.ZIP").has_value(), c.path == packet || !kept) << c.label;
  }
}

}  // namespace
}  // namespace vantrope

namespace vantrope {
namespace {

TEST(Rules, JudgesTheFlagOfANodeWithNothingWaiting) {
  struct Case {
    const char* label;
    std::string flag;
    std::string console;
  } cases[] = {
      {"no flag", "", FREE},
      {"a killed run's flag, taken over", busy_flag_text(777), FREE},
      {"a mailer's flag", "2236\n", BUSY},
  };
  for (const Case& c : cases) {
    Scene t;
    if (!c.flag.empty()) t.host().add_file("/fido/out/00fa001b.bsy", c.flag);
    EXPECT_EQ(t.run("2:250/27.0 e:\\in1\n"), c.console) << c.label;
    EXPECT_EQ(t.host().contents("/fido/out/00fa001b.bsy").has_value(), c.console == BUSY) << c.label;
  }
}

}  // namespace
}  // namespace vantrope

namespace vantrope {
namespace {

// A packet renamed out of the outbound is gone from it on disk once the
// outbound is written, which the kernel may do at any moment: unless the
// outbound's volume puts each rename on disk whole, a packet is linked into
// its destination instead, that directory synced, and then its outbound
// name removed and the outbound synced (once for the nodes completed side
// by side). Where renames reach the disk whole, the outbound's own sync is
// all that a "#" line costs, and a renamed packet costs none.
TEST(Rules, SyncsWhereAFileWentBeforeWhereItCameFrom) {
  struct Case {
    const char* label;
    std::set<std::string> journals_renames;
    // The first sync puts the run's flag file on disk, before any copy.
    std::vector<std::string> syncs;
  } cases[] = {
      {"no volume puts renames on disk whole",
       {},
       {"sync_directory /fido/out", "sync_directory /fido/in1", "sync_directory /fido/in3", "sync_directory /fido/out",
        "sync_directory /fido/in2", "sync_directory /fido/out"}},
      {"the outbound's volume puts renames on disk whole",
       {"/"},
       {"sync_directory /fido/out", "sync_directory /fido/in2", "sync_directory /fido/out"}},
      {"only another volume puts renames on disk whole",
       {"/fido/in2"},
       {"sync_directory /fido/out", "sync_directory /fido/in1", "sync_directory /fido/in3", "sync_directory /fido/out",
        "sync_directory /fido/in2", "sync_directory /fido/out"}},
  };
  for (const Case& c : cases) {
    Scene t;
    t.host().add_mount("/fido/in2");
    t.host().add_directory("/fido/in3");
    t.host().journals_renames = c.journals_renames;
    t.host().add_file("/fido/out/00fa001b.hut", "packet");
    t.host().add_file("/fido/out/00fa001d.hut", "packet");
    t.host().add_file("/fido/files/news.zip", "news");
    t.host().add_file("/fido/out/00fa001c.flo", "#E:\\FILES\\NEWS.ZIP\n");
    EXPECT_EQ(t.run("2:250/27.0 e:\\in1\n2:250/29.0 e:\\in3\n2:250/28.0 e:\\in2\n"), FREE + "\n    2:250/29.0 is free...  " + FREE_2)
        << c.label;
    std::vector<std::string> syncs;
    for (const std::string& change : t.host().changes) {
      if (change.starts_with("sync_directory ")) syncs.push_back(change);
    }
    EXPECT_EQ(syncs, c.syncs) << c.label;
  }
}

}  // namespace
}  // namespace vantrope

namespace vantrope {
namespace {

// A power cut can keep a rename in both directories: the "^" file then has
// its old name and its name in the destination. It is delivered; only its
// old name goes, and its line with it.
TEST(Rules, FinishesAMoveThatAPowerCutKeptUnderTwoNames) {
  Scene t;
  t.host().add_file("/fido/files/mail.zip", "mail");
  t.host().add_hard_link("/fido/in1/MAIL.ZIP", "/fido/files/mail.zip");
  t.host().add_file("/fido/out/00fa001b.flo", "^E:\\FILES\\MAIL.ZIP\n");
  EXPECT_EQ(t.run("2:250/27.0 e:\\in1\n"), FREE);
  EXPECT_FALSE(t.host().contents("/fido/files/mail.zip"));
  EXPECT_EQ(t.host().contents("/fido/in1/MAIL.ZIP"), "mail");
  EXPECT_FALSE(t.host().contents("/fido/out/00fa001b.flo"));
}

// Some volumes (FUSE exFAT and FAT) fold letter case themselves and hand each
// spelling of a name an inode number of its own: there too, two names in one
// directory that differ only in letter case are one file, as on a volume
// that tells letter case apart and the run looks names up without it.
TEST(Rules, KnowsOneFileInEveryLetterCaseWhereTheVolumeFoldsItItself) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;
    std::string config;
    std::string console;
    std::vector<std::pair<std::string, std::optional<std::string>>> after;
  } cases[] = {
      {"a bundle listed by two nodes in two spellings, whole to both",
       {{"/fido/files/Bundle.su0", "bundle"},
        {"/fido/out/00fa001b.flo", "#E:\\FILES\\Bundle.su0\n"},
        {"/fido/out/00fa001c.flo", "#E:\\FILES\\BUNDLE.SU0\n"}},
       "2:250/27.0 e:\\in1\n2:250/28.0 e:\\in2\n",
       FREE + FREE_2,
       {{"/fido/in1/Bundle.su0", "bundle"}, {"/fido/in2/BUNDLE.SU0", "bundle"}, {"/fido/files/Bundle.su0", ""}}},
      {"^ naming a file in the node's own directory",
       {{"/fido/in1/News.zip", "news"}, {"/fido/out/00fa001b.flo", "^E:\\IN1\\NEWS.ZIP\n"}},
       "2:250/27.0 e:\\in1\n",
       FREE + report("Source and destination are the same file.", "e:\\in1\\NEWS.ZIP"),
       {{"/fido/in1/News.zip", "news"}, {"/fido/out/00fa001b.flo", "^E:\\IN1\\NEWS.ZIP\n"}}},
      {"^ naming a file in the node's own directory through a symbolic link",
       {{"/fido/in1/News.zip", "news"}, {"/fido/out/00fa001b.flo", "^E:\\LINKED\\News.zip\n"}},
       "2:250/27.0 e:\\in1\n",
       FREE + report("Source and destination are the same file.", "e:\\in1\\News.zip"),
       {{"/fido/in1/News.zip", "news"}, {"/fido/out/00fa001b.flo", "^E:\\LINKED\\News.zip\n"}}},
      {"# naming a file in the node's own directory",
       {{"/fido/in1/News.zip", "news"}, {"/fido/out/00fa001b.flo", "#E:\\IN1\\NEWS.ZIP\n"}},
       "2:250/27.0 e:\\in1\n",
       FREE + report("Source and destination are the same file.", "e:\\in1\\NEWS.ZIP"),
       {{"/fido/in1/News.zip", "news"}, {"/fido/out/00fa001b.flo", "#E:\\IN1\\NEWS.ZIP\n"}}},
      {"a flow file that lists itself, and the node's own packet",
       {{"/fido/out/00fa001b.hut", "packet"},
        {"/fido/out/00fa001b.flo", "#E:\\OUT\\00FA001B.FLO\n^E:\\OUT\\00FA001B.HUT\n"}},
       "2:250/27.0 e:\\in1\n",
       FREE + report("Sourcefile in use.", "E:\\OUT\\00FA001B.FLO") +
           // Taken by the packet step already, which the run knows without a refused call.
           report("Can't open sourcefile.", "E:\\OUT\\00FA001B.HUT"),
       {{"/fido/in1/00fa001b.pkt", "packet"},
        {"/fido/out/00fa001b.hut", std::nullopt},
        {"/fido/out/00fa001b.flo", "#E:\\OUT\\00FA001B.FLO\n"}}},
  };
  for (bool folds : {false, true}) {
    for (const Case& c : cases) {
      std::string label = std::string(c.label) + (folds ? ", on a volume that folds letter case" : "");
      Scene t;
      // As on FUSE exFAT: no hard links either.
      t.host().folds_letter_case = folds;
      t.host().hard_links = !folds;
      for (const auto& [path, contents] : c.files) t.host().add_file(path, contents);
      t.host().add_symlink("/fido/linked", "/fido/in1");
      EXPECT_EQ(t.run(c.config), c.console) << label;
      for (const auto& [path, contents] : c.after) EXPECT_EQ(t.host().contents(path), contents) << label << ": " << path;
      t.expect_nothing_left();
    }
  }
}

}  // namespace
}  // namespace vantrope

namespace vantrope {
namespace {

// A destination on another file system is found so once a run: whatever
// spelling the configuration gives it, a rename into it is tried once for
// each directory that files come from, and every other file is copied.
TEST(Rules, TriesARenameAcrossFileSystemsOncePerDirectory) {
  for (const char* destination : {"e:\\in1", "e:\\IN1", "E:\\In1\\", "e:\\.\\in1", "e:\\shared", "e:\\SHARED"}) {
    Scene t;
    t.host().add_mount("/fido/in1");
    t.host().add_symlink("/fido/shared", "/fido/in1");
    t.host().add_file("/fido/out/00fa001b.hut", "hold");
    t.host().add_file("/fido/out/00fa001b.out", "normal");
    t.host().add_file("/fido/out/00fa001b.cut", "crash");
    t.host().add_file("/fido/files/a.zip", "a");
    t.host().add_file("/fido/files/b.zip", "b");
    t.host().add_file("/fido/out/00fa001b.flo", "^E:\\FILES\\A.ZIP\n^E:\\FILES\\B.ZIP\n");
    // A move tried across file systems fails (without a journal it is a
    // link); the copy made instead is named by a rename.
    int moves = 0;
    t.host().before = [&](FakeHost::Op op, const std::string& path) {
      moves += op == FakeHost::Op::link && path.starts_with("/fido/in1/");
    };
    EXPECT_EQ(t.run(std::string("2:250/27.0 ") + destination + "\n"), FREE + ".") << destination;
    EXPECT_EQ(t.host().contents("/fido/in1/B.ZIP"), "b") << destination;
    EXPECT_EQ(moves, 2) << destination << ": once from the outbound, once from the files";
  }
}

}  // namespace
}  // namespace vantrope

namespace vantrope {
namespace {

// Where the volume may put a file's release on disk before the new name
// that replaces it, a flow file cut down keeps its old text under a
// temporary name until the new text stands on disk: a power cut leaves one
// of them whole. A volume whose journal keeps that order costs none of it.
TEST(Rules, KeepsACutDownFlowFileAsideUntilItsNewTextIsOnDisk) {
  struct Case {
    std::set<std::string> journals_renames;
    std::vector<std::string> steps;
  } cases[] = {
      {{},
       {"link /fido/out/.vantrope-4242-0000000000000002.tmp", "create /fido/out/.vantrope-4242-0000000000000003.tmp",
        "sync /fido/out/.vantrope-4242-0000000000000003.tmp", "rename /fido/out/00fa001b.flo",
        "sync_directory /fido/out", "remove /fido/out/.vantrope-4242-0000000000000002.tmp"}},
      {{"/"},
       {"create /fido/out/.vantrope-4242-0000000000000002.tmp", "sync /fido/out/.vantrope-4242-0000000000000002.tmp",
        "rename /fido/out/00fa001b.flo"}},
  };
  for (const Case& c : cases) {
    Scene t;
    t.host().journals_renames = c.journals_renames;
    t.host().add_file("/fido/files/mail.zip", "mail");
    t.host().add_file("/fido/out/00fa001b.flo", "^E:\\FILES\\MAIL.ZIP\n#Q:\\FAR\\AWAY.ZIP\n");
    EXPECT_EQ(t.run("2:250/27.0 e:\\in1\n"), FREE + report("Can't open sourcefile.", "Q:\\FAR\\AWAY.ZIP"));
    EXPECT_EQ(t.host().contents("/fido/out/00fa001b.flo"), "#Q:\\FAR\\AWAY.ZIP\n");
    // The outbound's changes but its flags' and the run's flag file's (put on disk first).
    std::vector<std::string> steps;
    for (const std::string& change : t.host().changes) {
      if (change.find("/fido/out") != std::string::npos && change.find(".bsy") == std::string::npos &&
          change.find("-0000000000000001.tmp") == std::string::npos && change != "sync_directory /fido/out") {
        steps.push_back(change);
      } else if (change == "sync_directory /fido/out" && !steps.empty()) {
        steps.push_back(change);
      }
    }
    EXPECT_EQ(steps, c.steps);
  }
}

}  // namespace
}  // namespace vantrope
