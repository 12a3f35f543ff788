// The run's log (--log FILE): plain UTF-8 lines appended to a file, each
// "<local date and time> vantrope[<pid>]: <what happened>", whatever the
// console is. Written line by line, each in one write, so that runs that
// share the file never mix their lines.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace vantrope {

class RunLog : public Console::Listener {
 public:
  // Opens `path` for appending (made 0640 where it is missing). Anything
  // but ok leaves *log empty; the platform's refusal() tells why.
  static FileResult open(Platform& platform, const std::string& path, std::unique_ptr<RunLog>* log);

  // "start: vantrope <arguments>", each argument as given, in double quotes
  // when it is empty or holds a space or tab.
  void start(const std::vector<std::string>& arguments);
  // "failed: <message>": a fatal message, its bells and line ends left out.
  void fatal(std::string_view message);
  // The summary: nodes served, busy and failed, files and bytes moved,
  // reports, the exit status and the seconds the run took.
  void finish(int status, std::uint64_t seconds);

  // Console::Listener: "node <address> served" or "busy"; "node <address>
  // failed: <text> <label>: <subject>" and "; reason: <reason>" for a
  // report ("waits:" for a file still being written, no node outside one);
  // "node <address> delivered <source> -> <destination> (<bytes> bytes)".
  void node(std::string_view address, bool busy) override;
  void report(const ErrorReport& report, const std::string& node) override;
  void delivered(std::string_view source, std::string_view destination, std::uint64_t bytes,
                 const std::string& node) override;

 private:
  RunLog(Platform& platform, std::unique_ptr<HostFile> file) : platform_(platform), file_(std::move(file)) {}
  // Writes one line: the date, the time, the pid and the text, each byte of
  // the text that is a control byte or no part of UTF-8 shown as "?".
  void line(std::string_view text);

  Platform& platform_;
  std::unique_ptr<HostFile> file_;
  std::uint64_t served_ = 0;
  std::uint64_t busy_ = 0;
  std::set<std::string> failed_;
  std::uint64_t files_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t reports_ = 0;
};

// The text with each control byte and each byte that is no part of a
// well-formed UTF-8 character replaced by "?".
std::string plain_utf8(std::string_view text);

// "YYYY-MM-DDThh:mm:ss+hh:mm", ISO 8601 with the offset from UTC.
std::string iso_8601(const LocalTime& time);

}  // namespace vantrope
