/*
 * Drives whole runs of run_vantrope against a fake host and compares the console text, the exit
 * status and the files left behind. A test fills the host with a configuration, an outbound and
 * destinations, then starts the run. The fixture's run() strips banner and footer, while
 * table-driven tests build a new FakeSystem for each case so that nothing carries over. The host
 * has one hook slot, `before`, so setting it again replaces the earlier one, and it must be set
 * before the run it observes. A second fixture puts the destination on another file system, where
 * delivery has to copy.
 */
#include "run/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "outbound/busy_flag.h"
#include "platform/fake_host.h"
#include "run/banner.h"
#include "run/version.h"

namespace vantrope {
namespace {

// Compared with the console character by character, so bells, blanks and line breaks are part of
// what is tested. Changing the program's wording means changing it here too.
const std::string USAGE =
    "\n    !Error:  wrong parameter count.\a\a\a\n\n"
    "             Please spezify your homezone, the path to your binkley-\n"
    "             style outbound and the path to your mailtosser.\n\n"
    "    Example: Vantrope 2 D:\\Binkley\\Outbound D:\\Squish \n\n"
    "    Exiting: errorlevel = 1.\n\n";
// Names the path as tried, here the default one. The case with --config spells out its own text,
// because both the path and the reason differ there.
const std::string NO_CONFIG =
    "\n    !Error:  can't open configfile.\a\a\a\n"
    "             tried: vantrope.cfg\a\n"
    "             reason: No such file or directory\n\n"
    "             Please make sure a configfile exists.\n\n"
    "    Exiting: errorlevel = 1.\n\n";

// Counts in *changes every step that would change a file. A reader's
// locks, which --check takes as the run does to tell a file still being
// written, change nothing and hold no mail back.
void count_changes(FakeHost& host, int* changes) {
  // Each comparison yields true or false and adds 1 or 0. The hook keeps the bare pointer, so the
  // counter must outlive the last operation on the host. Installing it replaces any earlier hook,
  // and files added before that are not counted.
  host.before = [changes](FakeHost::Op op, const std::string&) {
    *changes += op == FakeHost::Op::create || op == FakeHost::Op::rename || op == FakeHost::Op::remove ||
                op == FakeHost::Op::link || op == FakeHost::Op::write || op == FakeHost::Op::truncate ||
                op == FakeHost::Op::set_mode;
  };
}

// Holds one fake system per test, with drive E: mapped to /fido and the working directory at
// /work, where the default configuration is looked for. Derived fixtures extend SetUp and go on
// using run().
class RunDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    // Maps DOS paths to host paths: E:\OUT becomes a search below /fido, which finds /fido/out in
    // spite of the letter case. Without this variable the paths in the configurations would lead
    // nowhere. Tests that build their own FakeSystem have to set it again.
    host().set_environment("VANTROPE_DRIVE_E", "/fido");
    host().add_directory("/fido/out");
    host().add_directory("/fido/in1");
    host().add_directory("/fido/tosser");
  }

  FakeHost& host() { return system.host; }

  // Runs with the usual arguments unless others are given; returns what the
  // run wrote between the banner and the footer.
  std::string run(std::vector<std::string> arguments = {"2", "E:\\OUT", "E:\\TOSSER"}) {
    // The status is kept in the fixture rather than returned, so that a test can compare the text
    // in one expression and look at the status afterwards.
    status = run_vantrope(system.platform, arguments);
    const std::string& console = system.console();
    std::string banner = banner_text();
    // Zero elapsed seconds holds only as long as the test leaves the host's clock alone. A test
    // that moves the clock has to compare the console itself.
    std::string footer = footer_text(0);
    EXPECT_EQ(console.substr(0, banner.size()), banner);
    EXPECT_GE(console.size(), banner.size() + footer.size());
    EXPECT_EQ(console.substr(console.size() - footer.size()), footer);
    // What remains starts right after the banner, so the expected texts of the tests begin with
    // the line break that opens each node's line or each report.
    return console.substr(banner.size(), console.size() - banner.size() - footer.size());
  }

  // From now on counts in `listings_` how often each directory is listed;
  // returns a reference to those counts.
  std::map<std::string, int>& count_listings() {
    host().before = [this](FakeHost::Op op, const std::string& path) {
      // A directory enters the map at its first listing. One that was not listed has no entry at
      // all, so comparing the whole map also catches listings nobody expected.
      if (op == FakeHost::Op::list) ++listings_[path];
    };
    // The reference is to the live member: take it before the run and read it afterwards. This
    // call also drops a hook set earlier, such as that of count_changes.
    return listings_;
  }

  FakeSystem system;
  // No run tested here ends with -1, so a test that looks at the status without having called
  // run() fails.
  int status = -1;
  std::map<std::string, int> listings_;
};

// Tries none, two and four parameters, the counts around the right one of three. A good
// configuration is present, so the only thing that keeps it closed is that the parameters are
// judged first.
TEST_F(RunDriver, RefusesAWrongArgumentCountBeforeReadingTheConfiguration) {
  std::vector<std::vector<std::string>> counts = {{}, {"2", "E:\\OUT"}, {"2", "E:\\OUT", "E:\\T", "x"}};
  for (const auto& arguments : counts) {
    FakeSystem fresh;
    bool config_opened = false;
    // Looks for "vantrope" in the path of every operation, whatever its kind, so even a mere look
    // at the configuration file would be noticed.
    fresh.host.before = [&](FakeHost::Op, const std::string& path) { config_opened |= path.find("vantrope") != std::string::npos; };
    fresh.host.add_file("/work/vantrope.cfg", "2:250/27.0 e:\\in1\n");
    EXPECT_EQ(run_vantrope(fresh.platform, arguments), 1);
    EXPECT_EQ(fresh.console(), banner_text() + USAGE + footer_text(0)) << arguments.size();
    EXPECT_FALSE(config_opened);
  }
}

// Only a lone --help or --version is answered plainly, without banner, footer or cleared screen,
// so that the output can be piped. With a further argument, --help counts as a wrong parameter
// count like any other.
TEST_F(RunDriver, AnswersHelpAndVersionAloneAsGnuToolsDo) {
  struct Case {
    std::vector<std::string> arguments;
    std::string console;
    int status;
  } cases[] = {
      {{"--version"}, std::string("vantrope ") + VANTROPE_VERSION + "\n", 0},
      {{"--help"}, help_text(), 0},
      {{"--help", "E:\\OUT"}, banner_text() + USAGE + footer_text(0), 1},
      {{"-h"}, banner_text() + USAGE + footer_text(0), 1},
  };
  for (const Case& c : cases) {
    FakeSystem fresh;
    // On a terminal a normal run begins by clearing the screen. Turning this on lets the test
    // prove that the two plain answers leave out even that.
    fresh.host.terminal = true;  // not even cleared
    fresh.host.add_file("/work/vantrope.cfg", "");
    EXPECT_EQ(run_vantrope(fresh.platform, c.arguments), c.status) << c.arguments[0];
    // Status 0 marks the plain answers here. The refused cases are expected with the two escape
    // sequences, cursor home and clear screen, in front of the banner.
    EXPECT_EQ(fresh.console(), c.status == 0 ? c.console : "\x1b[H\x1b[2J" + c.console) << c.arguments[0];
  }
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // that the help begins with this text.
  EXPECT_EQ(help_text().rfind(
                "Usage: vantrope [--check] [--config FILE] [--log FILE] <home zone> <outbound directory> "
                "<tosser directory>\n",
                0),
            0u);
  // The exit statuses promised here are those that TellsAFailureByItsExitStatus and the tests of
  // refused runs check. A change to one of them has to be made in the help and in those tests
  // together.
  const std::string options_and_status =
      "  --config FILE  read the nodes from FILE instead of vantrope.cfg\n"
      "  --log FILE     append dated lines to FILE: each node, each delivered\n"
      "                 file, each report and a summary at the end\n"
      "  --check        tell what a run would do, and do nothing: status 0 when\n"
      "                 the outbound can be used, no line of the configuration\n"
      "                 is bad and nothing but a file in use is reported, else 1\n"
      "  --help         show this help\n"
      "  --version      show the version\n\n"
      "Exit status: 0 when all mail was moved or waits only for a busy node or a\n"
      "file still being written, 2 when anything else was reported, 1 when the\n"
      "run could not start (arguments, configuration, outbound, log).\n\n"
      "The manual page vantrope(1) tells the rest.\n";
  const std::string help = help_text();
  // Stops the test when the help is too short. The subtraction below is unsigned and would
  // otherwise wrap to a huge position, on which substr throws.
  ASSERT_GE(help.size(), options_and_status.size());
  EXPECT_EQ(help.substr(help.size() - options_and_status.size()), options_and_status);
}

