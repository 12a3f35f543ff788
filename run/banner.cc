/*
 * Builds the banner and the footer as code page 437 byte strings and writes them to the platform's
 * console. The functions that make the text touch no platform, so their bytes can be compared
 * directly. show_banner hands back a clock mark that the caller keeps and gives to show_elapsed at
 * the end; nothing is stored here in between.
 */
#include "run/banner.h"

#include <cstdio>
#include <cstring>

#include "run/version.h"

namespace vantrope {
namespace {

constexpr std::size_t BOX_WIDTH = 72;
static_assert(sizeof CREDIT_TEXT - 1 <= BOX_WIDTH, "the credit text fits its box");
// Columns between the two sides of the double box.
constexpr std::size_t NAME_ROW_WIDTH = 76;
constexpr std::string_view NAME = "Vantrope v";
static_assert(NAME.size() + sizeof VANTROPE_VERSION - 1 <= NAME_ROW_WIDTH, "the name and version fit their box");

std::string repeat(char c, std::size_t count) { return std::string(count, c); }

const std::string SINGLE_BOX_BOTTOM = "   \xC0" + repeat('\xC4', BOX_WIDTH) + "\xD9\n";

}  // namespace

std::string banner_text() { return banner_text(VANTROPE_VERSION); }

std::string banner_text(std::string_view version) {
  // At most 66 characters of the version are kept (76 less the 10 of NAME), so the unsigned
  // padding below can't wrap to a huge count.
  std::string name = std::string(NAME) + std::string(version.substr(0, NAME_ROW_WIDTH - NAME.size()));
  // Centred with the odd column before it: "Vantrope v0.9.5" stands after 31
  // spaces and before 30.
  std::size_t name_before = (NAME_ROW_WIDTH - name.size() + 1) / 2;
  std::size_t credit = std::strlen(CREDIT_TEXT);
  // The 71 characters leave one spare column, and 1 / 2 is 0: here the odd column falls after the
  // text.
  std::size_t before = (BOX_WIDTH - credit) / 2;
  return "\n\n"
         " \xC9" + repeat('\xCD', NAME_ROW_WIDTH) + "\xBB\n"
         " \xBA" + repeat(' ', name_before) + name + repeat(' ', NAME_ROW_WIDTH - name.size() - name_before) + "\xBA\n"
         " \xC8\xCD\xD1" + repeat('\xCD', BOX_WIDTH) + "\xD1\xCD\xBC\n"
         "   \xB3" + repeat(' ', before) + CREDIT_TEXT + repeat(' ', BOX_WIDTH - credit - before) + "\xB3\n" +
         SINGLE_BOX_BOTTOM + "\n";
}

std::string footer_text(std::uint32_t seconds) {
  char time_running[64];
  std::snprintf(time_running, sizeof time_running, "Time running :   %.5lu seconds",
                static_cast<unsigned long>(seconds));
  return "\n\n"
         "   \xDA" + repeat('\xC4', BOX_WIDTH) + "\xBF\n"
         "   \xB3" + repeat(' ', 21) + time_running + repeat(' ', 21) + "\xB3\n" +
         SINGLE_BOX_BOTTOM + "\n";
}

// The clock counts hundredths of a second. Unsigned subtraction stays right across one wrap: from
// 4294967290 to 3000 is 3006, so 30 seconds.
std::uint32_t elapsed_seconds(std::uint32_t start_mark, std::uint32_t now) { return (now - start_mark) / 100; }

std::uint32_t show_banner(Platform& platform) {
  std::uint32_t start_mark = platform.run_clock();
  platform.console().clear_screen();
  platform.console().write_cp437(banner_text());
  return start_mark;
}

void show_elapsed(Platform& platform, std::uint32_t start_mark) {
  std::uint32_t now = platform.run_clock();
  platform.console().write_cp437(footer_text(elapsed_seconds(start_mark, now)));
}

}  // namespace vantrope
