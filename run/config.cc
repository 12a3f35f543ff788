#include "run/config.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vantrope {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_line_end(char c) { return c == '\r' || c == '\n'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
// A blank or a line end, told by one test for most characters of a line.
bool ends_field(char c) {
  constexpr std::uint64_t ENDS = (1ull << ' ') | (1ull << '\t') | (1ull << '\r') | (1ull << '\n');
  auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' && ((ENDS >> byte) & 1) != 0;
}

std::size_t skip_blanks(std::string_view line, std::size_t at) {
  while (at < line.size() && is_blank(line[at])) ++at;
  return at;
}

std::size_t field_end(std::string_view line, std::size_t at) {
  // Eight characters at a time while none is a space or below: a field
  // ends only at such a character.
  constexpr std::uint64_t ONES = 0x0101010101010101u;
  for (std::uint64_t word = 0; at + 8 <= line.size(); at += 8) {
    std::memcpy(&word, line.data() + at, 8);
    if (((word - ONES * (' ' + 1)) & ~word & (ONES * 0x80)) != 0) break;
  }
  while (at < line.size() && !ends_field(line[at])) ++at;
  return at;
}

void fold_to_lower_case(std::string& line) {
  for (char& c : line) c = fold_case(c);
}

// Assigns the text folded to lower case, in the string's own room.
void assign_folded(std::string& folded, std::string_view text) {
  folded.assign(text);
  fold_to_lower_case(folded);
}

// Reads one part of an address: one or more digits, whose number fits 32
// bits (a larger one is no smaller number, but no address). Moves *at past
// the digits.
bool read_address_part(const char** at, const char* end, std::uint32_t* value) {
  const char* start = *at;
  std::uint64_t read = 0;
  for (; *at != end && is_digit(**at); ++*at) {
    read = read * 10u + static_cast<std::uint64_t>(**at - '0');
    if (read > UINT32_MAX) return false;
  }
  *value = static_cast<std::uint32_t>(read);
  return *at != start;
}

// zone:net/node, optionally .point, each part digits alone; a "@domain"
// after it is ignored.
bool parse_address(std::string_view address, NodeAddress* parsed) {
  const char* at = address.data();
  const char* const end = at + address.size();
  auto followed_by = [&](char separator) {
    if (at == end || *at != separator) return false;
    ++at;
    return true;
  };
  // The address ends at the end of the text or where its domain begins.
  auto ends_here = [&] { return at == end || *at == '@'; };
  parsed->point = 0;
  if (!read_address_part(&at, end, &parsed->zone) || !followed_by(':') || !read_address_part(&at, end, &parsed->net) ||
      !followed_by('/') || !read_address_part(&at, end, &parsed->node)) {
    return false;
  }
  return ends_here() || (followed_by('.') && read_address_part(&at, end, &parsed->point) && ends_here());
}

}  // namespace

std::int32_t read_decimal(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  std::uint32_t value = 0;
  for (; at < text.size() && is_digit(text[at]); ++at) value = value * 10u + static_cast<std::uint32_t>(text[at] - '0');
  if (negative) value = 0u - value;
  return static_cast<std::int32_t>(value);
}

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && is_line_end(line.back())) line.remove_suffix(1);
  return line;
}

std::string_view without_byte_order_mark(std::string_view text) {
  constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
  if (text.substr(0, BYTE_ORDER_MARK.size()) == BYTE_ORDER_MARK) text.remove_prefix(BYTE_ORDER_MARK.size());
  return text;
}

std::string_view take_config_line(std::string_view* text, std::size_t limit) {
  // The first line end within the limit, found by two fast searches.
  std::string_view head = text->substr(0, limit);
  std::size_t end = std::min(head.find('\n'), head.size());
  end = std::min(head.substr(0, end).find('\r'), end);
  if (end < text->size() && end < limit) {
    // CR LF, LF or a lone CR.
    bool cr_lf = (*text)[end] == '\r' && end + 1 < text->size() && (*text)[end + 1] == '\n' && end + 1 < limit;
    end += cr_lf ? 2 : 1;
  }
  std::string_view line = text->substr(0, end);
  text->remove_prefix(end);
  return line;
}

std::vector<std::string> split_config_lines(std::string_view text, std::size_t limit) {
  text = without_byte_order_mark(text);
  std::vector<std::string> lines;
  while (!text.empty()) lines.emplace_back(take_config_line(&text, limit));
  return lines;
}

ConfigLine read_node_line(std::string_view text, NodeFields* fields) {
  std::size_t start = skip_blanks(text, 0);
  if (start == text.size() || is_line_end(text[start])) {
    return without_line_end(text.substr(start)).empty() ? ConfigLine::blank : ConfigLine::malformed;
  }
  if (text[start] == ';' || text[start] == '#') return ConfigLine::blank;

  std::size_t address_end = field_end(text, start);
  NodeAddress address;
  if (!parse_address(text.substr(start, address_end - start), &address)) return ConfigLine::malformed;
  std::size_t destination = skip_blanks(text, address_end);
  std::size_t destination_end = field_end(text, destination);
  if (destination_end == destination) return ConfigLine::malformed;
  std::size_t busy_flag = skip_blanks(text, destination_end);
  std::size_t busy_flag_end = field_end(text, busy_flag);
  *fields = {address, destination, destination_end - destination, busy_flag, busy_flag_end - busy_flag};
  return ConfigLine::node;
}