TEST_F(RunDriver, EndsWithStatusOneWithoutConfiguration) {
  EXPECT_EQ(run(), NO_CONFIG);
  EXPECT_EQ(status, 1);
}

// A configuration with no lines is a valid one: there is no node to report and nothing failed, so
// the status is 0, unlike that of a missing file.
TEST_F(RunDriver, EmptyConfigurationShowsBannerAndFooterOnly) {
  host().add_file("/work/vantrope.cfg", "");
  EXPECT_EQ(run(), "");
  EXPECT_EQ(status, 0);
}

TEST_F(RunDriver, ShowsTheElapsedSecondsOfTheRun) {
  host().add_file("/work/vantrope.cfg", "");
  host().clock = 4000;
  // The first file operation moves the clock, and later ones set the same value again. The start
  // must therefore be read before any file is touched: 5299 - 4000 = 1299 hundredths, shown as 12
  // whole seconds, cut off and not rounded to 13.
  host().before = [this](FakeHost::Op, const std::string&) { host().clock = 5299; };
  run_vantrope(system.platform, {"2", "E:\\OUT", "t"});
  EXPECT_EQ(system.console(), banner_text() + footer_text(12));
}

TEST_F(RunDriver, LeavesABusyNodeAlone) {
  // The third field names a busy flag of the node's own. Only 27.bsy exists, so node 27 is held
  // and node 28 is not. The two line ends, CR LF and LF, are both accepted.
  host().add_file("/work/vantrope.cfg", "2:250/27.0 e:\\in1 e:\\flags\\27.bsy\r\n2:250/28.0 E:\\IN1 E:\\FLAGS\\28.BSY\n");
  host().add_file("/fido/flags/27.bsy", "");
  // Names in the outbound are net and node in hexadecimal, four digits each: 250 is 00fa and 27 is
  // 001b. Node 28 would be 00fa001c.
  host().add_file("/fido/out/00fa001b.hut", "packet");
  EXPECT_EQ(run(), "\n    2:250/27.0 is busy...  \n    2:250/28.0 is free...  ");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(host().contents("/fido/out/00fa001b.hut"), "packet");
  // contents() gives no value for a missing file, and an empty file still has one, so this checks
  // for absence and not for emptiness.
  EXPECT_FALSE(host().contents("/fido/out/00fa001b.bsy")) << "the outbound's flag was lowered again";
}

// The flag beside a node's mail holds that node alone. Point 27.1 has its files in the directory
// 00fa001b.pnt, named by the point number as 00000001, and its flag would lie there too, so its
// mail moves while the node's stays.
TEST_F(RunDriver, HonoursTheOutboundBusyFlagOfOtherPrograms) {
  host().add_file("/work/vantrope.cfg", "2:250/27.0 e:\\in1\n2:250/27.1 e:\\in1\n");
  host().add_file("/fido/out/00fa001b.bsy", "mailer");
  host().add_file("/fido/out/00fa001b.hut", "packet");
  host().add_file("/fido/out/00fa001b.pnt/00000001.hut", "point");
  EXPECT_EQ(run(), "\n    2:250/27.0 is busy...  \n    2:250/27.1 is free...  ");
  // A flag that this run did not raise must survive with its text unchanged, or the program that
  // holds it would lose its hold on the node.
  EXPECT_EQ(host().contents("/fido/out/00fa001b.bsy"), "mailer");
  EXPECT_EQ(host().contents("/fido/out/00fa001b.hut"), "packet");
  EXPECT_EQ(host().contents("/fido/in1/00000001.pkt"), "point");
}

TEST_F(RunDriver, MovesAFreeNodesMailInFlavourOrder) {
  // The first line names a flag whose directory does not exist. That counts as no flag, so the
  // node is free, and the directory is not created either, as the tree at the end shows.
  host().add_file("/work/vantrope.cfg", "2:250/27.0 e:\\in1 e:\\flags\\27.bsy\n2:250/27.0 e:\\in1\n");
  host().add_file("/fido/out/00fa001b.out", "normal");
  host().add_file("/fido/out/00fa001b.hut", "hold");
  host().add_file("/fido/out/00fa001b.cut", "crash");
  host().add_file("/fido/out/00fa001b.flo", "^E:\\FILES\\A.ZIP\r\n");
  host().add_file("/fido/files/a.zip", "attached");
  // The file is delivered under its name as the flow file writes it. The
  // second line names the same node: its mail is gone by then.
  EXPECT_EQ(run(), "\n    2:250/27.0 is free...  .\n    2:250/27.0 is free...  ");
  // Hold mail goes first and takes the name 00fa001b.pkt. The normal packet finds that name taken,
  // shows a dot for it on the console and counts up to 00fa001c.pkt, so an earlier packet is not
  // overwritten.
  EXPECT_EQ(host().contents("/fido/in1/00fa001b.pkt"), "hold");
  EXPECT_EQ(host().contents("/fido/in1/00fa001c.pkt"), "normal");
  EXPECT_EQ(host().contents("/fido/in1/A.ZIP"), "attached");
  // Comparing the whole tree also covers what is gone: the sent packets, the flow file, the
  // attached file, the busy flag and all temporaries. The .cut file is left where it was.
  EXPECT_EQ(host().tree(), (std::vector<std::string>{
                               "/fido/", "/fido/files/", "/fido/in1/", "/fido/in1/00fa001b.pkt",
                               "/fido/in1/00fa001c.pkt", "/fido/in1/A.ZIP", "/fido/out/",
                               "/fido/out/00fa001b.cut", "/fido/tosser/", "/work/", "/work/vantrope.cfg"}));
}

TEST_F(RunDriver, CleansUpAfterAKilledRun) {
  // Its flag was a second name of its flag file in the outbound, which told
  // that it may have left temporaries in destinations too.
  host().add_file("/work/vantrope.cfg", "2:250/27.0 e:\\in1\n");
  // Process 777 is not among the host's other processes, so a flag with its text is stale and may
  // be cleared. The same text counts as a living run's flag once 777 is entered there, as
  // TellsAFailureByItsExitStatus does.
  host().add_file("/fido/out/" + temporary_name(777, 2), busy_flag_text(777));
  // Both names lead to one file, so removing only the flag would leave the temporary name in the
  // outbound. The checks below want both names gone.
  host().add_hard_link("/fido/out/00fa001b.bsy", "/fido/out/" + temporary_name(777, 2));
  host().add_file("/fido/in1/" + temporary_name(777, 1), "half a packet");
  host().add_file("/fido/out/00fa001b.hut", "hold");
  EXPECT_EQ(run(), "\n    2:250/27.0 is free...  ");
  EXPECT_EQ(host().contents("/fido/in1/00fa001b.pkt"), "hold");
  EXPECT_FALSE(host().contents("/fido/out/00fa001b.bsy"));
  EXPECT_FALSE(host().contents("/fido/in1/" + temporary_name(777, 1)));
  EXPECT_FALSE(host().contents("/fido/out/" + temporary_name(777, 2)));
}

