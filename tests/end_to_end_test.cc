// The built program, run on real directories.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string_view>
#include <utility>

#include "outbound/flow_lines.h"
#include "platform/platform.h"
#include "platform/posix_host.h"
#include "run/banner.h"
#include "run/driver.h"
#include "run/version.h"
#include "tests/scratch.h"

namespace vantrope {
namespace {

using testing::ProgramRun;
using testing::ScratchDirectory;

// The whole output of a run that took less than a second.
std::string framed(const std::string& middle) { return banner_text() + middle + footer_text(0); }

// Gives a test a scratch directory and a short way to run the built program on it. A test writes
// the configuration, outbound and destinations through scratch, starts the program, then compares
// exit status, console text and the files left behind. GoogleTest builds a new fixture for each
// test, so no test sees another's files.
class EndToEnd : public ::testing::Test {
 protected:
  // The first argument is the zone of the plain outbound: with "2", packets for 2:250 lie in
  // Outbound itself, while those for zone 21 lie in Outbound.015 (hexadecimal 15 is 21). Tosser is
  // passed but mostly not created.
  ProgramRun run() { return scratch.run({"2", scratch.at("Outbound"), scratch.at("Tosser")}); }
  ScratchDirectory scratch;
};

TEST_F(EndToEnd, RefusesWrongArgumentCounts) {
  // With a configuration in place, the number of arguments is the one thing left to refuse.
  scratch.write("vantrope.cfg", "");
  // None, two and four arguments: both neighbours of the right count, three, and the empty case.
  // The first element spells out its type because the loop deduces the list's element type from
  // it; bare braces give nothing to deduce from.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"2", "out"}, {"2", "out", "tosser", "extra"}}) {
    ProgramRun result = scratch.run(arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, framed(usage_report())) << arguments.size() << " arguments";
  }
}

TEST_F(EndToEnd, AnswersHelpAndVersionOnStandardOutput) {
  // No configuration is written here, so both options must be answered before one is looked for.
  // Their output is compared without framed(): the version is a single bare line that scripts can
  // read.
  ProgramRun version = scratch.run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, std::string("vantrope ") + VANTROPE_VERSION + "\n");
  ProgramRun help = scratch.run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.output, help_text());
}

TEST_F(EndToEnd, NeedsItsConfiguration) {
  ProgramRun missing = run();
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.output, framed("\n    !Error:  can't open configfile.\a\a\a\n"
                                   "             tried: vantrope.cfg\a\n"
                                   "             reason: No such file or directory\n\n"
                                   "             Please make sure a configfile exists.\n\n"
                                   "    Exiting: errorlevel = 1.\n\n"));
  // An empty configuration names no node, so nothing stands between banner and footer. Outbound
  // has to exist, or the run is refused with status 1; Tosser is still missing and does not matter
  // here.
  scratch.write("vantrope.cfg", "");
  scratch.make_directory("Outbound");
  ProgramRun empty = run();
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.output, framed(""));
}

TEST_F(EndToEnd, RefusesAnOutboundThatCannotBeListed) {
  // The README's try-it step with a mistyped outbound: once it showed every
  // node free and ended with status 0.
  scratch.write("vantrope.cfg", "2:250/27.0 " + scratch.at("In") + "\n");
  // The loop tries two ways to fail: Outbound does not exist at all, and Outbound.file exists but
  // is a plain file. Both must give the same message.
  scratch.write("Outbound.file", "not a directory");
  for (const std::string& outbound : {scratch.at("Outbound"), scratch.at("Outbound.file")}) {
    std::vector<std::string> before = scratch.tree();
    ProgramRun result = scratch.run({"2", outbound, scratch.at("Tosser")});
    // Status 1 stands for a run refused before any node's turn, as with wrong arguments or a
    // missing configuration. Status 2, in the tests further down, is for a run that went through
    // its nodes and reported errors on the way.
    EXPECT_EQ(result.status, 1) << outbound;
    EXPECT_EQ(result.output, framed("\n    !Error:  can't open outbound.\a\a\a\n\n"
                                    "             Please check the path to your binkley-\n"
                                    "             style outbound.\n\n"
                                    "    Exiting: errorlevel = 1.\n\n"))
        << outbound;
    EXPECT_EQ(scratch.tree(), before) << outbound;
  }
}

