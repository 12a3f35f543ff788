// The built program, run on real directories.
#include <gtest/gtest.h>

#include "run/banner.h"
#include "tests/scratch.h"

namespace vantrope {
namespace {

using testing::ProgramRun;
using testing::ScratchDirectory;

const std::string USAGE =
    "\n    !Error:  wrong parameter count.\a\a\a\n\n"
    "             Please spezify your homezone, the path to your binkley-\n"
    "             style outbound and the path to your mailtosser.\n\n"
    "    Example: Vantrope 2 D:\\Binkley\\Outbound D:\\Squish \n\n"
    "    Exiting: errorlevel = 1.\n\n";

// The whole output of a run that took less than a second.
std::string framed(const std::string& middle) { return banner_text() + middle + footer_text(0); }

class EndToEnd : public ::testing::Test {
 protected:
  ProgramRun run() { return scratch.run({"2", scratch.at("Outbound"), scratch.at("Tosser")}); }
  ScratchDirectory scratch;
};

TEST_F(EndToEnd, RefusesWrongArgumentCounts) {
  scratch.write("vantrope.cfg", "");
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"2", "out"}, {"2", "out", "tosser", "extra"}}) {
    ProgramRun result = scratch.run(arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, framed(USAGE)) << arguments.size() << " arguments";
  }
}

TEST_F(EndToEnd, NeedsItsConfiguration) {
  ProgramRun missing = run();
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.output, framed("\n    !Error:  can't open configfile.\a\a\a\n\n"
                                   "             Please make sure a configfile exists.\n\n"
                                   "    Exiting: errorlevel = 1.\n\n"));
  scratch.write("vantrope.cfg", "");
  ProgramRun empty = run();
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.output, framed(""));
}

TEST_F(EndToEnd, TellsBusyFromFreeNodesOnACaseSensitiveDisk) {
  // Lines are folded to lower case; the disk has capitals, as sysops write them.
  scratch.write("vantrope.cfg",
                "2:250/27.0 " + scratch.at("In27") + " " + scratch.at("Flags/27.BSY") + "\r\n" +
                "2:250/28.0 " + scratch.at("In28") + " " + scratch.at("Flags/28.BSY") + "\r\n");
  scratch.write("Flags/27.Bsy", "");
  scratch.make_directory("In27");
  scratch.make_directory("In28");
  scratch.write("Outbound/00FA001B.HUT", "busy node's packet");
  scratch.write("Outbound/00fa001c.hut", "free node's packet");
  ProgramRun result = run();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, framed("\n    2:250/27.0 is busy...  \n    2:250/28.0 is free...  "));
  EXPECT_EQ(scratch.read("Outbound/00FA001B.HUT"), "busy node's packet");
  EXPECT_EQ(scratch.read("In28/00fa001c.pkt"), "free node's packet");
  EXPECT_FALSE(scratch.exists("Outbound/00fa001c.hut"));
  EXPECT_FALSE(scratch.exists("Outbound/00fa001c.bsy"));
}

TEST_F(EndToEnd, MapsDriveLetters) {
  scratch.write("vantrope.cfg", "2:250/27.0 F:\\IN27\n");
  scratch.make_directory("In27");
  scratch.write("Outbound/00fa001b.out", "packet");
  ProgramRun result =
      scratch.run({"2", "F:\\OUTBOUND", "F:\\TOSSER"}, {"VANTROPE_DRIVE_F=" + scratch.path()});
  EXPECT_EQ(result.output, framed("\n    2:250/27.0 is free...  "));
  EXPECT_EQ(scratch.read("In27/00fa001b.pkt"), "packet");
}

}  // namespace
}  // namespace vantrope