// A run that ended, but could not remove one of its temporaries after a
// failure, leaves no flag file behind: the next turn in that destination
// clears it all the same.
TEST_F(RunDriver, ClearsATemporaryThatAnEndedRunCouldNotRemove) {
  host().add_file("/work/vantrope.cfg", "2:250/27.0 e:\\in1\n");
  // The outbound holds nothing of process 777 here, unlike in the test before. Clearing must thus
  // go by the name of the leftover in the destination, not by a flag file found elsewhere.
  host().add_file("/fido/in1/" + temporary_name(777, 1), "half a packet");
  host().add_file("/fido/out/00fa001b.hut", "hold");
  EXPECT_EQ(run(), "\n    2:250/27.0 is free...  ");
  EXPECT_EQ(host().contents("/fido/in1/00fa001b.pkt"), "hold");
  EXPECT_FALSE(host().contents("/fido/in1/" + temporary_name(777, 1)));
}

TEST_F(RunDriver, ClearsAKilledRunsFlagFileWhereOnlyPointsHaveMail) {
  // Its flags were links of a file in the outbound; only a point of the
  // outbound's node is configured, and no flag of the outbound itself.
  host().add_file("/work/vantrope.cfg", "2:250/27.5 e:\\in1\n");
  // Point 5 works in 00fa001b.pnt, but the file behind its flag lies one level up in the outbound.
  // Clearing only the directory that the point uses would miss it.
  host().add_file("/fido/out/" + temporary_name(777, 1), busy_flag_text(777));
  host().add_hard_link("/fido/out/00fa001b.pnt/00000005.bsy", "/fido/out/" + temporary_name(777, 1));
  host().add_file("/fido/out/00fa001b.pnt/00000005.hut", "point's packet");
  EXPECT_EQ(run(), "\n    2:250/27.5 is free...  ");
  EXPECT_EQ(host().contents("/fido/in1/00000005.pkt"), "point's packet");
  // The emptied directory 00fa001b.pnt stays. Only the flag, its file and the delivered packet
  // have left the outbound.
  EXPECT_EQ(host().tree(), std::vector<std::string>({"/fido/", "/fido/in1/", "/fido/in1/00000005.pkt", "/fido/out/",
                                                     "/fido/out/00fa001b.pnt/", "/fido/tosser/", "/work/",
                                                     "/work/vantrope.cfg"}));
}

// Four nodes share two directories: 27.0 and 28.0 use the outbound itself, 27.5 and 27.6 its
// 00fa001b.pnt. Leftovers lie in both, and since no node gets a turn, clearing cannot depend on a
// delivery.
TEST_F(RunDriver, ClearsAKilledRunsTemporariesFromTheDirectoriesOfBusyNodes) {
  // No turn looks into the outbound's directories: each node is busy by its
  // configured flag. The sweep after the nodes clears each of them.
  host().add_file("/work/vantrope.cfg",
                  "2:250/27.0 e:\\in1 e:\\flags\\a.bsy\n"
                  "2:250/27.5 e:\\in1 e:\\flags\\b.bsy\n"
                  "2:250/27.6 e:\\in1 e:\\flags\\b.bsy\n"
                  "2:250/28.0 e:\\in1 e:\\flags\\a.bsy\n");
  host().add_file("/fido/flags/a.bsy", "a mailer's");
  host().add_file("/fido/flags/b.bsy", "a mailer's");
  host().add_file("/fido/out/" + temporary_name(777, 1), busy_flag_text(777));
  host().add_file("/fido/out/00fa001b.pnt/" + temporary_name(777, 2), "half a flow file");
  EXPECT_EQ(run(), "\n    2:250/27.0 is busy...  \n    2:250/27.5 is busy...  \n    2:250/27.6 is busy...  "
                   "\n    2:250/28.0 is busy...  ");
  EXPECT_FALSE(host().contents("/fido/out/" + temporary_name(777, 1)));
  EXPECT_FALSE(host().contents("/fido/out/00fa001b.pnt/" + temporary_name(777, 2)));
}

TEST_F(RunDriver, ReportsAndSkipsMalformedLines) {
  // The text in front of the x's is 21 characters long: 10 for the address, 6 for the destination,
  // 3 for the start of the flag's path and 2 blanks. With 279 x's the line has exactly 300.
  std::string long_line = "2:250/27.0 e:\\in1 e:\\" + std::string(300 - 21, 'x');
  ASSERT_EQ(long_line.size(), 300u);
  host().add_file("/work/vantrope.cfg", "garbage here\r\n  \t \r\n\n2:250/1.0\n" + long_line + "\n2:250/27.0 e:\\in1");
  EXPECT_EQ(run(), "\n    !Error:  bad configline skipped.\n             line 1: garbage here\a"
                   "\n    !Error:  bad configline skipped.\n             line 4: 2:250/1.0\a"
                   "\n    2:250/27.0 is free...  "  // the first 254 characters of the long line
                   "\n    !Error:  bad configline skipped.\n             line 6: " + std::string(46, 'x') + "\a"
                   "\n    2:250/27.0 is free...  ");
  // Bad lines do not stop the run, as the good lines around them are handled, but they raise the
  // status to 2.
  EXPECT_EQ(status, 2);
}

TEST_F(RunDriver, MeetsSysopsHabitsAndRefusesMistypedAddresses) {
  // A byte-order mark, comments, tabs, leading blanks, a domain, lines of
  // blanks, lone CRs; a letter in an address is a bad line, not node 0.
  host().add_directory("/fido/in17");
  // Skipped lines and lines ended by a lone CR count too, so the I7 line is number 6 and the one
  // with a domain number 7. The domain is dropped: the console shows plain 2:250/17.0.
  host().add_file("/work/vantrope.cfg",
                  "\xEF\xBB\xBF; my downlinks\r\n"
                  "# hub\n"
                  "  \t# a comment after blanks\n"
                  "\t2:250/27.0\te:\\in1 \t e:\\flags\\27.bsy\n"
                  " \t \n"
                  "2:250/I7.0 e:\\in17\r"
                  "2:250/17.0@fidonet e:\\in17\r"
                  "2:250/17.0.1 e:\\in17\n"
                  "2:250/4294967551 e:\\in17\n"
                  "2:250/99999999999.0 e:\\in17\n"
                  "4294967298:250/17 e:\\in17\n");
  // What the numbers beyond 32 bits would wrap to: node 255, node 1215752191, zone 2.
  host().add_file("/fido/out/00fa00ff.hut", "node 255's packet");
  host().add_file("/fido/out/00fa4876e7ff.hut", "node 1215752191's packet");
  // The mail that the letter in I7.0 would reach if the number were read as 0. The packet must
  // still lie here after the run.
  host().add_file("/fido/out/00fa0000.hut", "net host's packet");
  host().add_file("/fido/out/00fa0011.hut", "node 17's packet");
  host().add_file("/fido/out/00fa001b.hut", "node 27's packet");
  EXPECT_EQ(run(), "\n    2:250/27.0 is free...  "
                   "\n    !Error:  bad configline skipped.\n             line 6: 2:250/I7.0 e:\\in17\a"
                   "\n    2:250/17.0 is free...  "
                   "\n    !Error:  bad configline skipped.\n             line 8: 2:250/17.0.1 e:\\in17\a"
                   "\n    !Error:  bad configline skipped.\n             line 9: 2:250/4294967551 e:\\in17\a"
                   "\n    !Error:  bad configline skipped.\n             line 10: 2:250/99999999999.0 e:\\in17\a"
                   "\n    !Error:  bad configline skipped.\n             line 11: 4294967298:250/17 e:\\in17\a");
  EXPECT_EQ(status, 2);
  // The packets of the wrapped numbers stay: 4294967551 is 2^32 + 255 and would have hit node 255
  // if the overflow went unnoticed. Numbers that do not fit are bad lines.
  EXPECT_EQ(host().contents("/fido/out/00fa00ff.hut"), "node 255's packet");
  EXPECT_EQ(host().contents("/fido/out/00fa4876e7ff.hut"), "node 1215752191's packet");
  EXPECT_EQ(host().contents("/fido/in1/00fa001b.pkt"), "node 27's packet");
  EXPECT_EQ(host().contents("/fido/in17/00fa0011.pkt"), "node 17's packet");
  EXPECT_EQ(host().contents("/fido/out/00fa0000.hut"), "net host's packet");
}