TEST_F(EndToEnd, TellsBusyFromFreeNodesOnACaseSensitiveDisk) {
  // Lines are folded to lower case; the disk has capitals, as sysops write them.
  scratch.write("vantrope.cfg",
                "2:250/27.0 " + scratch.at("In27") + " " + scratch.at("Flags/27.BSY") + "\r\n" +
                "2:250/28.0 " + scratch.at("In28") + " " + scratch.at("Flags/28.BSY") + "\r\n");
  // A third spelling, equal neither to the configuration's 27.BSY nor to its folded form 27.bsy,
  // so only a search that ignores letter case finds it. Node 28's flag is left out, which makes
  // that node free.
  scratch.write("Flags/27.Bsy", "");
  scratch.make_directory("In27");
  scratch.make_directory("In28");
  // Packet names are net and node as four hexadecimal digits each: 250 is 00fa and 27 is 001b, 28
  // is 001c. The capitals test that the outbound is searched without regard to case too.
  scratch.write("Outbound/00FA001B.HUT", "busy node's packet");
  scratch.write("Outbound/00fa001c.hut", "free node's packet");
  ProgramRun result = run();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, framed("\n    2:250/27.0 is busy...  \n    2:250/28.0 is free...  "));
  EXPECT_EQ(scratch.read("Outbound/00FA001B.HUT"), "busy node's packet");
  EXPECT_EQ(scratch.read("In28/00fa001c.pkt"), "free node's packet");
  // The packet was moved, not copied, and no busy flag for node 28 is left behind in the outbound.
  EXPECT_FALSE(scratch.exists("Outbound/00fa001c.hut"));
  EXPECT_FALSE(scratch.exists("Outbound/00fa001c.bsy"));
}

TEST_F(EndToEnd, MapsDriveLetters) {
  scratch.write("vantrope.cfg", "2:250/27.0 F:\\IN27\n");
  scratch.make_directory("In27");
  scratch.write("Outbound/00fa001b.out", "packet");
  // VANTROPE_DRIVE_F says which directory stands for F:, so F:\OUTBOUND becomes OUTBOUND under the
  // scratch directory and is found as Outbound. F:\IN27 from the configuration is found as In27 in
  // the same way.
  ProgramRun result =
      scratch.run({"2", "F:\\OUTBOUND", "F:\\TOSSER"}, {"VANTROPE_DRIVE_F=" + scratch.path()});
  EXPECT_EQ(result.output, framed("\n    2:250/27.0 is free...  "));
  EXPECT_EQ(scratch.read("In27/00fa001b.pkt"), "packet");
}

}  // namespace
}  // namespace vantrope

