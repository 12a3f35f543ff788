/*
 * Checks the log by whole runs over a fake host, comparing the file's full text with what is
 * expected, and checks the two text helpers directly. Log lines share one stamp and the summary
 * tells 0 seconds, because the fake's clock and process id stand still during these runs. seed()
 * lays out the outbound that the first and third tests share; its sizes and its faulty entries are
 * what the expected totals count.
 */
#include "run/run_log.h"

#include <gtest/gtest.h>

#include "platform/fake_host.h"
#include "run/banner.h"
#include "run/driver.h"

namespace vantrope {
namespace {

const std::vector<std::string> ARGUMENTS = {"2", "E:\\OUT", "E:\\TOSSER"};

// A run over one node with mail, one busy, one missing entry and a bad line.
void seed(FakeHost& host) {
  // Maps drive E: to /fido, so E:\OUT in the arguments is /fido/out here.
  host.set_environment("VANTROPE_DRIVE_E", "/fido");
  host.add_directory("/fido/in1");
  host.add_directory("/fido/in2");
  host.add_directory("/fido/tosser");
  // The flag that the last configuration line names already stands, which makes 2:250/28.0 the
  // busy node.
  host.add_file("/fido/flags/28.bsy", "");
  // The name is the node's net and number in hexadecimal: 250 is 00fa and 27 is 001b. These 6
  // bytes and the 5 of news.zip make the 11 bytes moved.
  host.add_file("/fido/out/00fa001b.hut", "packet");
  host.add_file("/fido/files/news.zip", "news!");
  // The second file does not exist, so it gives the node's failure; the escape byte in its name
  // must appear as "?" in the log.
  host.add_file("/fido/out/00fa001b.flo", "^E:\\FILES\\NEWS.ZIP\n^E:\\FILES\\GONE\x1b.ZIP\n");
  host.add_file("/work/vantrope.cfg", "2:250/27.0 e:\\in1\n2:250/x e:\\in1\n2:250/28.0 e:\\in2 e:\\flags\\28.bsy\n");
}

TEST(RunLog, AppendsDatedPlainLinesWhateverTheConsoleIs) {
  const std::string stamp = "2026-12-18T05:46:36+01:00 vantrope[4242]: ";
  // Must still head the file afterwards: the log appends and does not truncate.
  const std::string before = "an older run's line\n";
  for (bool journal : {false, true}) {
    FakeSystem system;
    seed(system.host);
    system.host.journal = journal;
    system.host.add_file("/var/log/vantrope.log", before);
    std::vector<std::string> arguments = {"--log", "/var/log/vantrope.log"};
    arguments.insert(arguments.end(), ARGUMENTS.begin(), ARGUMENTS.end());
    EXPECT_EQ(run_vantrope(system.platform, arguments), 2);
    // The order counts as well: the missing file is reported ahead of both deliveries, and the bad
    // line between the two nodes.
    EXPECT_EQ(system.host.contents("/var/log/vantrope.log"),
              before + stamp + "start: vantrope --log /var/log/vantrope.log 2 E:\\OUT E:\\TOSSER\n" +
                  stamp + "node 2:250/27.0 served\n" +
                  stamp + "node 2:250/27.0 failed: Can't open sourcefile. tried: E:\\FILES\\GONE?.ZIP; "
                          "reason: No such file or directory\n" +
                  stamp + "node 2:250/27.0 delivered /fido/out/00fa001b.hut -> /fido/in1/00fa001b.pkt (6 bytes)\n" +
                  stamp + "node 2:250/27.0 delivered /fido/files/news.zip -> /fido/in1/NEWS.ZIP (5 bytes)\n" +
                  stamp + "failed: bad configline skipped. line 2: 2:250/x e:\\in1\n" +
                  stamp + "node 2:250/28.0 busy\n" +
                  stamp + "end: 1 nodes served, 1 busy, 1 failed; 2 files, 11 bytes moved; 2 reports; "
                          "exit status 2; 0 seconds\n")
        << journal;
    // The console is as it would be without the log.
    FakeSystem unlogged;
    seed(unlogged.host);
    unlogged.host.journal = journal;
    EXPECT_EQ(run_vantrope(unlogged.platform, ARGUMENTS), 2);
    EXPECT_EQ(system.console(), unlogged.console()) << journal;
  }
}

TEST(RunLog, QuotesAnArgumentThatWouldNotStandAlone) {
  FakeSystem system;
  // With no nodes configured, the log holds just its start and end lines and the run exits with 0.
  system.host.add_file("/work/vantrope.cfg", "");
  EXPECT_EQ(run_vantrope(system.platform, {"--log", "/work/a log", "2", "", ""}), 0);
  const std::string stamp = "2026-12-18T05:46:36+01:00 vantrope[4242]: ";
  EXPECT_EQ(system.host.contents("/work/a log"),
            stamp + "start: vantrope --log \"/work/a log\" 2 \"\" \"\"\n" + stamp +
                "end: 0 nodes served, 0 busy, 0 failed; 0 files, 0 bytes moved; 0 reports; exit status 0; 0 seconds\n");
}

// Opening the log comes before the nodes' work: a failure gives exit status 1 and leaves the
// seeded mail where it was.
TEST(RunLog, ALogThatCannotBeOpenedStopsTheRunBeforeAnythingIsTouched) {
  struct Case {
    const char* label;
    std::function<void(FakeHost&)> setup;
    std::string reason;
  } cases[] = {
      {"a directory", [](FakeHost& h) { h.add_directory("/var/log/vantrope.log"); }, "Is a directory"},
      {"a missing directory", [](FakeHost&) {}, "No such file or directory"},
      {"refused",
       [](FakeHost& h) {
         h.add_directory("/var/log");
         h.fail(FakeHost::Op::create, "/var/log/", FileResult::other_error);
       },
       "Permission denied"},
  };
  for (const Case& c : cases) {
    FakeSystem system;
    seed(system.host);
    c.setup(system.host);
    std::vector<std::string> before = system.host.tree();
    int changes = 0;
    system.host.before = [&](FakeHost::Op op, const std::string& path) {
      // Counts each operation that is neither a look nor a listing, leaving out the attempt on the
      // log itself. It would catch something made and removed again, which comparing the trees
      // before and after would miss.
      changes += op != FakeHost::Op::look && op != FakeHost::Op::list && path.find("vantrope.log") == std::string::npos;
    };
    std::vector<std::string> arguments = {"--log", "/var/log/vantrope.log"};
    arguments.insert(arguments.end(), ARGUMENTS.begin(), ARGUMENTS.end());
    EXPECT_EQ(run_vantrope(system.platform, arguments), 1) << c.label;
    EXPECT_EQ(system.console(), banner_text() +
                                    "\n    !Error:  can't open logfile.\a\a\a\n"
                                    "             tried: /var/log/vantrope.log\a\n"
                                    "             reason: " + c.reason + "\n\n"
                                    "    Exiting: errorlevel = 1.\n\n" + footer_text(0))
        << c.label;
    EXPECT_EQ(system.host.tree(), before) << c.label;
    EXPECT_EQ(changes, 0) << c.label;
  }
}

TEST(RunLog, WritesPlainUtf8AndDatesWithTheOffset) {
  struct Case {
    std::string text;
    std::string plain;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC3\x84rger \xE2\x94\x82 \xF0\x9F\x93\xAC", "\xC3\x84rger \xE2\x94\x82 \xF0\x9F\x93\xAC"},
      {"bell\a back\b esc\x1b[2J nl\n del\x7f", "bell? back? esc?[2J nl? del?"},
      {"cp437 \xBA\xB3\xC4 ", "cp437 ??? "},
      {"cut \xE2\x94", "cut ??"},
      {"overlong \xC0\xAF surrogate \xED\xA0\x80", "overlong ?? surrogate ???"},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_utf8(c.text), c.plain) << c.text;
  EXPECT_EQ(iso_8601({2027, 1, 2, 3, 4, 5, -(3 * 3600 + 30 * 60)}), "2027-01-02T03:04:05-03:30");
  // A zero offset is written out as "+00:00", not as "Z".
  EXPECT_EQ(iso_8601({2026, 12, 18, 23, 59, 59, 0}), "2026-12-18T23:59:59+00:00");
}

}  // namespace
}  // namespace vantrope
