#include "common/messages.h"

namespace vantrope {

std::string error_report(std::string_view text, std::string_view label, std::string_view subject) {
  std::string report = "\n    !Error:  ";
  report.append(text);
  report.append("\n             ");
  report.append(label);
  report.append(": ");
  report.append(subject);
  report.append("\a");
  return report;
}

}  // namespace vantrope
