/*
 * Turns the events of a run into dated, one-line records appended to a file. Each event method
 * builds its text and hands it to line(), which stamps it, cleans it with plain_utf8() and writes
 * it in a single call. The tallies that node(), report() and delivered() raise along the way are
 * read by finish(), which writes them as the summary and closes the file, so it has to be the last
 * call.
 */
#include "run/run_log.h"

#include <cstdio>
#include <cstdlib>

namespace vantrope {
namespace {

// The length of the UTF-8 character that `text` begins with, or 0 where
// it begins with no well-formed one.
std::size_t utf8_character(std::string_view text) {
  // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative
  // numbers.
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  // Needs a text that is not empty, which the loop in plain_utf8() sees to.
  unsigned char first = byte(0);
  // 0x80 to 0xBF only continue a character, 0xC0 and 0xC1 could begin only overlong forms, and
  // 0xF5 and up would pass U+10FFFF: all give 0.
  std::size_t length = first < 0x80 ? 1 : first >= 0xC2 && first <= 0xDF ? 2 : first >= 0xE0 && first <= 0xEF ? 3
                                       : first >= 0xF0 && first <= 0xF4                                   ? 4
                                                                                                          : 0;
  // Also keeps byte(at) within the text below: a character cut off at the end counts as malformed.
  if (length == 0 || length > text.size()) return 0;
  for (std::size_t at = 1; at < length; ++at) {
    if ((byte(at) & 0xC0) != 0x80) return 0;
  }
  // No overlong form, no surrogate, nothing beyond U+10FFFF.
  if ((first == 0xE0 && byte(1) < 0xA0) || (first == 0xED && byte(1) > 0x9F) || (first == 0xF0 && byte(1) < 0x90) ||
      (first == 0xF4 && byte(1) > 0x8F)) {
    return 0;
  }
  return length;
}

}  // namespace

std::string plain_utf8(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  while (!text.empty()) {
    std::size_t length = utf8_character(text);
    // A line feed is a control too, so a text given to line() cannot start a second line in the
    // log.
    bool control = length == 1 && (static_cast<unsigned char>(text[0]) < 0x20 || text[0] == 0x7F);
    if (length == 0 || control) {
      plain += '?';
      // Gives up one byte, not the length its lead byte promised, so a good character right after
      // a broken one survives.
      text.remove_prefix(1);
      continue;
    }
    plain.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return plain;
}

std::string iso_8601(const LocalTime& time) {
  // The sign is printed on its own, so the division works on the absolute value: -12600 seconds
  // become 210 minutes, shown as "-03:30".
  long offset = std::labs(time.utc_offset_seconds) / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", time.year, time.month, time.day,
                time.hour, time.minute, time.second, time.utc_offset_seconds < 0 ? '-' : '+', offset / 60, offset % 60);
  return text;
}

FileResult RunLog::open(Platform& platform, const std::string& path, std::unique_ptr<RunLog>* log) {
  log->reset();
  std::unique_ptr<HostFile> file;
  FileResult result = platform.open_for_appending(path, 0640, &file);
  if (result != FileResult::ok) return result;
  // The constructor is private, out of std::make_unique's reach.
  log->reset(new RunLog(platform, std::move(file)));
  return FileResult::ok;
}

void RunLog::line(std::string_view text) {
  // The line end is added after the cleaning, which would turn it into "?".
  std::string shown = iso_8601(platform_.local_time()) + " vantrope[" + std::to_string(platform_.process_id()) +
                      "]: " + plain_utf8(text) + "\n";
  // The log tells what the console tells already: a line it cannot take
  // (a full disk) changes nothing of the run.
  ignore_result(file_->write(shown.data(), shown.size()));
}

void RunLog::start(const std::vector<std::string>& arguments) {
  std::string text = "start: vantrope";
  for (const std::string& argument : arguments) {
    // An empty argument (the working directory as the outbound) or one with
    // spaces is quoted, so that each stays one.
    bool quoted = argument.empty() || argument.find_first_of(" \t") != std::string::npos;
    text += quoted ? " \"" + argument + "\"" : " " + argument;
  }
  line(text);
}

void RunLog::fatal(std::string_view message) {
  std::string text = "failed:";
  // Starts true so that the first word is set off from "failed:". Runs of spaces and line ends
  // shrink to one space and trailing ones vanish: "\n  can't open\a\n  tried" gives "failed: can't
  // open tried".
  bool space = true;
  for (char c : message) {
    // Dropped here because line() would show it as "?".
    if (c == '\a') continue;
    if (c == ' ' || c == '\n') {
      space = true;
      continue;
    }
    if (space) text += ' ';
    space = false;
    text += c;
  }
  line(text);
}

void RunLog::finish(int status, std::uint64_t seconds) {
  line("end: " + std::to_string(served_) + " nodes served, " + std::to_string(busy_) + " busy, " +
       std::to_string(failed_.size()) + " failed; " + std::to_string(files_) + " files, " + std::to_string(bytes_) +
       " bytes moved; " + std::to_string(reports_) + " reports; exit status " + std::to_string(status) + "; " +
       std::to_string(seconds) + " seconds");
  ignore_result(file_->close());  // each line went out whole already
}

void RunLog::node(std::string_view address, bool busy) {
  ++(busy ? busy_ : served_);
  line("node " + std::string(address) + (busy ? " busy" : " served"));
}

void RunLog::report(const ErrorReport& report, const std::string& node) {
  ++reports_;
  // A set, so a node with several failures counts once. Waiting files and reports outside a node
  // raise only the count of reports.
  if (!report.waits && !node.empty()) failed_.insert(node);
  std::string text = node.empty() ? std::string() : "node " + node + " ";
  text += report.waits ? "waits: " : "failed: ";
  text += report.text + " " + report.label + ": " + report.subject;
  if (!report.reason.empty()) text += "; reason: " + report.reason;
  line(text);
}

void RunLog::delivered(std::string_view source, std::string_view destination, std::uint64_t bytes,
                       const std::string& node) {
  ++files_;
  bytes_ += bytes;
  std::string text = node.empty() ? std::string() : "node " + node + " ";
  line(text + "delivered " + std::string(source) + " -> " + std::string(destination) + " (" + std::to_string(bytes) +
       " bytes)");
}

}  // namespace vantrope
