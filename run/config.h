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

// Splits a text that arrives in blocks into the lines that
// take_config_line takes from the whole text (a byte-order mark at its
// start skipped), holding no more of it than a line: a large configuration
// is read through one small buffer.
class ConfigLineSplitter {
 public:
  explicit ConfigLineSplitter(std::size_t limit) : limit_(limit) {}
  // Adds the next block; hands each line it completes to take(line).
  template <typename Take>
  void add(std::string_view block, Take take) {
    pending_.append(block);
    split(take, false);
  }
  // The end of the text: hands on the lines left.
  template <typename Take>
  void finish(Take take) {
    split(take, true);
  }

 private:
  template <typename Take>
  void split(Take take, bool at_end) {
    // A line's end is sure once `limit_` bytes follow its start, or at the end.
    std::string_view rest(pending_);
    if (!started_) {
      if (!at_end && rest.size() < 3) return;
      rest = without_byte_order_mark(rest);
      started_ = true;
    }
    while (!rest.empty() && (at_end || rest.size() >= limit_ + 1)) take(take_config_line(&rest, limit_));
    pending_.erase(0, pending_.size() - rest.size());
  }

  std::size_t limit_;
  std::string pending_;
  bool started_ = false;
};

// The lines of a configuration as a run keeps them for its nodes' turns:
// each path stored as the part it does not share with the same path of the
// node line before (mostly a few bytes), a malformed line as read. Read
// back in order only.
class KeptConfigLines {
 public:
  // Keeps a line as read_node_line read it.
  void add(ConfigLine kind, std::string_view line, const NodeFields& fields);
  // How many bytes the kept lines take.
  std::size_t size() const { return bytes_.size(); }
  // Makes room for `bytes` at once: only what is written of it is taken
  // from the system.
  void reserve(std::size_t bytes) { bytes_.reserve(bytes); }

  // Reads the kept lines back, from the first.
  class Reader {
   public:
    explicit Reader(const KeptConfigLines& lines) : bytes_(lines.bytes_) {}
    // The next line's kind, false after the last. A node line sets the
    // paths of *entry (as written and folded; its address is left alone);
    // a malformed line is told in *as_read, without its line end.
    bool next(ConfigLine* kind, NodeEntry* entry, std::string* as_read);

   private:
    std::string_view bytes_;
    // The last node line's paths, as written and folded to lower case.
    std::string destination_;
    std::string busy_flag_;
    std::string folded_destination_;
    std::string folded_busy_flag_;
  };

 private:
  // Set in a node line's first byte, beside its kind: its busy flag is the
  // line before's.
  static constexpr unsigned char SAME_BUSY_FLAG = 0x80;
  std::string bytes_;
  std::string last_destination_;
  std::string last_busy_flag_;
};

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