namespace vantrope {
namespace {

// Adds nothing to the fixture; it gives the packet tests a suite name of their own, so that a test
// filter can pick them out.
class PacketsEndToEnd : public EndToEnd {};

TEST_F(PacketsEndToEnd, MovesEveryFlavourButCrash) {
  // The three nodes share one destination on purpose, so that their packets compete for names
  // there.
  scratch.write("vantrope.cfg", "2:250/27.0 " + scratch.at("In") + "\n2:250/27.12 " + scratch.at("In") +
                                    "\n21:291/175.0 " + scratch.at("In") + "\n");
  scratch.make_directory("In");
  scratch.write("Outbound/00fa001b.hut", "hold");
  scratch.write("Outbound/00fa001b.out", "normal");
  scratch.write("Outbound/00fa001b.cut", "crash");
  // A point's packets lie in a directory named after its node, and the file name carries the point
  // number alone: 12 is 0000000c.
  scratch.write("Outbound/00fa001b.pnt/0000000c.dut", "point");
  // The directory's suffix is the zone in hexadecimal, 015 for 21; in the file name 0123 is net
  // 291 and 00af is node 175.
  scratch.write("Outbound.015/012300af.out", "other zone");
  ProgramRun result = run();
  // The dot after the first node marks a name already taken. The hold packet becomes 00fa001b.pkt,
  // so the normal packet, which would have the same name, goes up by one to 00fa001c.pkt.
  EXPECT_EQ(result.output, framed("\n    2:250/27.0 is free...  ."
                                  "\n    2:250/27.12 is free...  "
                                  "\n    21:291/175.0 is free...  "));
  // Directories end in a slash and the list is in byte order, so Outbound.015/ comes before
  // Outbound/ ('.' sorts just before '/'). Keep to that order when adding names. The crash packet
  // stays, and so does the emptied point directory.
  EXPECT_EQ(scratch.tree(),
            (std::vector<std::string>{"In/", "In/0000000c.pkt", "In/00fa001b.pkt", "In/00fa001c.pkt",
                                      "In/012300af.pkt", "Outbound.015/", "Outbound/", "Outbound/00fa001b.cut",
                                      "Outbound/00fa001b.pnt/", "vantrope.cfg"}));
  EXPECT_EQ(scratch.read("In/00fa001b.pkt"), "hold");
  EXPECT_EQ(scratch.read("In/00fa001c.pkt"), "normal");
  EXPECT_EQ(scratch.read("In/0000000c.pkt"), "point");
  EXPECT_EQ(scratch.read("In/012300af.pkt"), "other zone");
}

TEST_F(PacketsEndToEnd, LeaksNoFileWhenEveryDestinationFails) {
  // With ten descriptors, a leak of one per node would stop the later nodes.
  std::string config;
  std::string expected;
  std::string missing = scratch.at("Missing");
  // Configuration lines are folded to lower case, so the report shows the path that way. The cast
  // to unsigned char is needed because tolower is undefined for negative values.
  for (char& c : missing) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A run as root looks for a missing directory with no one's rights, which
  // the scratch directory lets no one through.
  const std::string reason = ::geteuid() == 0 ? "Permission denied" : "No such file or directory";
  for (int node = 1; node <= 40; ++node) {
    char name[16];
    // Node 1 gives 00fa0001 and node 40 gives 00fa0028: eight digits and the terminating zero,
    // which fit the 16 bytes.
    std::snprintf(name, sizeof name, "%.4x%.4x", 250, node);
    scratch.write(std::string("Outbound/") + name + ".hut", "packet");
    config += "2:250/" + std::to_string(node) + ".0 " + scratch.at("Missing") + "\n";
    expected += "\n    2:250/" + std::to_string(node) + ".0 is free...  "
                "\n    !Error:  Can't creat destinationfile.\n             tried: " +
                missing + "\\" + name + ".pkt\a\n             reason: " + reason;
  }
  scratch.write("vantrope.cfg", config);
  // The last argument is the limit on open files, the empty braces mean no extra environment.
  // Forty failing nodes against ten descriptors leave no room for even one lost per node.
  ProgramRun result = scratch.run({"2", scratch.at("Outbound"), scratch.at("Tosser")}, {}, 10);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.output, framed(expected));
  // Node 40 is 0028 in hexadecimal: the last node's packet is still in the outbound after its
  // failure.
  EXPECT_TRUE(scratch.exists("Outbound/00fa0028.hut"));
}

}  // namespace
}  // namespace vantrope

