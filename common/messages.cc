/*
 * Fills text, label and subject; other ErrorReport fields, such as reason and waits, stay as
 * constructed.
 */
#include "common/messages.h"

namespace vantrope {

ErrorReport error_report(std::string_view text, std::string_view label, std::string_view subject) {
  ErrorReport report;
  report.text = text;
  report.label = label;
  report.subject = subject;
  return report;
}

}  // namespace vantrope
