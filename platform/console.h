// Standard output as the program sees it: buffered like a C stream (by line
// on a terminal, in blocks otherwise), flushed by the program only after a
// progress glyph and at the end of the run.
#pragma once

#include <string>
#include <string_view>

#include "platform/host.h"

namespace vantrope {

class Console {
 public:
  explicit Console(Host& host);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Writes the bytes as they are.
  void write(std::string_view text);
  // Writes text whose bytes above 127 are code page 437 box characters: as
  // they are, or as the same glyphs in UTF-8 on a UTF-8 terminal and in the
  // systemd journal, which keeps only UTF-8 text.
  void write_cp437(std::string_view text);
  // Writes and flushes progress that draws over the characters before the
  // cursor. The journal would keep every backspace: there it writes nothing.
  void write_progress(std::string_view text);
  void flush();
  // Clears a terminal; writes nothing when the output is redirected.
  void clear_screen();

 private:
  // What kind of console this is, asked at the first write.
  void learn_the_console();

  Host& host_;
  std::string buffer_;
  bool known_ = false;
  bool line_buffered_ = false;
  bool utf8_glyphs_ = false;
  bool journal_ = false;
};

// The UTF-8 form of a code page 437 text (box characters; other bytes above
// 127 pass unchanged).
std::string cp437_to_utf8(std::string_view text);

}  // namespace vantrope