namespace vantrope {
namespace {

// A destination on a tiny file system of its own, mounted when the tests
// run as root.
class FullDisk : public EndToEnd {
 protected:
  // The directory has to exist before the mount, as its mount point. When the mount is not
  // possible the test is skipped, not failed; GoogleTest then leaves out the test body but still
  // calls TearDown.
  void SetUp() override {
    scratch.make_directory("Full");
    if (::geteuid() != 0 || ::mount("tmpfs", scratch.at("Full").c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "mounting a small tmpfs needs root";
    }
    mounted_ = true;
  }
  void TearDown() override {
    // Runs before the fixture's members are destroyed, so the small file system is gone from the
    // scratch directory before scratch itself goes.
    if (mounted_) ::umount(scratch.at("Full").c_str());
  }
  // Set once the mount has succeeded, so that TearDown after a skipped SetUp does not unmount
  // something that was not mounted.
  bool mounted_ = false;
};

TEST_F(FullDisk, KeepsThePacketThatDoesNotFit) {
  // 200000 bytes cannot fit in a file system of 64 KiB (65536 bytes), while the 12 bytes of the
  // small packet do, provided the failed copy gives its space back.
  std::string large(200000, 'L');
  scratch.write("vantrope.cfg", "2:250/27.0 " + scratch.at("Full") + "\n");
  scratch.write("Outbound/00fa001b.hut", large);
  scratch.write("Outbound/00fa001b.out", "small packet");
  ProgramRun result = run();
  EXPECT_EQ(result.status, 2);
  std::string full = scratch.at("Full");
  for (char& c : full) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string line = "\n    2:250/27.0 is free...  ";
  std::string report = "\n    !Error:  Can't write destinationfile.\n             tried: " + full +
                       "\\00fa001b.pkt\a\n             reason: No space left on device";
  // A whole-text comparison with framed() will not do here, because the number of progress glyphs
  // written before the disk is full is not fixed. The text is checked in pieces instead: the
  // node's line, the glyphs, the report, the footer.
  std::string shown = result.output.substr(banner_text().size());
  ASSERT_EQ(shown.substr(0, line.size()), line);
  std::size_t at = shown.find(report);
  // Has to stop the test: with npos as its bound, the loop below would read past the end of the
  // text.
  ASSERT_NE(at, std::string::npos) << shown;
  // Only glyphs stand between the node's line and the report.
  for (std::size_t i = line.size(); i < at; i += 2) EXPECT_EQ(shown[i], '\b');
  EXPECT_EQ(shown.substr(at + report.size()), footer_text(0));
  EXPECT_EQ(scratch.read("Outbound/00fa001b.hut"), large);
  // The small packet got the plain name 00fa001b.pkt, not 00fa001c.pkt, so the failed copy left
  // neither a partial file nor a claim on the name. It is also delivered after the failure, which
  // shows that one bad packet does not end the node's turn.
  EXPECT_EQ(scratch.read("Full/00fa001b.pkt"), "small packet");
  EXPECT_EQ(scratch.tree(), (std::vector<std::string>{"Full/", "Full/00fa001b.pkt", "Outbound/",
                                                      "Outbound/00fa001b.hut", "vantrope.cfg"}));
}

}  // namespace
}  // namespace vantrope

namespace vantrope {
namespace {

// The bundled example: packets, a flow file with all three prefixes and a
// relative entry, a busy node, a point and another zone.
TEST_F(EndToEnd, DoesTheWholeJobOnTheExample) {
  // The run moves, empties and deletes files, so it works on a copy and the example in the source
  // tree stays as it is. VANTROPE_SOURCE_DIR must be a string literal, since it is joined to the
  // path by the compiler.
  std::filesystem::copy(VANTROPE_SOURCE_DIR "/examples/demo", scratch.path(),
                        std::filesystem::copy_options::recursive);
  for (const char* node : {"nodes/250-27", "nodes/250-28", "nodes/250-27.12", "nodes/21-291-175"}) {
    scratch.make_directory(node);
  }
  ProgramRun result = scratch.run({"2", "F:\\OUTBOUND", "F:\\TOSSER"}, {"VANTROPE_DRIVE_F=" + scratch.path()});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, framed("\n    2:250/27.0 is free...  ."
                                  "\n    2:250/28.0 is busy...  "
                                  "\n    2:250/27.12 is free...  "
                                  "\n    21:291/175.0 is free...  "));
  // What remains tells how each line was treated: news.zip ("#") is still there but empty, the
  // bundle ("^") is gone from tosser/bundles/, and info.txt (no prefix) stays. The flow file is
  // gone because its lines are done. The crash packet and busy node 28's packet are untouched.
  EXPECT_EQ(scratch.tree(),
            (std::vector<std::string>{
                "files/", "files/info.txt", "files/news.zip", "flags/", "flags/28.bsy", "nodes/", "nodes/21-291-175/",
                "nodes/21-291-175/012300af.pkt", "nodes/250-27.12/", "nodes/250-27.12/0000000c.pkt", "nodes/250-27/",
                "nodes/250-27/00FA001B.MO0", "nodes/250-27/00fa001b.pkt", "nodes/250-27/00fa001c.pkt",
                "nodes/250-27/INFO.TXT", "nodes/250-27/NEWS.ZIP", "nodes/250-28/", "outbound.015/", "outbound/",
                "outbound/00fa001b.cut", "outbound/00fa001b.pnt/", "outbound/00fa001c.hut", "tosser/",
                "tosser/bundles/", "vantrope.cfg"}));
  EXPECT_EQ(scratch.read("files/news.zip"), "") << "# emptied";
  EXPECT_EQ(scratch.read("nodes/250-27/NEWS.ZIP"), "this week's news, emptied once sent\n");
  EXPECT_EQ(scratch.read("files/info.txt"), "an info file that stays\n");
  EXPECT_EQ(scratch.read("nodes/250-27/00FA001B.MO0"), "mail bundle for 2:250/27\n");
  EXPECT_EQ(scratch.read("nodes/250-27/00fa001b.pkt"), "hold packet for 2:250/27\n");
  EXPECT_EQ(scratch.read("nodes/250-27/00fa001c.pkt"), "normal packet for 2:250/27\n");
}

// --check on the bundled example, with its configuration named by
// --config from elsewhere: the plan, and not one byte changed.
TEST_F(EndToEnd, ChecksTheExampleAndChangesNothing) {
  std::filesystem::copy(VANTROPE_SOURCE_DIR "/examples/demo", scratch.path(),
                        std::filesystem::copy_options::recursive);
  for (const char* node : {"nodes/250-27", "nodes/250-28", "nodes/250-27.12", "nodes/21-291-175"}) {
    scratch.make_directory(node);
  }
  // Relative paths in the configuration stay relative to the working directory.
  std::filesystem::create_directory(scratch.at("etc"));
  // After the move no vantrope.cfg is left in the working directory, so the run can succeed only
  // by reading the file that --config names.
  std::filesystem::rename(scratch.at("vantrope.cfg"), scratch.at("etc/nodes.cfg"));
  std::vector<std::string> before = scratch.tree();
  std::map<std::string, std::string> contents;
  for (const std::string& name : before) {
    // Names that end in a slash are directories and have no contents to compare.
    if (name.back() != '/') contents[name] = scratch.read(name);
  }
  ProgramRun result = scratch.run({"--check", "--config", scratch.at("etc/nodes.cfg"), "2", "F:\\OUTBOUND",
                                   "F:\\TOSSER"},
                                  {"VANTROPE_DRIVE_F=" + scratch.path()});
  EXPECT_EQ(result.status, 0);
  // The plan has to remember the names it has given out: nothing is moved, yet the normal packet
  // is shown as 00fa001c.pkt because the hold packet is to have 00fa001b.pkt. The relative bundle
  // entry is printed as its line gives it, and the busy node gets no plan.
  EXPECT_EQ(result.output, framed("\n    2:250/27.0 is free...  "
                                  "\n        F:\\OUTBOUND\\00fa001b.hut -> nodes\\250-27\\00fa001b.pkt"
                                  "."  // the hold packet's name
                                  "\n        F:\\OUTBOUND\\00fa001b.out -> nodes\\250-27\\00fa001c.pkt"
                                  "\n        F:\\OUTBOUND\\00fa001b.flo:"
                                  "\n          #F:\\FILES\\NEWS.ZIP -> nodes\\250-27\\NEWS.ZIP, then emptied"
                                  "\n          ^BUNDLES\\00FA001B.MO0 -> nodes\\250-27\\00FA001B.MO0, then deleted"
                                  "\n          F:\\FILES\\INFO.TXT -> nodes\\250-27\\INFO.TXT"
                                  "\n    2:250/28.0 is busy...  "
                                  "\n    2:250/27.12 is free...  "
                                  "\n        F:\\OUTBOUND\\00fa001b.pnt\\0000000c.dut -> nodes\\250-27.12\\0000000c.pkt"
                                  "\n    21:291/175.0 is free...  "
                                  "\n        F:\\OUTBOUND.015\\012300af.out -> nodes\\21-291-175\\012300af.pkt"));
  EXPECT_EQ(scratch.tree(), before);
  for (const auto& [name, text] : contents) EXPECT_EQ(scratch.read(name), text) << name;
}

TEST_F(EndToEnd, AppendsToItsLogWithTheLocalTime) {
  scratch.write("vantrope.cfg", "2:250/27.0 " + scratch.at("In") + "\n");
  scratch.make_directory("In");
  scratch.write("Outbound/00fa001b.hut", "hold");
  const std::string log = scratch.at("Logs/vantrope.log");
  scratch.make_directory("Logs");
  // Both rounds name the same log, so the second must add to the first one's lines and not replace
  // them. By then the packet has been delivered.
  for (int round = 0; round < 2; ++round) {
    ProgramRun result = scratch.run({"--log", log, "2", scratch.at("Outbound"), scratch.at("Tosser")});
    EXPECT_EQ(result.status, 0);
  }
  std::string text = scratch.read("Logs/vantrope.log");
  // A date and time with a numeric offset from UTC, then the program's name with a number in
  // brackets, then the message. regex_match needs the whole line to fit, so nothing may stand
  // before the date.
  const std::regex dated(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d vantrope\[\d+\]: [^\n]*)");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    // Also makes sure that the log's last line is ended, so that the next run starts on a line of
    // its own.
    ASSERT_NE(end, std::string::npos) << text;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // The first run writes four lines and the second three, without the delivery. The count is
  // asserted because the checks below index up to lines[6].
  ASSERT_EQ(lines.size(), 7u) << text;  // the second run finds nothing to move
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, dated)) << line;
  EXPECT_NE(lines[2].find(": node 2:250/27.0 delivered "), std::string::npos) << lines[2];
  // One file of 4 bytes is the packet "hold".
  EXPECT_NE(lines[3].find(": end: 1 nodes served, 0 busy, 0 failed; 1 files, 4 bytes moved; 0 reports; exit status 0;"),
            std::string::npos)
      << lines[3];
  EXPECT_NE(lines[6].find(": end: 1 nodes served, 0 busy, 0 failed; 0 files, 0 bytes moved; 0 reports; exit status 0;"),
            std::string::npos)
      << lines[6];
}