void set_node_paths(std::string_view destination, std::string_view busy_flag, NodeEntry* entry) {
  entry->destination_as_written.assign(destination);
  entry->busy_flag_as_written.assign(busy_flag);
  assign_folded(entry->destination_directory, destination);
  assign_folded(entry->busy_flag_file, busy_flag);
}

static_assert(LINE_CAPACITY - 1 <= 255, "a kept line's sizes fit a byte");

namespace {

// Appends a path as the size of what it shares with the last, the size of
// the rest and the rest; the path becomes the last.
void keep_path(std::string_view path, std::string* last, std::string* bytes) {
  std::size_t most = std::min(path.size(), last->size());
  // Eight bytes at a time, then byte by byte.
  std::size_t shared = 0;
  for (std::uint64_t a = 0, b = 0; shared + 8 <= most; shared += 8) {
    std::memcpy(&a, path.data() + shared, 8);
    std::memcpy(&b, last->data() + shared, 8);
    if (a != b) break;
  }
  while (shared < most && path[shared] == (*last)[shared]) ++shared;
  const char sizes[] = {static_cast<char>(shared), static_cast<char>(path.size() - shared)};
  bytes->append(sizes, 2);
  bytes->append(path.substr(shared));
  // What the two share stays in place.
  last->resize(shared);
  last->append(path.substr(shared));
}

// Reads a path that keep_path kept onto the last one; false for bytes that
// it did not write. With `folded`, the path folded to lower case before is
// made the new one's: only the part not shared is folded.
bool read_path(std::string_view* bytes, std::string* path, std::string* folded = nullptr) {
  if (bytes->size() < 2) return false;
  auto shared = static_cast<unsigned char>((*bytes)[0]);
  auto rest = static_cast<unsigned char>((*bytes)[1]);
  if (shared > path->size() || bytes->size() - 2 < rest) return false;
  path->resize(shared);
  path->append(bytes->substr(2, rest));
  bytes->remove_prefix(2u + rest);
  if (folded != nullptr) {
    folded->resize(shared);
    for (std::size_t at = shared; at < path->size(); ++at) folded->push_back(fold_case((*path)[at]));
  }
  return true;
}

}  // namespace

void KeptConfigLines::add(ConfigLine kind, std::string_view line, const NodeFields& fields) {
  if (kind == ConfigLine::node) {
    // Most node lines name the busy flag of the line before (mostly none):
    // the line's first byte tells so.
    std::string_view busy_flag = line.substr(fields.busy_flag, fields.busy_flag_size);
    bool same_busy_flag = busy_flag == last_busy_flag_;
    bytes_.push_back(static_cast<char>(static_cast<unsigned char>(kind) | (same_busy_flag ? SAME_BUSY_FLAG : 0)));
    keep_path(line.substr(fields.destination, fields.destination_size), &last_destination_, &bytes_);
    if (!same_busy_flag) keep_path(busy_flag, &last_busy_flag_, &bytes_);
    return;
  }
  bytes_.push_back(static_cast<char>(kind));
  if (kind == ConfigLine::malformed) {
    std::string none;
    keep_path(without_line_end(line), &none, &bytes_);
  }
}

bool KeptConfigLines::Reader::next(ConfigLine* kind, NodeEntry* entry, std::string* as_read) {
  if (bytes_.empty()) return false;
  auto first = static_cast<unsigned char>(bytes_[0]);
  *kind = static_cast<ConfigLine>(first & ~SAME_BUSY_FLAG);
  bytes_.remove_prefix(1);
  if (*kind == ConfigLine::node) {
    if (!read_path(&bytes_, &destination_, &folded_destination_) ||
        ((first & SAME_BUSY_FLAG) == 0 && !read_path(&bytes_, &busy_flag_, &folded_busy_flag_))) {
      return false;
    }
    entry->destination_as_written.assign(destination_);
    entry->busy_flag_as_written.assign(busy_flag_);
    entry->destination_directory.assign(folded_destination_);
    entry->busy_flag_file.assign(folded_busy_flag_);
  } else if (*kind == ConfigLine::malformed) {
    as_read->clear();
    if (!read_path(&bytes_, as_read)) return false;
  }
  return true;
}

ConfigLine parse_node_line(std::string& line, NodeEntry* entry) {
  NodeFields fields;
  ConfigLine kind = read_node_line(line, &fields);
  if (kind != ConfigLine::node) return kind;
  std::string_view text = line;
  set_node_paths(text.substr(fields.destination, fields.destination_size),
                 text.substr(fields.busy_flag, fields.busy_flag_size), entry);
  entry->address = fields.address;
  fold_to_lower_case(line);
  return ConfigLine::node;
}

}  // namespace vantrope
