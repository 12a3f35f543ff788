/*
 * Gathers the program's output in one buffer and passes it to the host in a form that suits a
 * terminal, the journal or a plain stream. Text goes through write, which either holds it for a
 * part that must wait its turn or hands it to put. Parts appear in the order they were opened,
 * however their writes interleave; each remembers its node, so that switching parts also switches
 * the node named in reports.
 */
#include "platform/console.h"

namespace vantrope {
namespace {

// Output that is not a terminal goes out in blocks of this size: a run over
// many nodes writes its lines in few calls.
constexpr std::size_t BLOCK_SIZE = 64 * 1024;
// The journal stores a line that begins so at the error priority.
constexpr std::string_view ERROR_PRIORITY = "<3>";

// Without the cast, bytes from 0x80 up would be negative where char is signed, and would count as
// control characters.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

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
  // Each glyph in the table takes three bytes in UTF-8, so the text never outgrows this. A byte
  // without an entry is copied as it is.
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

Console::~Console() {
  // Parts still held are shown in their order all the same.
  for (HeldPart& held : parts_) put(held.text);
  flush();
}

void Console::write(std::string_view text) {
  // The front part writes straight through. A part no longer in the list finds no match below and
  // writes through too.
  if (!parts_.empty() && parts_.front().part != writing_to_) {
    for (HeldPart& held : parts_) {
      if (held.part != writing_to_) continue;
      held.text.append(text);
      return;
    }
  }
  put(text);
}

void Console::put(std::string_view text) {
  learn_the_console();
  buffer_.append(text);
  if (line_buffered_) {
    // Only whole lines go out: of "\n a\n b", the terminal gets "\n a\n" and " b" waits for the
    // next line end or a flush.
    std::size_t end = buffer_.rfind('\n');
    if (end != std::string::npos) {
      host_.console_write(std::string_view(buffer_).substr(0, end + 1));
      buffer_.erase(0, end + 1);
    }
  } else if (buffer_.size() >= BLOCK_SIZE) {
    flush();
  }
}

std::string Console::shown(std::string_view name) {
  learn_the_console();
  std::string text(name);
  // A line end or escape in a name could break the line or steer the terminal; elsewhere the name
  // keeps its exact bytes.
  if (line_buffered_ || journal_) {
    for (char& c : text) {
      if (is_control(c)) c = '?';
    }
  }
  return text;
}

// Counts and the listener are updated at once, even when the text is held for a part. The journal
// takes a priority for each line, so it is repeated after every line end.
void Console::write(const ErrorReport& report) {
  learn_the_console();
  if (report_texts_.count(report.text) == 0) report_texts_.insert(report.text);
  ++reports_;
  if (!report.waits) ++failures_;
  if (listener_ != nullptr) listener_->report(report, node_);
  std::string_view priority = journal_ ? ERROR_PRIORITY : "";
  std::string text = "\n";
  text.append(priority);
  text.append("    !Error:  ");
  text.append(report.text);
  // `journalctl -p err` shows the report lines alone.
  if (journal_ && !node_.empty()) text.append(" (node " + node_ + ")");
  text.append("\n");
  text.append(priority);
  text.append("             ");
  text.append(report.label);
  text.append(": ");
  text.append(shown(report.subject));
  if (!journal_) text.append("\a");
  if (!report.reason.empty()) {
    text.append("\n");
    text.append(priority);
    text.append("             reason: ");
    text.append(report.reason);
  }
  write(text);
}

void Console::set_node(std::string_view address, bool busy) {
  node_.assign(address);
  if (listener_ != nullptr && !address.empty()) listener_->node(address, busy);
  // Kept with the part, so that write_to can bring the node back.
  for (HeldPart& held : parts_) {
    if (held.part == writing_to_) held.node = node_;
  }
}

void Console::write_fatal(std::string_view message) {
  learn_the_console();
  if (!journal_) return write(message);
  std::string text;
  for (char c : message) {
    if (c != '\a') text += c;
  }
  // The message begins with its own line end: the "!Error:" line follows it.
  if (!text.empty() && text[0] == '\n') text.insert(1, ERROR_PRIORITY);
  write(text);
}

void Console::write_name(std::string_view name) { write(shown(name)); }

void Console::delivered(std::string_view source, std::string_view destination, std::uint64_t bytes) {
  learn_the_console();
  if (listener_ != nullptr) listener_->delivered(source, destination, bytes, node_);
  if (!journal_) return;
  write("\n    " + shown(source) + " -> " + shown(destination) + " (" + std::to_string(bytes) + " bytes)");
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

Console::Part Console::open_part() {
  writing_to_ = next_part_++;
  parts_.push_back({writing_to_, {}, false, node_});
  return writing_to_;
}

void Console::write_to(Part part) {
  writing_to_ = part;
  for (const HeldPart& held : parts_) {
    if (held.part == part) node_ = held.node;
  }
}

void Console::close_part(Part part) {
  for (HeldPart& held : parts_) {
    if (held.part == part) held.closed = true;
  }
  // With A, B and C open, closing B first shows nothing. Closing A then puts B's text, drops B,
  // puts C's text and lets C write through.
  while (!parts_.empty() && parts_.front().closed) {
    parts_.pop_front();
    if (parts_.empty()) break;
    put(parts_.front().text);
    // Emptied once shown, or the destructor would put it a second time.
    std::string().swap(parts_.front().text);
  }
}

void Console::clear_screen() {
  if (host_.console_is_terminal()) write("\x1b[H\x1b[2J");
}

}  // namespace vantrope