TEST_F(EndToEnd, KeepsTheFlowLinesThatFailed) {
  scratch.write("vantrope.cfg", "2:250/27.0 " + scratch.at("In") + "\n");
  scratch.make_directory("In");
  scratch.write("Files/Sent.zip", "sent");
  // Named paths, not temporaries: "^" + a temporary string trips a false
  // -Wrestrict of GCC 12 at -O3.
  const std::string sent = scratch.at("Files/Sent.zip");
  const std::string gone = scratch.at("Files/Gone.zip");
  // Three outcomes in one flow file: a file that can be sent, one that does not exist, and one on
  // a drive for which this run is given no directory. The line ends are CR LF, and a line that
  // stays must keep them.
  scratch.write("Outbound/00fa001b.flo", "^" + sent + "\r\n^" + gone + "\r\n#Q:\\FAR\\AWAY.ZIP\r\n");
  ProgramRun result = run();
  EXPECT_EQ(result.output, framed("\n    2:250/27.0 is free...  "
                                  "\n    !Error:  Can't open sourcefile.\n             tried: " +
                                  gone + "\a\n             reason: No such file or directory"
                                  "\n    !Error:  Can't open sourcefile.\n             tried: Q:\\FAR\\AWAY.ZIP\a"));
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(scratch.read("In/Sent.zip"), "sent");
  EXPECT_FALSE(scratch.exists("Files/Sent.zip"));
  // The line for the missing file is reported but dropped, as is the line that was sent; the one
  // on the unmapped drive stays for a later run. Its report has no reason line either.
  EXPECT_EQ(scratch.read("Outbound/00fa001b.flo"), "#Q:\\FAR\\AWAY.ZIP\r\n");
  EXPECT_EQ(scratch.tree(), (std::vector<std::string>{"Files/", "In/", "In/Sent.zip", "Outbound/",
                                                      "Outbound/00fa001b.flo", "vantrope.cfg"}));
}

