// The configuration file vantrope.cfg: one node per line, "zone:net/node.point
// destination-directory busy-flag-file", and the decimal reader it uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/node.h"

namespace vantrope {

inline constexpr const char CONFIG_FILE_NAME[] = "vantrope.cfg";

// The number at the start of the text: white space (32, 9 to 13) skipped,
// one optional sign, decimal digits in 32-bit arithmetic that wraps. No
// digits give 0; leading zeros do not make it octal. Never fails.
std::int32_t read_decimal(std::string_view text);

enum class ConfigLine {
  node,       // a well-formed node line: the entry is filled
  blank,      // only spaces, tabs and the line end, or a comment: skipped silently
  malformed,  // anything else: skipped with a report
};

// The lines of vantrope.cfg's text, each with its line end (LF, CR LF or a
// lone CR), but none longer than `limit` bytes: a longer line comes in
// pieces. A UTF-8 byte-order mark at the start is no part of the first line.
std::vector<std::string> split_config_lines(std::string_view text, std::size_t limit);

// The text without a UTF-8 byte-order mark at its start.
std::string_view without_byte_order_mark(std::string_view text);

// The first line of `text` as split_config_lines splits it, taken off the
// text; empty once the text is.
std::string_view take_config_line(std::string_view* text, std::size_t limit);

// Where the fields of a well-formed node line lie in it, unfolded: offsets
// and sizes of the destination directory and of the busy-flag file (size 0:
// none).
struct NodeFields {
  NodeAddress address;
  std::size_t destination = 0;
  std::size_t destination_size = 0;
  std::size_t busy_flag = 0;
  std::size_t busy_flag_size = 0;
};

// Reads one line as parse_node_line does, without folding it; *fields is
// filled for a well-formed line only.
ConfigLine read_node_line(std::string_view line, NodeFields* fields);

// Sets the entry's paths: as written, and folded to lower case.
void set_node_paths(std::string_view destination, std::string_view busy_flag, NodeEntry* entry);

// ASCII letters folded to lower case, as a well-formed line's are.
inline char fold_case(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Parses one line as read (its line end included). Spaces and tabs before
// the first field and between fields are skipped. A line whose first other
// character is ';' or '#' is a comment. A well-formed line is an address
// (zone ":" net "/" node, optionally "." point, each part decimal digits
// alone; no point means point 0; a "@domain" after it is ignored), blanks, a
// destination directory of at least one character, and optionally blanks
// and a busy-flag file; text after a further blank is a remark. A
// well-formed line is folded to lower case in place and gives its entry;
// for any other line the text and the entry are left alone.
ConfigLine parse_node_line(std::string& line, NodeEntry* entry);

// The line without the CRs and LFs at its end.
std::string_view without_line_end(std::string_view line);

}  // namespace vantrope
