// The system's own console texts that more than one place writes.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/console.h"

namespace vantrope {

// An error report: a line end, four spaces, "!Error:", two spaces and the
// text; then a line end, thirteen spaces, "<label>: <subject>" and a bell.
// It ends without a line end, so whatever follows continues that line.
// The console writes it (Console::write shows how on each kind of console).
ErrorReport error_report(std::string_view text, std::string_view label, std::string_view subject);

// A run as root found that someone besides root may change its
// configuration (the file, or a directory or link on its way).
inline constexpr std::string_view CONFIG_NOT_SAFE = "Configfile not safe.";

// The usual report of a transfer, naming the path that was tried, and the
// system's reason when a refused call is behind it.
inline ErrorReport tried_report(std::string_view text, std::string_view path, std::string reason = {}) {
  ErrorReport report = error_report(text, "tried", path);
  report.reason = std::move(reason);
  return report;
}

// "Sourcefile in use.": the file waits for its writer, which is no failure.
inline ErrorReport in_use_report(std::string_view path) {
  ErrorReport report = tried_report("Sourcefile in use.", path);
  report.waits = true;
  return report;
}

}  // namespace vantrope