TEST_F(RunDriver, RefusesAnOutboundThatCannotBeListedAndTouchesNothing) {
  const std::string refused =
      "\n    !Error:  can't open outbound.\a\a\a\n\n"
      "             Please check the path to your binkley-\n"
      "             style outbound.\n\n"
      "    Exiting: errorlevel = 1.\n\n";
  // Four ways to refuse: a missing directory, a path that names a file, a drive with no mapping,
  // and a missing directory under --check, which gives the same text and status as a real run.
  struct Case {
    const char* outbound;
    std::vector<std::string> options;
  } cases[] = {
      {"E:\\NOWHERE", {}},
      {"E:\\OUT\\00FA001B.HUT", {}},  // a regular file
      {"Q:\\OUT", {}},                 // a drive this host cannot see
      {"E:\\NOWHERE", {"--check"}},
  };
  for (const Case& c : cases) {
    FakeSystem fresh;
    fresh.host.set_environment("VANTROPE_DRIVE_E", "/fido");
    fresh.host.add_file("/work/vantrope.cfg", "2:250/27.0 e:\\in1\n");
    // A leftover that a normal run would clear. It must stay, since even tidying up has to wait
    // until the outbound has proved usable.
    fresh.host.add_file("/fido/in1/" + temporary_name(777, 1), "a killed run's copy");
    fresh.host.add_file("/fido/out/00fa001b.hut", "packet");
    std::vector<std::string> before = fresh.host.tree();
    int changes = 0;
    // Installed after the files are in place, so only the run's own steps count. The tree alone
    // would miss a file that is made and removed again, which the counter sees.
    count_changes(fresh.host, &changes);
    std::vector<std::string> arguments = c.options;
    // Options have to stand before the three parameters, so these are appended to the case's
    // options.
    for (const char* argument : {"2", c.outbound, "E:\\TOSSER"}) arguments.push_back(argument);
    EXPECT_EQ(run_vantrope(fresh.platform, arguments), 1) << c.outbound;
    EXPECT_EQ(fresh.console(), banner_text() + refused + footer_text(0)) << c.outbound;
    EXPECT_EQ(fresh.host.tree(), before) << c.outbound;
    EXPECT_EQ(changes, 0) << c.outbound;
  }
}

TEST_F(RunDriver, ReadsTheConfigurationNamedByAnOption) {
  // No vantrope.cfg lies in the working directory here. The packet can only be delivered if the
  // named file was really the one read.
  host().add_file("/etc/vantrope/vantrope.cfg", "2:250/27.0 e:\\in1\n");
  host().add_file("/fido/out/00fa001b.hut", "packet");
  EXPECT_EQ(run({"--config", "/etc/vantrope/vantrope.cfg", "2", "E:\\OUT", "E:\\TOSSER"}),
            "\n    2:250/27.0 is free...  ");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(host().contents("/fido/in1/00fa001b.pkt"), "packet");
}

TEST_F(RunDriver, NamesTheConfigurationThatCannotBeOpened) {
  // A directory in place of the file makes the open fail for another reason than absence. The
  // report must carry the path as given and the system's own reason.
  host().add_directory("/etc/vantrope/vantrope.cfg");
  EXPECT_EQ(run({"--config", "/etc/vantrope/vantrope.cfg", "2", "E:\\OUT", "E:\\TOSSER"}),
            "\n    !Error:  can't open configfile.\a\a\a\n"
            "             tried: /etc/vantrope/vantrope.cfg\a\n"
            "             reason: Is a directory\n\n"
            "             Please make sure a configfile exists.\n\n"
            "    Exiting: errorlevel = 1.\n\n");
  EXPECT_EQ(status, 1);
}

TEST_F(RunDriver, TakesAnEmptyOutboundAndTosserForTheWorkingDirectory) {
  host().add_file("/work/vantrope.cfg", "2:250/27.0 e:\\in1\n");
  host().add_file("/work/00fa001b.hut", "packet");
  host().add_file("/work/news.zip", "news");
  host().add_file("/work/00fa001b.flo", "^news.zip\n");
  // Empty parameters are not missing ones: the count is still three, and both stand for the
  // working directory, /work. The file named without a directory in the flow file is found there
  // as well.
  EXPECT_EQ(run({"2", "", ""}), "\n    2:250/27.0 is free...  ");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(host().contents("/fido/in1/00fa001b.pkt"), "packet");
  EXPECT_EQ(host().contents("/fido/in1/news.zip"), "news");
  EXPECT_FALSE(host().contents("/work/00fa001b.hut"));
  EXPECT_FALSE(host().contents("/work/00fa001b.flo"));
  // The check of the outbound applies to it too.
  FakeSystem fresh;
  fresh.host.add_file("/work/vantrope.cfg", "2:250/27.0 /fido/in1\n");
  // An empty outbound must not slip past the check that it can be listed. This system has no
  // mapping for E:, so its configuration uses a host path.
  fresh.host.fail(FakeHost::Op::list, "/work", FileResult::other_error);
  EXPECT_EQ(run_vantrope(fresh.platform, {"2", "", ""}), 1);
  EXPECT_NE(fresh.console().find("can't open outbound."), std::string::npos) << fresh.console();
}

