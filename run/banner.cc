#include "run/banner.h"

#include <cstdio>
#include <cstring>

namespace vantrope {
namespace {

constexpr std::size_t BOX_WIDTH = 72;
static_assert(sizeof CREDIT_TEXT - 1 <= BOX_WIDTH, "the credit text fits its box");

std::string repeat(char c, std::size_t count) { return std::string(count, c); }

const std::string SINGLE_BOX_BOTTOM = "   \xC0" + repeat('\xC4', BOX_WIDTH) + "\xD9\n";

}  // namespace

std::string banner_text() {
  std::size_t credit = std::strlen(CREDIT_TEXT);
  std::size_t before = (BOX_WIDTH - credit) / 2;
  return "\n\n"
         " \xC9" + repeat('\xCD', 76) + "\xBB\n"
         " \xBA" + repeat(' ', 31) + "Vantrope v0.9.5" + repeat(' ', 30) + "\xBA\n"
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
