#include "platform/console.h"

namespace vantrope {
namespace {

constexpr std::size_t BLOCK_SIZE = 4096;

struct BoxGlyph {
  unsigned char cp437;
  const char* utf8;
};

constexpr BoxGlyph BOX_GLYPHS[] = {
    {0xB3, "\u2502"}, {0xBA, "\u2551"}, {0xBB, "\u2557"}, {0xBC, "\u255D"}, {0xBF, "\u2510"},
    {0xC0, "\u2514"}, {0xC4, "\u2500"}, {0xC8, "\u255A"}, {0xC9, "\u2554"}, {0xCD, "\u2550"},
    {0xD1, "\u2564"}, {0xD9, "\u2518"}, {0xDA, "\u250C"},
};

}  // namespace

std::string cp437_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    const char* glyph = nullptr;
    for (const BoxGlyph& box : BOX_GLYPHS) {
      if (static_cast<unsigned char>(c) == box.cp437) glyph = box.utf8;
    }
    if (glyph != nullptr) {
      out += glyph;
    } else {
      out += c;
    }
  }
  return out;
}

Console::Console(Host& host) : host_(host) {}

void Console::learn_the_console() {
  if (known_) return;
  known_ = true;
  line_buffered_ = host_.console_is_terminal();
  journal_ = host_.console_is_journal();
  utf8_glyphs_ = journal_ || (line_buffered_ && host_.console_is_utf8());
}

Console::~Console() { flush(); }

void Console::write(std::string_view text) {
  learn_the_console();
  buffer_.append(text);
  if (line_buffered_) {
    std::size_t end = buffer_.rfind('\n');
    if (end != std::string::npos) {
      host_.console_write(std::string_view(buffer_).substr(0, end + 1));
      buffer_.erase(0, end + 1);
    }
  } else if (buffer_.size() >= BLOCK_SIZE) {
    flush();
  }
}

void Console::write_cp437(std::string_view text) {
  learn_the_console();
  if (utf8_glyphs_) {
    write(cp437_to_utf8(text));
  } else {
    write(text);
  }
}

void Console::write_progress(std::string_view text) {
  learn_the_console();
  if (journal_) return;
  write(text);
  flush();
}

void Console::flush() {
  if (buffer_.empty()) return;
  host_.console_write(buffer_);
  buffer_.clear();
}

void Console::clear_screen() {
  if (host_.console_is_terminal()) write("\x1b[H\x1b[2J");
}

}  // namespace vantrope