TEST_F(RunDriver, TellsAFailureByItsExitStatus) {
  // Mail that waits for a busy node, a writer or another run is no failure;
  // anything else reported is.
  struct Case {
    const char* label;
    // Runs after the common files are in place, so that a case can replace one of them or break an
    // operation on them.
    std::function<void(FakeHost&)> setup;
    std::string config;
    int status;
  } cases[] = {
      {"everything moved", [](FakeHost&) {}, "2:250/27.0 e:\\in1\n", 0},
      {"a busy node", [](FakeHost& h) { h.add_file("/fido/in1/27.bsy", ""); },
       "2:250/27.0 e:\\in1 e:\\in1\\27.bsy\n", 0},
      {"a node whose flag another run holds",
       [](FakeHost& h) {
         // Makes process 777 a living one, so its flag is respected and the node counts as busy.
         // Without this line the flag would be a stale one to clear.
         h.other_processes.insert(777);
         h.add_file("/fido/out/00fa001b.bsy", busy_flag_text(777));
       },
       "2:250/27.0 e:\\in1\n", 0},
      {"a packet still being written", [](FakeHost& h) { h.lock_elsewhere("/fido/out/00fa001b.hut"); },
       "2:250/27.0 e:\\in1\n", 0},
      {"a listed file still being written", [](FakeHost& h) { h.lock_elsewhere("/fido/files/news.zip"); },
       "2:250/27.0 e:\\in1\n", 0},
      {"a bad configuration line", [](FakeHost&) {}, "2:250/27.0 e:\\in1\n2:250/x e:\\in1\n", 2},
      {"a destination that is missing", [](FakeHost&) {}, "2:250/27.0 e:\\missing\n", 2},
      {"a copy that failed", [](FakeHost& h) { h.space_left = 2; }, "2:250/27.0 e:\\in1\n", 2},
      {"a source that cannot be emptied",
       [](FakeHost& h) {
         h.add_file("/fido/out/00fa001b.flo", "#E:\\FILES\\NEWS.ZIP\n");
         h.fail(FakeHost::Op::truncate, "/fido/files/news.zip", FileResult::other_error);
       },
       "2:250/27.0 e:\\in1\n", 2},
      {"a flag that cannot be made", [](FakeHost& h) { h.fail(FakeHost::Op::create, "/fido/out/", FileResult::other_error); },
       "2:250/27.0 e:\\in1\n", 2},
  };
  for (const Case& c : cases) {
    FakeSystem fresh;
    fresh.host.set_environment("VANTROPE_DRIVE_E", "/fido");
    fresh.host.add_directory("/fido/in1");
    fresh.host.add_file("/fido/out/00fa001b.hut", "packet");
    fresh.host.add_file("/fido/files/news.zip", "news");
    fresh.host.add_file("/fido/out/00fa001b.flo", "^E:\\FILES\\NEWS.ZIP\n");
    fresh.host.add_file("/work/vantrope.cfg", c.config);
    // Must come after all the files are added: the case whose source cannot be emptied overwrites
    // the flow file written above, turning its "^" line into a "#" line.
    c.setup(fresh.host);
    EXPECT_EQ(run_vantrope(fresh.platform, {"2", "E:\\OUT", "E:\\TOSSER"}), c.status)
        << c.label << fresh.console();
  }
}

TEST_F(RunDriver, KeepsAnEntryThatNamesFilesInSeveralLetterCases) {
  // Either may be the one meant: the entry fails, and stays for the sysop.
  for (const char* prefix : {"#", "^", ""}) {
    FakeSystem fresh;
    fresh.host.set_environment("VANTROPE_DRIVE_E", "/fido");
    fresh.host.add_directory("/fido/in1");
    fresh.host.add_file("/fido/files/NEWS.ZIP", "upper");
    fresh.host.add_file("/fido/files/News.Zip", "mixed");
    const std::string line = std::string(prefix) + "E:\\FILES\\news.zip\r\n";
    fresh.host.add_file("/fido/out/00fa001b.flo", line + "^E:\\FILES\\GONE.ZIP\n");
    fresh.host.add_file("/work/vantrope.cfg", "2:250/27.0 e:\\in1\n");
    EXPECT_EQ(run_vantrope(fresh.platform, {"2", "E:\\OUT", "E:\\TOSSER"}), 2) << prefix;
    const std::string console = fresh.console();
    // Cuts off banner and footer as the fixture's run() does, which works only on the fixture's
    // own system. The unclear name is reported without a reason, as no operation of the host
    // failed, while the missing file has one.
    EXPECT_EQ(console.substr(banner_text().size(), console.size() - banner_text().size() - footer_text(0).size()),
              "\n    2:250/27.0 is free...  "
              "\n    !Error:  Can't open sourcefile.\n             tried: E:\\FILES\\news.zip\a"
              "\n    !Error:  Can't open sourcefile.\n             tried: E:\\FILES\\GONE.ZIP\a"
              "\n             reason: No such file or directory")
        << prefix;
    // The flow file is rewritten with the unclear line alone, its CR LF kept. The line for
    // GONE.ZIP is dropped, since a file that is not there cannot be sent later either.
    EXPECT_EQ(fresh.host.contents("/fido/out/00fa001b.flo"), line) << prefix;
    EXPECT_EQ(fresh.host.contents("/fido/files/NEWS.ZIP"), "upper") << prefix;
    EXPECT_EQ(fresh.host.contents("/fido/files/News.Zip"), "mixed") << prefix;
    EXPECT_FALSE(fresh.host.contents("/fido/in1/news.zip")) << prefix;
  }
}

TEST_F(RunDriver, CountsAnUnknownOrIncompleteOptionAsAWrongParameterCount) {
  host().add_file("/work/vantrope.cfg", "2:250/27.0 e:\\in1\n");
  // Covers an unknown option alone and after a known one, an option without its value, an option
  // after the parameters, which makes four of them, and a known option with only two left.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--dry-run", "2", "E:\\OUT", "E:\\TOSSER"},
           {"--check", "--verbose", "2", "E:\\OUT", "E:\\TOSSER"},
           {"--config"},
           {"2", "E:\\OUT", "E:\\TOSSER", "--check"},  // options come first
           {"--check", "2", "E:\\OUT"},
       }) {
    // Has no configuration, so the usage text also shows that the options are judged before the
    // configuration is opened. The other order would end in the report that it can't be opened.
    FakeSystem fresh;
    EXPECT_EQ(run_vantrope(fresh.platform, arguments), 1) << arguments[0];
    EXPECT_EQ(fresh.console(), banner_text() + USAGE + footer_text(0)) << arguments[0];
  }
}

