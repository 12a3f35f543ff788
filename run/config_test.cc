#include "run/config.h"

#include <gtest/gtest.h>

namespace vantrope {
namespace {

TEST(ReadDecimal, ReadsTheNumberAtTheStart) {
  struct Case {
    std::string text;
    std::int32_t value;
  } cases[] = {
      {"2", 2},
      {"2x", 2},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"+17", 17},
      {"-5", -5},
      {" \t\n\v\f\r42", 42},
      {"\xA0" "42", 0},  // only ASCII white space is skipped
      {"007", 7},        // leading zeros: still decimal
      {"0250", 250},
      {"--5", 0},
      {"4294967297", 1},            // wraps at 32 bits
      {"2147483648", INT32_MIN},
      {"-2147483648", INT32_MIN},
      {"12\xB9" "3", 12},            // bytes above 127 are no digits
  };
  for (const Case& c : cases) EXPECT_EQ(read_decimal(c.text), c.value) << "text: " << c.text;
}

TEST(ParseNodeLine, ReadsWellFormedLines) {
  struct Case {
    std::string line;
    NodeAddress address;
    std::string destination;
    std::string busy_flag;
  } cases[] = {
      {"2:250/1.0 d:\\in\\node1 d:\\flags\\node1.bsy\r\n", {2, 250, 1, 0}, "d:\\in\\node1", "d:\\flags\\node1.bsy"},
      {"2:250/1.0 D:\\IN\\NODE1 D:\\FLAGS\\N.BSY\n", {2, 250, 1, 0}, "d:\\in\\node1", "d:\\flags\\n.bsy"},
      {"2:250/1.0    d:\\in     d:\\b.bsy\n", {2, 250, 1, 0}, "d:\\in", "d:\\b.bsy"},
      {"2:250/1.0 d:\\in d:\\b.bsy a remark\n", {2, 250, 1, 0}, "d:\\in", "d:\\b.bsy"},
      {"002:0250/0001.0000 d:\\in d:\\b\n", {2, 250, 1, 0}, "d:\\in", "d:\\b"},
      {"2:250/1.7 d:\\in d:\\b", {2, 250, 1, 7}, "d:\\in", "d:\\b"},   // last line, no line end
      {"2:250/1 d:\\in d:\\b\n", {2, 250, 1, 0}, "d:\\in", "d:\\b"},   // no point: the node itself
      {"2:250/1.0 d:\\in \n", {2, 250, 1, 0}, "d:\\in", ""},           // busy flag empty
      {"2:250/1.0 d:\\in\r\n", {2, 250, 1, 0}, "d:\\in", ""},          // busy flag missing
      {"2:250/1.0 d:\\in\tx d:\\b\n", {2, 250, 1, 0}, "d:\\in\tx", "d:\\b"},  // a tab is no separator
      {"2:-1/1.0 d:\\in d:\\b\n", {2, 4294967295u, 1, 0}, "d:\\in", "d:\\b"},
      {"2:250/1.0 /var/in/\xC4rger /tmp/b\n", {2, 250, 1, 0}, "/var/in/\xC4rger", "/tmp/b"},
      {"2:250/1.0 d:\\in\rd:\\b\n", {2, 250, 1, 0}, "d:\\in", ""},   // a lone CR ends the line's fields
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    NodeEntry entry;
    ASSERT_EQ(parse_node_line(line, &entry), ConfigLine::node) << c.line;
    EXPECT_EQ(entry.address.zone, c.address.zone) << c.line;
    EXPECT_EQ(entry.address.net, c.address.net) << c.line;
    EXPECT_EQ(entry.address.node, c.address.node) << c.line;
    EXPECT_EQ(entry.address.point, c.address.point) << c.line;
    EXPECT_EQ(entry.destination_directory, c.destination) << c.line;
    EXPECT_EQ(entry.busy_flag_file, c.busy_flag) << c.line;
  }
}

TEST(ParseNodeLine, TellsBlankAndMalformedLines) {
  struct Case {
    std::string line;
    ConfigLine kind;
  } cases[] = {
      {"\n", ConfigLine::blank},
      {"\r\n", ConfigLine::blank},
      {"  \t \n", ConfigLine::blank},
      {"", ConfigLine::blank},
      {"2:250/1.0\n", ConfigLine::malformed},           // only an address
      {"2:250/1.0 \n", ConfigLine::malformed},          // no destination
      {" 2:250/1.0 d:\\in d:\\b\n", ConfigLine::malformed},  // leading space would shift the fields
      {"x2:250/1.0 d:\\in\n", ConfigLine::malformed},
      {"2/250:1.0 d:\\in\n", ConfigLine::malformed},
      {"2:250.1/0 d:\\in\n", ConfigLine::malformed},    // '.' before '/'
      {"2:2501.0 d:\\in\n", ConfigLine::malformed},     // no '/'
      {"2250/1.0 d:/in:x\n", ConfigLine::malformed},    // ':' only after the address
      {"\t2:250/1.0 d:\\in\n", ConfigLine::malformed},
      {std::string("2:250/1.0\0 d:\\in\n", 17), ConfigLine::node},  // NUL belongs to the address text
      {"2:250/1.0\td:\\in\n", ConfigLine::malformed},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    NodeEntry entry;
    EXPECT_EQ(parse_node_line(line, &entry), c.kind) << c.line;
    if (c.kind != ConfigLine::node) {
      EXPECT_EQ(line, c.line) << "a skipped line is not folded";
    }
  }
}

TEST(WithoutLineEnd, StripsCrAndLf) {
  EXPECT_EQ(without_line_end("abc\r\n"), "abc");
  EXPECT_EQ(without_line_end("abc\n"), "abc");
  EXPECT_EQ(without_line_end("abc"), "abc");
  EXPECT_EQ(without_line_end("\r\n"), "");
}

}  // namespace
}  // namespace vantrope