// Flow files that no mailer writes cost no more than a mailer's: a sparse
// one of 8 GiB without a line end, one just over 64 MiB of lines, and one
// of 2,000,000 bare line ends. The first two stay whole with what they
// list, the blank lines go without a word, and the run goes on.
TEST_F(EndToEnd, LeavesFlowFilesLargerThanAMailersWhole) {
  scratch.write("vantrope.cfg", "2:250/27.0 " + scratch.at("In") + "\n2:250/28.0 " + scratch.at("In") + "\n");
  scratch.make_directory("In");
  scratch.write("Files/Sent.zip", "sent");
  scratch.write("Files/Kept.zip", "kept");
  const std::string sent = scratch.at("Files/Sent.zip");
  const std::string kept = scratch.at("Files/Kept.zip");
  // The real entry comes after two million blank lines, so its delivery proves that they were read
  // through and not taken for the end of the file.
  scratch.write("Outbound/00fa001b.hlo", std::string(2000000, '\n') + "^" + sent + "\n");
  scratch.write("Outbound/00fa001c.out", "28's packet");
  // Writes one valid line for Kept.zip, then a line end at each multiple of line_every, and last
  // stretches the file to size. The gaps are holes that read as zero bytes and take almost no disk
  // space.
  auto sparse = [&](const std::string& name, std::uint64_t size, std::uint64_t line_every) {
    scratch.write(name, "^" + kept + "\n");
    int fd = ::open(scratch.at(name).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // A line_every of 0 means no further line ends; without the test for it the loop would stay at
    // offset 0 for ever. The first write is at line_every, past the opening line, which therefore
    // stays readable.
    for (std::uint64_t at = line_every; line_every != 0 && at < size; at += line_every) {
      ASSERT_EQ(::pwrite(fd, "\n", 1, static_cast<off_t>(at)), 1);
    }
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  };
  // One byte over the limit, with a line end every 32 KiB, so that the size of the file is tested
  // and not one endless line.
  sparse("Outbound/00fa001b.dlo", FLOW_FILE_CAPACITY + 1, 32 * 1024);
  // The shift is done in 64 bits because 8 << 30 does not fit in a 32-bit int.
  sparse("Outbound/00fa001b.flo", std::uint64_t{8} << 30, 0);
  ProgramRun result = run();
  EXPECT_EQ(result.status, 2);
  const std::string too_large = "\n    !Error:  Flowfile too large.\n             tried: ";
  // Node 28 follows the two reports: flow files refused for node 27 do not keep the next node from
  // its turn.
  EXPECT_EQ(result.output, framed("\n    2:250/27.0 is free...  " + too_large + scratch.at("Outbound") +
                                  "\\00fa001b.dlo\a" + too_large + scratch.at("Outbound") +
                                  "\\00fa001b.flo\a\n    2:250/28.0 is free...  "));
  EXPECT_EQ(scratch.read("In/Sent.zip"), "sent");
  EXPECT_EQ(scratch.read("In/00fa001c.pkt"), "28's packet");
  // Both oversized files begin with a good "^" line for this file. That it is still here shows
  // that neither was carried out in part.
  EXPECT_EQ(scratch.read("Files/Kept.zip"), "kept");
  EXPECT_EQ(std::filesystem::file_size(scratch.at("Outbound/00fa001b.dlo")), FLOW_FILE_CAPACITY + 1);
  EXPECT_EQ(std::filesystem::file_size(scratch.at("Outbound/00fa001b.flo")), std::uint64_t{8} << 30);
  EXPECT_EQ(scratch.tree(), (std::vector<std::string>{"Files/", "Files/Kept.zip", "In/", "In/00fa001c.pkt",
                                                      "In/Sent.zip", "Outbound/", "Outbound/00fa001b.dlo",
                                                      "Outbound/00fa001b.flo", "vantrope.cfg"}));
}

// Another program raises and lowers flags in other letter cases while the
// run is at an earlier node: in the host's own move of that node's packet
// (a rename, or a link on a volume that puts no rename on disk whole).
class FlagsChangingMeanwhile : public PosixHost {
 public:
  // What the other program does; it is called at most once, after the first packet has been moved.
  std::function<void()> meanwhile;
  // Collects what the run prints, in place of standard output.
  std::string console;

  // The real move is made first, as the argument of moved(), so the packet is already in place
  // when the flags change. The other three overrides work the same way, so it does not matter
  // which call the program uses.
  FileResult rename(const std::string& from, const std::string& to, bool replace) override {
    return moved(PosixHost::rename(from, to, replace), to);
  }
  FileResult link(const std::string& existing, const std::string& to) override {
    return moved(PosixHost::link(existing, to), to);
  }
  // Hands the result on unchanged. The exchange empties meanwhile before the old function is
  // called, so later packets do not set it off again. Looking at the end of the name serves full
  // paths as well as bare names within an open directory.
  FileResult moved(FileResult result, const std::string& to) {
    if (result == FileResult::ok && to.ends_with(".pkt") && meanwhile) std::exchange(meanwhile, nullptr)();
    return result;
  }
  // A packet moved into its node's destination goes through the directory opened there.
  FileResult rename_at(HostDirectory* from_directory, const std::string& from, HostDirectory* to_directory,
                       const std::string& to, bool replace) override {
    return moved(PosixHost::rename_at(from_directory, from, to_directory, to, replace), to);
  }
  FileResult link_at(HostDirectory* from_directory, const std::string& existing, HostDirectory* to_directory,
                     const std::string& to) override {
    return moved(PosixHost::link_at(from_directory, existing, to_directory, to), to);
  }
  void console_write(std::string_view bytes) override { console.append(bytes); }
};

// Node 28 is free and node 29 busy when the run starts, and the reverse once node 27's packet has
// moved. Flags read once at the start would give the opposite answers for both.
TEST(EndToEndFlags, AreSeenAsTheyAreAtEachNodesTurn) {
  ScratchDirectory scratch;
  std::string config;
  for (const char* node : {"27", "28", "29"}) {
    config += std::string("2:250/") + node + ".0 " + scratch.at(std::string("In") + node) + "\n";
    scratch.make_directory(std::string("In") + node);
  }
  scratch.write("vantrope.cfg", config);
  scratch.write("Outbound/00fa001b.hut", "27's packet");
  scratch.write("Outbound/00fa001c.hut", "28's packet");
  scratch.write("Outbound/00fa001d.hut", "29's packet");
  scratch.write("Outbound/00FA001D.BSY", "a mailer's flag");
  // The run takes place inside the test process, because the built program offers no way to step
  // in between two nodes.
  FlagsChangingMeanwhile host;
  host.meanwhile = [&] {
    scratch.write("Outbound/00FA001C.BSY", "a mailer's flag");
    std::filesystem::remove(scratch.at("Outbound/00FA001D.BSY"));
  };
  Platform platform(host);
  // The configuration is looked for in the working directory, which belongs to the whole test
  // process. It is put back after the run, so that later tests and the removal of the scratch
  // directory do not depend on it.
  std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(scratch.path());
  int status = run_vantrope(platform, {"2", scratch.at("Outbound"), scratch.at("Tosser")});
  // Text may still wait in the console's buffer; it has to reach the host before host.console is
  // compared.
  platform.console().flush();
  std::filesystem::current_path(before);
  EXPECT_EQ(status, 0);
  EXPECT_NE(host.console.find("\n    2:250/27.0 is free...  \n    2:250/28.0 is busy...  \n    2:250/29.0 is free...  "),
            std::string::npos)
      << host.console;
  EXPECT_EQ(scratch.read("In27/00fa001b.pkt"), "27's packet");
  EXPECT_EQ(scratch.read("Outbound/00fa001c.hut"), "28's packet");
  EXPECT_EQ(scratch.read("In29/00fa001d.pkt"), "29's packet");
  EXPECT_EQ(scratch.read("Outbound/00FA001C.BSY"), "a mailer's flag");
}

}  // namespace
}  // namespace vantrope