TEST_F(RunDriver, ChecksWhatARunWouldDoAndTouchesNothing) {
  host().add_directory("/fido/in2");
  // One node for each outcome: 27 has mail, 28 is held by its own flag, 29 has only an empty flow
  // file and 30 is held by a flag in the outbound. The bad line is number 4.
  host().add_file("/work/vantrope.cfg",
                  "2:250/27.0 e:\\in1\n"
                  "2:250/28.0 e:\\in2 e:\\flags\\28.bsy\n"
                  "2:250/29.0 e:\\in2\n"
                  "bad line\n"
                  "2:250/30.0 e:\\in2\n");
  host().add_file("/fido/flags/28.bsy", "");
  host().add_file("/fido/out/00fa001c.hut", "busy node's packet");
  host().add_file("/fido/out/00fa001b.hut", "hold");
  host().add_file("/fido/out/00fa001b.out", "normal");
  // Takes the first packet name. As nothing is really written, the check has to remember the names
  // it has planned: the hold packet gets 00fa001c.pkt, and the normal one must skip both names and
  // get 00fa001d.pkt.
  host().add_file("/fido/in1/00fa001b.pkt", "taken");
  // One line for each treatment: deleted, emptied and left alone after sending, and one whose file
  // is missing and whose line a run would drop.
  host().add_file("/fido/out/00fa001b.flo",
                  "^E:\\FILES\\A.ZIP\r\n#E:\\FILES\\NEWS.ZIP\r\nE:\\FILES\\INFO.TXT\r\n^E:\\FILES\\GONE.ZIP\r\n");
  host().add_file("/fido/files/a.zip", "attached");
  host().add_file("/fido/files/news.zip", "news");
  host().add_file("/fido/files/info.txt", "info");
  host().add_file("/fido/out/00fa001d.flo", "");
  // 30 is 1e in hexadecimal. The check respects this flag as a run does, and raises none of its
  // own, since that would be a change.
  host().add_file("/fido/out/00fa001e.bsy", "another program's flag");
  host().add_file("/fido/in1/" + temporary_name(777, 1), "a killed run's copy");
  std::vector<std::string> before = host().tree();
  int changes = 0;
  count_changes(host(), &changes);
  EXPECT_EQ(run({"--check", "2", "E:\\OUT", "E:\\TOSSER"}),
            "\n    2:250/27.0 is free...  "
            "."  // the first name is taken
            "\n        E:\\OUT\\00fa001b.hut -> e:\\in1\\00fa001c.pkt"
            ".."  // and the second is the hold packet's
            "\n        E:\\OUT\\00fa001b.out -> e:\\in1\\00fa001d.pkt"
            "\n        E:\\OUT\\00fa001b.flo:"
            "\n          ^E:\\FILES\\A.ZIP -> e:\\in1\\A.ZIP, then deleted"
            "\n          #E:\\FILES\\NEWS.ZIP -> e:\\in1\\NEWS.ZIP, then emptied"
            "\n          E:\\FILES\\INFO.TXT -> e:\\in1\\INFO.TXT"
            "\n          ^E:\\FILES\\GONE.ZIP: not found, line dropped"
            "\n    2:250/28.0 is busy...  "
            "\n    2:250/29.0 is free...  "
            "\n        E:\\OUT\\00fa001d.flo: empty, a poll request, kept"
            "\n    !Error:  bad configline skipped.\n             line 4: bad line\a"
            "\n    2:250/30.0 is busy...  ");
  EXPECT_EQ(status, 1) << "a bad line";
  // The tree shows that nothing was left different, the killed run's copy included, and the
  // counter that nothing was changed and put back in between.
  EXPECT_EQ(host().tree(), before);
  EXPECT_EQ(changes, 0);

  // Without the bad line the same outbound gives 0, although GONE.ZIP is still listed: a missing
  // file whose line would be dropped is told but does not count against the check.
  host().add_file("/work/vantrope.cfg", "2:250/27.0 e:\\in1\n");
  // A second Platform on the same host starts this run over the files that the first one left
  // untouched.
  Platform next_run(host());
  EXPECT_EQ(run_vantrope(next_run, {"--check", "2", "E:\\OUT", "E:\\TOSSER"}), 0);
}

TEST_F(RunDriver, SurvivesOddBytesInTheConfiguration) {
  // The length is given because the text holds NUL characters, at the first of which the plain
  // constructor would stop. The 50 characters end with the x, so the last line has no line break
  // of its own.
  std::string config("2:250/27.0 e:\\in1\r2:250/1.0 e:\\x\r\t\xff\xfe\0\0\n\xC4:1/2.3 \0 x\n", 50);
  host().add_file("/work/vantrope.cfg", config);
  std::string shown = run();
  EXPECT_EQ(status, 2);
  EXPECT_EQ(shown.substr(0, 28), "\n    2:250/27.0 is free...  ");
  // A lone CR ends a line: the NULs stand on line 3.
  EXPECT_NE(shown.find("line 4: \xC4:1/2.3 "), std::string::npos);
}

TEST_F(RunDriver, RefusesAHomeZoneThatIsNoNumber) {
  // Taken as zone 0, a mistyped zone would find no node's mail and call
  // every node free: a failure that looks like success.
  for (const char* zone : {"two", "2x", "", "-2", "+2", " 2", "2 ", "4294967298"}) {
    FakeSystem fresh;
    int changes = 0;
    bool config_opened = false;
    fresh.host.before = [&](FakeHost::Op op, const std::string& path) {
      config_opened |= path.find("vantrope") != std::string::npos;
      // Stricter than count_changes: every step other than looking, listing or opening for reading
      // counts, so new kinds of operation are caught too.
      changes += op != FakeHost::Op::look && op != FakeHost::Op::list && op != FakeHost::Op::open_read;
    };
    fresh.host.set_environment("VANTROPE_DRIVE_E", "/fido");
    fresh.host.add_file("/work/vantrope.cfg", "2:250/27.0 e:\\in1\n");
    fresh.host.add_file("/fido/out/00fa001b.hut", "home zone");
    EXPECT_EQ(run_vantrope(fresh.platform, {zone, "E:\\OUT", "E:\\TOSSER"}), 1) << zone;
    // The footer follows the bell directly. This refusal has neither the hint nor the "Exiting"
    // line that the usage text carries.
    EXPECT_EQ(fresh.console(), banner_text() + "\n    !Error:  Bad home zone.\n             tried: " + zone + "\a" +
                                   footer_text(0))
        << zone;
    EXPECT_FALSE(config_opened) << zone;
    EXPECT_EQ(changes, 0) << zone;
  }
  host().add_file("/work/vantrope.cfg", "2:250/27.0 e:\\in1\n");
  host().add_file("/fido/out/00fa001b.hut", "home zone");
  host().add_file("/fido/out.002/00fa001b.hut", "zone 2 as another zone");
  // Leading zeros are allowed, and 002 is zone 2, the zone of the node. Its mail is therefore in
  // the plain outbound and not in the one with the extension .002. The backslash at the end of the
  // path does no harm.
  EXPECT_EQ(run({"002", "E:\\OUT\\", "E:\\TOSSER"}), "\n    2:250/27.0 is free...  ");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(host().contents("/fido/in1/00fa001b.pkt"), "home zone");
}

TEST_F(RunDriver, GoesOnAfterFailedTransfers) {
  // The first node fails because its destination is missing. The second must still get its turn,
  // and the status stays 2 although its packet arrives.
  host().add_file("/work/vantrope.cfg", "2:250/27.0 e:\\missing\n2:250/28.0 e:\\in1\n");
  host().add_file("/fido/out/00fa001b.hut", "hold");
  host().add_file("/fido/out/00fa001c.hut", "next");
  EXPECT_EQ(run(), "\n    2:250/27.0 is free...  "
                   "\n    !Error:  Can't creat destinationfile.\n             tried: e:\\missing\\00fa001b.pkt\a"
                   "\n             reason: No such file or directory"
                   "\n    2:250/28.0 is free...  ");
  EXPECT_EQ(status, 2);
  EXPECT_EQ(host().contents("/fido/out/00fa001b.hut"), "hold");
  EXPECT_EQ(host().contents("/fido/in1/00fa001c.pkt"), "next");
  // The failed transfer must close what it had opened, or a long configuration with many failures
  // would run out of files.
  EXPECT_EQ(host().open_files(), 0);
}

