#include "run/banner.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "platform/fake_host.h"

namespace vantrope {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST(Banner, IsTwoBoxesOfFixedBytes) {
  std::string box_top = " \xC9" + std::string(76, '\xCD') + "\xBB";
  std::string name = " \xBA" + std::string(31, ' ') + "Vantrope v0.9.5" + std::string(30, ' ') + "\xBA";
  std::string box_bottom = " \xC8\xCD\xD1" + std::string(72, '\xCD') + "\xD1\xCD\xBC";
  std::string credit_bottom = "   \xC0" + std::string(72, '\xC4') + "\xD9";
  std::vector<std::string> lines = lines_of(banner_text());
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], box_top);
  EXPECT_EQ(lines[3], name);
  EXPECT_EQ(lines[4], box_bottom);
  // The credit line hangs from the two ╤ (columns 4 and 77) and holds 72 columns.
  ASSERT_EQ(lines[5].size(), 77u);
  EXPECT_EQ(lines[5].substr(0, 4), "   \xB3");
  EXPECT_EQ(lines[5].back(), '\xB3');
  EXPECT_NE(lines[5].find(CREDIT_TEXT), std::string::npos);
  EXPECT_EQ(lines[6], credit_bottom);
  EXPECT_EQ(lines[7], "");
}

TEST(Footer, ShowsWholeSecondsInFiveDigits) {
  std::string expected = "\n\n   \xDA" + std::string(72, '\xC4') + "\xBF\n" + "   \xB3" + std::string(21, ' ') +
                         "Time running :   00012 seconds" + std::string(21, ' ') + "\xB3\n" + "   \xC0" +
                         std::string(72, '\xC4') + "\xD9\n\n";
  EXPECT_EQ(footer_text(12), expected);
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
  terminal.host.clock = 1399;
  show_elapsed(terminal.platform, start);
  EXPECT_EQ(terminal.console(), "\x1b[H\x1b[2J" + cp437_to_utf8(banner_text()) + cp437_to_utf8(footer_text(12)));
  EXPECT_EQ(cp437_to_utf8("\xC9\xCD\xBB\xD1\xB3"), "\u2554\u2550\u2557\u2564\u2502");
}

}  // namespace
}  // namespace vantrope
