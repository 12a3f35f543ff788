// Standard output as the program sees it: buffered like a C stream (by line
// on a terminal, in blocks otherwise), flushed by the program only after a
// progress glyph and at the end of the run.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "platform/host.h"

namespace vantrope {

// An error report: its text, and the "<label>: <subject>" line under it
// that names what was tried. The subject (a path, a configuration line)
// comes from outside.
struct ErrorReport {
  std::string text;
  std::string label;
  std::string subject;
  // Why the system refused the call that failed, as the C library words it
  // ("Permission denied"); empty when no refused call is behind the report.
  std::string reason;
  // The mail only waits: for a writer still at the file, or for another
  // run. No failure of the run.
  bool waits = false;
};

class Console {
 public:
  explicit Console(Host& host);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Writes the bytes as they are.
  void write(std::string_view text);
  // Writes an error report: a line end, four spaces, "!Error:", two spaces
  // and the text; a line end, thirteen spaces, "<label>: <subject>" and a
  // bell; with a reason, a line end, thirteen spaces and "reason: <reason>".
  // No line end follows: what comes next continues the line. On a
  // terminal or in the journal each control byte of the subject shows as
  // "?"; in the journal every line of it begins with the error priority
  // "<3>", the "!Error:" line ends with " (node <address>)" while a node is
  // served, and no bell rings. Every report is counted.
  void write(const ErrorReport& report);
  // The texts of the error reports written so far, each once.
  const std::set<std::string, std::less<>>& report_texts() const { return report_texts_; }
  // The reports written so far, and those of them that tell a failure
  // (not a file or node that only waits).
  std::uint64_t reports() const { return reports_; }
  std::uint64_t failures() const { return failures_; }
  // What is told besides the console (the run's log): each node's line,
  // each report and each delivered file, with the node it concerns ("" for
  // none). Nothing: the console alone.
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void node(std::string_view address, bool busy) = 0;
    virtual void report(const ErrorReport& report, const std::string& node) = 0;
    virtual void delivered(std::string_view source, std::string_view destination, std::uint64_t bytes,
                           const std::string& node) = 0;
  };
  void set_listener(Listener* listener) { listener_ = listener; }
  // The node (its address as shown) that what is written now concerns, for
  // the part written to now; "" for none. A node's line tells the listener
  // whether it is busy.
  void set_node(std::string_view address, bool busy = false);
  const std::string& node() const { return node_; }
  // Writes one of the program's own fatal messages, which begins with a
  // line end and an "!Error:" line: in the journal that line begins with
  // the error priority "<3>" and no bell rings.
  void write_fatal(std::string_view message);
  // Writes a name that comes from outside (a path, a flow-file line): on a
  // terminal or in the journal each control byte shows as "?".
  void write_name(std::string_view name);
  // Tells, in the journal only, that a file now stands delivered: a line end
  // and "    <source> -> <destination> (<bytes> bytes)", host paths shown
  // like names from outside. Elsewhere it writes nothing. The listener
  // hears of it anyway.
  void delivered(std::string_view source, std::string_view destination, std::uint64_t bytes);
  // True when delivered() tells anyone: a caller need not find the paths otherwise.
  bool tells_deliveries() {
    learn_the_console();
    return journal_ || listener_ != nullptr;
  }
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

  // Parts of the output, shown in the order they were opened, whatever the
  // order they are written in: what a part is given while a part before it
  // is open is held back, and shown once every part before it is closed.
  // Without an open part everything is written as it comes.
  using Part = std::uint64_t;
  // Opens a part after every open one; what is written goes to it from now on.
  Part open_part();
  // What is written goes to `part`, an open one, from now on.
  void write_to(Part part);
  // Closes `part`: nothing more is written to it, and once the parts before
  // it are closed, what it holds is shown.
  void close_part(Part part);

 private:
  // Writes the bytes as they are, past any part.
  void put(std::string_view text);

  // What kind of console this is, asked at the first write.
  void learn_the_console();

  // The name as this console shows it.
  std::string shown(std::string_view name);

  Host& host_;
  std::string buffer_;
  std::set<std::string, std::less<>> report_texts_;
  bool known_ = false;
  bool line_buffered_ = false;
  bool utf8_glyphs_ = false;
  bool journal_ = false;
  // The open parts, and those closed after them, in the order opened; the
  // first is shown as it is written.
  struct HeldPart {
    Part part = 0;
    std::string text;
    bool closed = false;
    std::string node;  // the node whose output goes to it
  };
  std::deque<HeldPart> parts_;
  Part next_part_ = 0;
  Part writing_to_ = 0;
  std::string node_;
  std::uint64_t reports_ = 0;
  std::uint64_t failures_ = 0;
  Listener* listener_ = nullptr;
};

// The UTF-8 form of a code page 437 text (box characters; other bytes above
// 127 pass unchanged).
std::string cp437_to_utf8(std::string_view text);

}  // namespace vantrope