TEST_F(RunDriver, EmptiesAFileOnlyOnceNoFlowFileListsIt) {
  // A "#" file listed by two flow files, delivered through one of them while
  // the other still lists it: emptied now, it would be sent empty over its
  // own copy by the next run.
  const std::string write = "\n    !Error:  Can't write destinationfile.\n             tried: e:\\in1\\news.zip\a";
  const std::string unmapped = "\n    !Error:  Can't open sourcefile.\n             tried: Q:\\FAR.ZIP\a";
  struct Case {
    const char* label;
    std::string hold_flow;
    std::string normal_flow;
    std::function<void(FakeHost&)> fault;
    std::string console;
  } cases[] = {
      {"the other flow file cannot be rewritten", "#E:\\FILES\\NEWS.ZIP\r\n", "#E:\\FILES\\NEWS.ZIP\r\n^Q:\\FAR.ZIP\r\n",
       [](FakeHost& host) { host.fail(FakeHost::Op::rename, "/fido/out/00fa001b.flo", FileResult::other_error); },
       unmapped},
      {"the other line's copy failed", "#e:\\files\\news.zip\r\n", "#E:\\FILES\\NEWS.ZIP\r\n",
       [](FakeHost& host) { host.fail(FakeHost::Op::read, "/fido/files/news.zip", FileResult::other_error, 0, 1); },
       write},
  };
  // Second case: the hold file's line is tried first and its read fails, as the name in small
  // letters in the report shows. The normal file's line then succeeds, and its copy bears the name
  // in capitals.
  for (const Case& c : cases) {
    FakeSystem fresh;
    FakeHost& host = fresh.host;
    host.set_environment("VANTROPE_DRIVE_E", "/fido");
    host.add_file("/work/vantrope.cfg", "2:250/27.0 e:\\in1\n");
    host.add_directory("/fido/in1");
    host.add_file("/fido/files/news.zip", "news");
    host.add_file("/fido/out/00fa001b.hlo", c.hold_flow);
    host.add_file("/fido/out/00fa001b.flo", c.normal_flow);
    c.fault(host);
    run_vantrope(fresh.platform, {"2", "E:\\OUT", "E:\\TOSSER"});
    // Looks for the text within the console and does not compare the whole, so further reports may
    // follow. The status is not checked here.
    EXPECT_NE(fresh.console().find("\n    2:250/27.0 is free...  " + c.console + "\n"), std::string::npos) << c.label;
    EXPECT_EQ(host.contents("/fido/in1/NEWS.ZIP"), "news") << c.label;
    // The source must keep its text, because the flow file that is left still names it. The next
    // run then sends the same content again instead of an empty file.
    EXPECT_EQ(host.contents("/fido/files/news.zip"), "news") << c.label;
    bool hold_kept = host.contents("/fido/out/00fa001b.hlo").has_value();
    bool normal_kept = host.contents("/fido/out/00fa001b.flo").has_value();
    // Exactly one flow file must remain: .flo in the first case and .hlo in the second. Both gone
    // would leave nothing to retry from, and both kept would mean that a delivery was not
    // recorded.
    EXPECT_TRUE(hold_kept != normal_kept) << c.label;
  }
}

TEST_F(RunDriver, ListsEachDirectoryOnce) {
  // Nodes sharing an outbound and a destination, with and without mail (the
  // destination is still known at the last node with mail), and
  // a leftover of a killed run to clear in each directory.
  host().add_file("/work/vantrope.cfg", "2:250/27.0 e:\\in1\n2:250/28.0 e:\\in1\n2:250/29.0 e:\\in1\n");
  host().add_file("/fido/out/00fa001c.hut", "hold");
  host().add_file("/fido/out/00fa001d.out", "normal");
  host().add_file("/fido/out/.vantrope-77-0000000000000001.tmp", "killed");
  host().add_file("/fido/in1/.vantrope-77-0000000000000002.tmp", "killed");
  // Taken before the run, as the counting starts with this call. The map then fills while the run
  // goes on.
  const std::map<std::string, int>& listings = count_listings();
  EXPECT_EQ(run(), "\n    2:250/27.0 is free...  \n    2:250/28.0 is free...  \n    2:250/29.0 is free...  ");
  EXPECT_EQ(host().contents("/fido/in1/00fa001c.pkt"), "hold");
  EXPECT_EQ(host().contents("/fido/in1/00fa001d.pkt"), "normal");
  // E:\OUT is /fido/out in another letter case: /fido is listed once to
  // find it, when the run opens the outbound before anything else; from
  // then on the outbound is the directory opened then, and its spelling is
  // not tried again. The outbound is looked at afresh once more for the
  // node with mail, for a flag in another letter case beside the one it
  // raised.
  EXPECT_EQ(listings, (std::map<std::string, int>{{"/fido", 1}, {"/fido/in1", 1}, {"/fido/out", 2}}));
  EXPECT_FALSE(host().contents("/fido/out/.vantrope-77-0000000000000001.tmp"));
  EXPECT_FALSE(host().contents("/fido/in1/.vantrope-77-0000000000000002.tmp"));
}

TEST_F(RunDriver, KnowsADestinationWrittenInAnotherLetterCaseAsTheSame) {
  // The last node names the first one's destination in other letters: what
  // the run knows of it is kept until then.
  host().add_file("/work/vantrope.cfg", "2:250/27.0 e:\\in1\n2:250/28.0 E:\\IN1\n");
  host().add_file("/fido/out/00fa001b.hut", "hold");
  host().add_file("/fido/out/00fa001c.out", "normal");
  const std::map<std::string, int>& listings = count_listings();
  EXPECT_EQ(run(), "\n    2:250/27.0 is free...  \n    2:250/28.0 is free...  ");
  EXPECT_EQ(host().contents("/fido/in1/00fa001b.pkt"), "hold");
  EXPECT_EQ(host().contents("/fido/in1/00fa001c.pkt"), "normal");
  // at() throws if the directory was not listed at all, so this fails for no listing as well as
  // for two. One listing shows that both spellings led to the same stored knowledge, leftovers and
  // taken names included.
  EXPECT_EQ(listings.at("/fido/in1"), 1);
}

TEST_F(RunDriver, HoldsANodeOnlyByItsOwnBusyFlag) {
  // The node after a busy one has no busy flag of its own.
  host().add_file("/work/vantrope.cfg", "2:250/27.0 e:\\in1 e:\\flags\\27.bsy\n2:250/28.0 e:\\in1\n");
  host().add_file("/fido/flags/27.bsy", "");
  host().add_file("/fido/out/00fa001c.hut", "packet");
  EXPECT_EQ(run(), "\n    2:250/27.0 is busy...  \n    2:250/28.0 is free...  ");
  EXPECT_EQ(host().contents("/fido/in1/00fa001c.pkt"), "packet");
}

}  // namespace
}  // namespace vantrope

