/*
 * Checks the banner and the footer at two levels: their bytes against files in run/testdata and
 * against the layout rules, and what reaches a console when they are shown through a FakeSystem.
 * The fake's clock, terminal and utf8 settings are set before the call they affect. Elapsed time
 * is tested apart, as plain arithmetic.
 */
#include "run/banner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "platform/fake_host.h"
#include "run/version.h"

namespace vantrope {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The bytes of a file in run/testdata: banners as a sysop's screen shows
// them, written down once by hand.
std::string golden(const std::string& name) {
  // Binary mode keeps line ends and the bytes above 0x7F as they stand in the file, whatever the
  // platform.
  std::ifstream file(std::string(VANTROPE_SOURCE_DIR) + "/run/testdata/" + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

TEST(Banner, IsTwoBoxesOfFixedBytes) {
  EXPECT_EQ(banner_text("0.9.5"), golden("banner-0.9.5.cp437"));
}

TEST(Banner, CentresTheBuildsVersionInTheSameBox) {
  // Only the name row differs from the golden banner, and it keeps its width.
  std::vector<std::string> expected = lines_of(golden("banner-0.9.5.cp437"));
  for (std::string version : {std::string(VANTROPE_VERSION), std::string("0.10"), std::string("12.345.6789")}) {
    std::vector<std::string> lines = lines_of(banner_text(version));
    ASSERT_EQ(lines.size(), expected.size()) << version;
    for (std::size_t row = 0; row < lines.size(); ++row) {
      // The text opens with two newlines, so rows 0 and 1 are empty, row 2 is the top border and
      // row 3 the name.
      if (row == 3) continue;
      EXPECT_EQ(lines[row], expected[row]) << version << ", row " << row;
    }
    std::string name = "Vantrope v" + version;
    std::size_t before = lines[3].find(name) - 2;
    EXPECT_EQ(lines[3].size(), expected[3].size()) << version;
    EXPECT_EQ(lines[3].substr(0, 2), " \xBA") << version;
    EXPECT_EQ(lines[3].back(), '\xBA') << version;
    // The width left over is odd exactly when the name's length is: 0.10 makes 14 characters with
    // 31 spaces on both sides, 12.345.6789 makes 21 with 28 before and 27 after.
    EXPECT_EQ(before - (76 - name.size() - before), name.size() % 2) << version << ": centred, the odd space before";
  }
  EXPECT_EQ(banner_text(), banner_text(VANTROPE_VERSION));
}

TEST(Footer, ShowsWholeSecondsInFiveDigits) {
  EXPECT_EQ(footer_text(12), golden("footer-12-seconds.cp437"));
  EXPECT_NE(footer_text(123456).find("Time running :   123456 seconds"), std::string::npos);
}

TEST(ElapsedSeconds, DropsTheRemainder) {
  EXPECT_EQ(elapsed_seconds(0, 99), 0u);
  EXPECT_EQ(elapsed_seconds(0, 1299), 12u);
  EXPECT_EQ(elapsed_seconds(500, 1799), 12u);
  EXPECT_EQ(elapsed_seconds(4294967290u, 3000), 30u);  // a clock reading that wrapped
}

TEST(Banner, ClearsATerminalAndReadsTheClockFirst) {
  FakeSystem redirected;
  redirected.host.clock = 250;
  EXPECT_EQ(show_banner(redirected.platform), 250u);
  // Not a terminal here: the clear must leave no bytes, so that redirected output starts with the
  // banner.
  EXPECT_EQ(redirected.console(), banner_text());

  FakeSystem terminal;
  terminal.host.terminal = true;
  show_banner(terminal.platform);
  EXPECT_EQ(terminal.console(), "\x1b[H\x1b[2J" + banner_text());
}

TEST(Banner, UsesUtf8GlyphsOnAUtf8Terminal) {
  FakeSystem terminal;
  terminal.host.terminal = true;
  terminal.host.utf8 = true;
  terminal.host.clock = 100;
  std::uint32_t start = show_banner(terminal.platform);
  // This is 1299 hundredths after the start mark, which the footer shows as 12 seconds.
  terminal.host.clock = 1399;
  show_elapsed(terminal.platform, start);
  EXPECT_EQ(terminal.console(), "\x1b[H\x1b[2J" + cp437_to_utf8(banner_text()) + cp437_to_utf8(footer_text(12)));
  EXPECT_EQ(cp437_to_utf8("\xC9\xCD\xBB\xD1\xB3"), "\u2554\u2550\u2557\u2564\u2502");
}

}  // namespace
}  // namespace vantrope
