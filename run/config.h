// The configuration file vantrope.cfg: one node per line, "zone:net/node.point
// destination-directory busy-flag-file", and the decimal reader it uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/node.h"

namespace vantrope {

inline constexpr const char CONFIG_FILE_NAME[] = "vantrope.cfg";

// The number at the start of the text: white space (32, 9 to 13) skipped,
// one optional sign, decimal digits in 32-bit arithmetic that wraps. No
// digits give 0; leading zeros do not make it octal. Never fails.
std::int32_t read_decimal(std::string_view text);

enum class ConfigLine {
  node,       // a well-formed node line: the entry is filled
  blank,      // only spaces, tabs and the line end: skipped silently
  malformed,  // anything else: skipped with a report
};

// Parses one line as read (its line end included). A well-formed line is
// an address (it begins with a digit and holds ':', later '/', then
// optionally a later '.'; no point means point 0), one or more spaces, a
// destination directory of at least one character, and optionally spaces
// and a busy-flag file; text after a further space is a remark. A well-formed
// line is folded to lower case in place and gives its entry; for any other
// line the text and the entry are left alone.
ConfigLine parse_node_line(std::string& line, NodeEntry* entry);

// The line without the CRs and LFs at its end.
std::string_view without_line_end(std::string_view line);

}  // namespace vantrope