namespace vantrope {
namespace {

// A node whose destination lies on another file system: copies, one sync.
class RunDriverAcross : public RunDriver {
 protected:
  // Adds to the usual directories one packet of two full blocks, a small packet, and a flow file
  // with one file to empty and one to delete. That way all kinds of source pass through a single
  // turn.
  void SetUp() override {
    RunDriver::SetUp();
    // Makes the destination a file system of its own. A rename cannot cross that border, so each
    // file is copied to a temporary there, which is what the order of syncs in these tests is
    // about.
    host().add_mount("/fido/in1");
    host().add_file("/work/vantrope.cfg", "2:250/27.0 e:\\in1\n");
    // 2 * 10480 = 20960 bytes make the turning glyph move twice, "\b|\b/" on the console. The
    // files of 4 and 6 bytes do not turn it at all.
    host().add_file("/fido/out/00fa001b.hut", std::string(2 * 10480, 'h'));
    host().add_file("/fido/out/00fa001b.out", "normal");
    host().add_file("/fido/files/news.zip", "news");
    host().add_file("/fido/files/mail.zip", "mail");
    host().add_file("/fido/out/00fa001b.flo", "#E:\\FILES\\NEWS.ZIP\r\n^E:\\FILES\\MAIL.ZIP\r\n");
  }
};

TEST_F(RunDriverAcross, SyncsOnceBeforeNamingAndTouchesSourcesLast) {
  // The dot after the glyph stands for 00fa001b.pkt, which the second packet found taken. The name
  // counts as taken although the first packet is still under its temporary name at that time.
  EXPECT_EQ(run(), "\n    2:250/27.0 is free...  \b|\b/.");
  EXPECT_EQ(host().contents("/fido/in1/00fa001b.pkt"), std::string(2 * 10480, 'h'));
  EXPECT_EQ(host().contents("/fido/in1/00fa001c.pkt"), "normal");
  EXPECT_EQ(host().contents("/fido/in1/NEWS.ZIP"), "news");
  EXPECT_EQ(host().contents("/fido/in1/MAIL.ZIP"), "mail");
  // A "#" file is emptied but keeps its name, while the "^" file below is gone altogether.
  EXPECT_EQ(host().contents("/fido/files/news.zip"), "");
  EXPECT_FALSE(host().contents("/fido/files/mail.zip"));

  // Leave out the busy flag's own steps: what is left is the delivery's order.
  std::vector<std::string> delivery;
  // The second text names the outbound only, so the temporaries in /fido/in1 stay in the list.
  for (const std::string& change : host().changes) {
    if (change.find(".bsy") == std::string::npos && change.find("/fido/out/.vantrope-") == std::string::npos) {
      delivery.push_back(change);
    }
  }
  // The order protects the mail if the machine stops midway. Until the names in /fido/in1 are on
  // disk, every source is still whole; after that, the copies are complete under their final
  // names. Moving a removal or the emptying in front of that sync could lose mail.
  EXPECT_EQ(delivery, (std::vector<std::string>{
                          "sync_directory /fido/out",  // the run's flag file, before any copy
                          "create /fido/in1/.vantrope-4242-0000000000000002.tmp",  // four temporary copies
                          "create /fido/in1/.vantrope-4242-0000000000000003.tmp",
                          "create /fido/in1/.vantrope-4242-0000000000000004.tmp",
                          "create /fido/in1/.vantrope-4242-0000000000000005.tmp",
                          "sync /fido/in1/.vantrope-4242-0000000000000002.tmp",  // each put on disk
                          "sync /fido/in1/.vantrope-4242-0000000000000003.tmp",
                          "sync /fido/in1/.vantrope-4242-0000000000000004.tmp",
                          "sync /fido/in1/.vantrope-4242-0000000000000005.tmp",
                          "rename /fido/in1/00fa001b.pkt",  // then their names
                          "rename /fido/in1/00fa001c.pkt",
                          "rename /fido/in1/NEWS.ZIP",
                          "rename /fido/in1/MAIL.ZIP",
                          "sync_directory /fido/in1",  // and the names on disk
                          "remove /fido/out/00fa001b.hut",  // only then any source
                          "remove /fido/out/00fa001b.out",
                          "remove /fido/files/mail.zip",
                          "remove /fido/out/00fa001b.flo",  // a "#" file only once no flow file lists it,
                          "sync_directory /fido/out",       // on disk
                          "empty /fido/files/news.zip",
                          // On a volume that writes inodes and blocks in no
                          // order, the emptying at once: its freed blocks
                          // may go to another file.
                          "sync /fido/files/news.zip",
                          // Without a journal, a removed source's inode may
                          // be another file's before its removal is on
                          // disk: that removal goes on disk while it is
                          // still held.
                          "sync_directory /fido/files",
                      }));
}

// A volume whose journal puts each change on disk in order costs the
// emptying no sync of its own.
TEST_F(RunDriverAcross, PutsAnEmptyingOnDiskOnlyWhereTheVolumeWritesInNoOrder) {
  // Names the root, where the sources and the outbound lie. The emptying itself must still happen,
  // so the test looks for that step as well as for the missing sync after it.
  host().journals_renames = {"/"};
  EXPECT_EQ(run(), "\n    2:250/27.0 is free...  \b|\b/.");
  EXPECT_EQ(host().contents("/fido/files/news.zip"), "");
  const std::vector<std::string>& changes = host().changes;
  EXPECT_NE(std::find(changes.begin(), changes.end(), "empty /fido/files/news.zip"), changes.end());
  EXPECT_EQ(std::find(changes.begin(), changes.end(), "sync /fido/files/news.zip"), changes.end());
}

TEST_F(RunDriverAcross, WritesUtf8AndNoTurningGlyphIntoTheJournal) {
  // The journal keeps every backspace and stores a line with a bell or
  // other bytes that are not UTF-8 text as a blob; dots stay, reports are
  // stored at the error priority, and each delivered file gets a line.
  host().journal = true;
  host().fail(FakeHost::Op::read, "/fido/files/mail.zip", FileResult::other_error, 0, -1, "Input/output error");
  // run() cannot be used here, as it expects the banner in its original bytes. In the journal,
  // banner and footer are converted from code page 437 to UTF-8.
  EXPECT_EQ(run_vantrope(system.platform, {"2", "E:\\OUT", "E:\\TOSSER"}), 2);
  // The glyph is gone but the dot stays, and the reports have no bell. Each line of a report
  // carries its own "<3>", because the journal reads the priority line by line. The failed file
  // gets no delivery line; the other three do, with host paths and sizes.
  EXPECT_EQ(system.console(), cp437_to_utf8(banner_text()) + "\n    2:250/27.0 is free...  ." +
                                  "\n<3>    !Error:  Can't write destinationfile. (node 2:250/27.0)"
                                  "\n<3>             tried: e:\\in1\\MAIL.ZIP"
                                  "\n<3>             reason: Input/output error" +
                                  "\n    /fido/out/00fa001b.hut -> /fido/in1/00fa001b.pkt (20960 bytes)"
                                  "\n    /fido/out/00fa001b.out -> /fido/in1/00fa001c.pkt (6 bytes)"
                                  "\n    /fido/files/news.zip -> /fido/in1/NEWS.ZIP (4 bytes)" +
                                  cp437_to_utf8(footer_text(0)));
  EXPECT_EQ(host().contents("/fido/in1/00fa001b.pkt"), std::string(2 * 10480, 'h'));
}

TEST_F(RunDriverAcross, KeepsEverySourceWhenTheSyncFails) {
  // Covers everything below the destination, so all four copies fail at the moment they are put on
  // disk, after they were written in full.
  host().fail(FakeHost::Op::sync, "/fido/in1", FileResult::no_space);
  const std::string write = "\n    !Error:  Can't write destinationfile.\n             tried: e:\\in1\\";
  const std::string full = "\a\n             reason: No space left on device";
  // The reports name the final names, though no copy ever took one. They were chosen before the
  // sync, as the dot for the second packet shows.
  EXPECT_EQ(run(), "\n    2:250/27.0 is free...  \b|\b/." + write + "00fa001b.pkt" + full + write + "00fa001c.pkt" + full +
                       write + "NEWS.ZIP" + full + write + "MAIL.ZIP" + full);
  // /fido/in1 must be empty: the copies that could not be put on disk are removed and not left as
  // temporaries. All sources are still there, and no flag remains in the outbound.
  EXPECT_EQ(host().tree(), (std::vector<std::string>{
                               "/fido/", "/fido/files/", "/fido/files/mail.zip", "/fido/files/news.zip", "/fido/in1/",
                               "/fido/out/", "/fido/out/00fa001b.flo", "/fido/out/00fa001b.hut",
                               "/fido/out/00fa001b.out", "/fido/tosser/", "/work/", "/work/vantrope.cfg"}));
  EXPECT_EQ(host().contents("/fido/files/news.zip"), "news");
  // The flow file must be the same to the last byte, with both lines and their line ends, so that
  // the next run finds the same work to do.
  EXPECT_EQ(host().contents("/fido/out/00fa001b.flo"), "#E:\\FILES\\NEWS.ZIP\r\n^E:\\FILES\\MAIL.ZIP\r\n");
}

}  // namespace
}  // namespace vantrope
