#include "run/config.h"

namespace vantrope {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_line_end(char c) { return c == '\r' || c == '\n'; }
bool ends_field(char c) { return c == ' ' || is_line_end(c); }

std::size_t skip_spaces(std::string_view line, std::size_t at) {
  while (at < line.size() && line[at] == ' ') ++at;
  return at;
}

std::size_t field_end(std::string_view line, std::size_t at) {
  while (at < line.size() && !ends_field(line[at])) ++at;
  return at;
}

void fold_to_lower_case(std::string& line) {
  for (char& c : line) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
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

ConfigLine parse_node_line(std::string& line, NodeEntry* entry) {
  if (line.find_first_not_of(" \t\r\n") == std::string::npos) return ConfigLine::blank;

  std::string_view text = line;
  std::string_view address = text.substr(0, text.find(' '));
  std::size_t colon = address.find(':');
  std::size_t slash = address.find('/');
  std::size_t dot = address.find('.');
  bool address_well_formed = !address.empty() && is_digit(address[0]) && colon != std::string_view::npos &&
                             slash != std::string_view::npos && colon < slash &&
                             (dot == std::string_view::npos || dot > slash);
  if (!address_well_formed || address.size() == text.size()) return ConfigLine::malformed;

  std::size_t destination = skip_spaces(text, address.size());
  std::size_t destination_end = field_end(text, destination);
  if (destination_end == destination) return ConfigLine::malformed;
  std::size_t busy_flag = skip_spaces(text, destination_end);
  std::size_t busy_flag_end = field_end(text, busy_flag);

  entry->destination_as_written = text.substr(destination, destination_end - destination);
  entry->busy_flag_as_written = text.substr(busy_flag, busy_flag_end - busy_flag);
  fold_to_lower_case(line);
  text = line;
  entry->address.zone = static_cast<std::uint32_t>(read_decimal(address));
  entry->address.net = static_cast<std::uint32_t>(read_decimal(address.substr(colon + 1)));
  entry->address.node = static_cast<std::uint32_t>(read_decimal(address.substr(slash + 1)));
  entry->address.point =
      dot == std::string_view::npos ? 0 : static_cast<std::uint32_t>(read_decimal(address.substr(dot + 1)));
  entry->destination_directory = text.substr(destination, destination_end - destination);
  entry->busy_flag_file = text.substr(busy_flag, busy_flag_end - busy_flag);
  return ConfigLine::node;
}

}  // namespace vantrope
