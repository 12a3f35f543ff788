#include "common/messages.h"

namespace vantrope {

ErrorReport error_report(std::string_view text, std::string_view label, std::string_view subject) {
  return {std::string(text), std::string(label), std::string(subject)};
}

}  // namespace vantrope