namespace vantrope {
namespace {

// A node whose "#" files (each copied, its source held and opened for
// emptying until the copies stand on disk) are more than the open-file
// limit lets the run hold at once: one run under a limit of 64 delivers and
// empties them all, and shows what a run without the limit shows.
TEST(EndToEndBatches, DeliverMoreFilesThanTheOpenFileLimitAllowsInOneRun) {
  constexpr int FILES = 200;
  // Fills both directories alike, so that the two runs differ in the open-file limit alone.
  auto fill = [](const ScratchDirectory& scratch) {
    scratch.write("vantrope.cfg", "2:250/27.0 " + scratch.at("In") + "\n");
    scratch.make_directory("In");
    std::string flow;
    for (int i = 0; i < FILES; ++i) {
      const std::string name = "Files/F" + std::to_string(i) + ".zip";
      scratch.write(name, "file " + std::to_string(i));
      flow += '#';
      flow += scratch.at(name);
      flow += '\n';
    }
    scratch.write("Outbound/00fa001b.flo", flow);
  };
  // Relative paths, so that both runs print the same text although their scratch directories have
  // different names.
  const std::vector<std::string> arguments = {"2", "Outbound", "Tosser"};
  ScratchDirectory limited;
  ScratchDirectory unlimited;
  fill(limited);
  fill(unlimited);
  ProgramRun result = limited.run(arguments, {}, 64);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, unlimited.run(arguments).output);
  for (int i = 0; i < FILES; ++i) {
    EXPECT_EQ(limited.read("In/F" + std::to_string(i) + ".zip"), "file " + std::to_string(i));
    // The sources are emptied as "#" asks, and the line before shows that the copies hold what
    // they held.
    EXPECT_EQ(limited.read("Files/F" + std::to_string(i) + ".zip"), "");
  }
  EXPECT_FALSE(limited.exists("Outbound/00fa001b.flo"));
}

}  // namespace
}  // namespace vantrope
