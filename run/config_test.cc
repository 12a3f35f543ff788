/*
 * Runs the configuration readers on small literal texts and compares what they return with
 * expected values. The cases go from single numbers and single lines to splitting a whole text,
 * and on to storing lines and reading them back. The later tests lean on the earlier ones: the
 * block-wise splitter is measured against split_config_lines, and the kept lines against
 * parse_node_line, so a failure in one of those two functions can show up in both places.
 */
#include "run/config.h"

#include <gtest/gtest.h>

namespace vantrope {
namespace {

// Digits gather in an unsigned 32-bit value that turns signed only at the end. 4294967297 is 2^32
// + 1 and leaves 1. 2147483648 becomes INT32_MIN, and its unsigned negation has the same bits, so
// both signs expect the same result. In "--5" the second sign is no digit, so reading stops at 0.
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

// The 24-character destination /var/spool/mail/in/node1 is exactly three of the eight-byte words
// field_end compares, so its tab is the first byte of the fourth. The bytes above 127 check that
// the word test does not take them for characters below a space.
TEST(ParseNodeLine, ReadsWellFormedLines) {
  struct Case {
    std::string line;
    // Zone, net, node and point in that order: {2, 250, 1, 7} is 2:250/1.7.
    NodeAddress address;
    // Expected in lower case, since it is compared with the folded path.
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
      {"2:250/1.0 d:\\in\tx d:\\b\n", {2, 250, 1, 0}, "d:\\in", "x"},        // a tab separates as a space does
      {"2:250/1.0\td:\\in\t\td:\\b\tremark\n", {2, 250, 1, 0}, "d:\\in", "d:\\b"},
      {" \t 2:250/1.0 d:\\in d:\\b\n", {2, 250, 1, 0}, "d:\\in", "d:\\b"},  // blanks before the address
      {"2:250/1.0@fidonet d:\\in\n", {2, 250, 1, 0}, "d:\\in", ""},          // a domain is ignored
      {"2:250/1@fidonet.org d:\\in\n", {2, 250, 1, 0}, "d:\\in", ""},
      {"2:250/1.5@fidonet.org d:\\in\n", {2, 250, 1, 5}, "d:\\in", ""},
      {"2:250/1@ d:\\in\n", {2, 250, 1, 0}, "d:\\in", ""},
      {"2:250/1.0 /var/in/\xC4rger /tmp/b\n", {2, 250, 1, 0}, "/var/in/\xC4rger", "/tmp/b"},
      {"2:250/1.0 d:\\in\rd:\\b\n", {2, 250, 1, 0}, "d:\\in", ""},   // a lone CR ends the line's fields
      // Long fields: each ends at its first blank or line end, however far in,
      // and a byte above 127 or a control character other than those is a
      // part of its field.
      {"2:250/1.0 /var/spool/mail/in/node1\t/var/spool/flags/n.bsy\n", {2, 250, 1, 0}, "/var/spool/mail/in/node1",
       "/var/spool/flags/n.bsy"},
      {"2:250/1.0 /var/spool/\xE4\xF6\xFC\xFF\x80" "ber/1234567 /f/x\r\n", {2, 250, 1, 0},
       "/var/spool/\xE4\xF6\xFC\xFF\x80" "ber/1234567", "/f/x"},
      {"2:250/1.0 /var/spool/a\x01\x1F\x7F" "b/in /f\n", {2, 250, 1, 0}, "/var/spool/a\x01\x1F\x7F" "b/in", "/f"},
  };
  for (const Case& c : cases) {
    // parse_node_line folds its argument in place, so it gets a copy and c.line stays as written
    // for the messages.
    std::string line = c.line;
    NodeEntry entry;
    // A line that is not well-formed leaves the entry unfilled, so the test stops here rather than
    // compare its fields.
    ASSERT_EQ(parse_node_line(line, &entry), ConfigLine::node) << c.line;
    EXPECT_EQ(entry.address.zone, c.address.zone) << c.line;
    EXPECT_EQ(entry.address.net, c.address.net) << c.line;
    EXPECT_EQ(entry.address.node, c.address.node) << c.line;
    EXPECT_EQ(entry.address.point, c.address.point) << c.line;
    EXPECT_EQ(entry.destination_directory, c.destination) << c.line;
    EXPECT_EQ(entry.busy_flag_file, c.busy_flag) << c.line;
  }
}

TEST(ParseNodeLine, EndsAFieldAtItsFirstBlankOrLineEndWhateverItsLength) {
  for (std::size_t length = 1; length <= 40; ++length) {
    for (std::string_view end : {" ", "\t", "\r", "\n"}) {
      std::string destination;
      // The literal is in two pieces because "\xE4c" would be read as one hex escape. Its six
      // characters repeat, so from length 6 on the first eight bytes hold a \x01. That is below a
      // space, so field_end leaves its word loop there and must go on byte by byte without ending
      // the field at it.
      for (std::size_t i = 0; i < length; ++i) destination += "/ab\xE4" "c\x01"[i % 6];
      std::string line = "2:250/1.0 " + destination + std::string(end) + "/f\n";
      NodeEntry entry;
      ASSERT_EQ(parse_node_line(line, &entry), ConfigLine::node) << line;
      EXPECT_EQ(entry.destination_as_written, destination) << line;
      // Only a space or tab leads on to another field. After a CR or LF, skip_blanks does not move
      // and field_end finds an empty field, so "/f" is not taken as the busy flag.
      EXPECT_EQ(entry.busy_flag_as_written, end == " " || end == "\t" ? "/f" : "") << line;
    }
  }
}

// Two inputs contain capitals, "I7" and "17.O", so folding a rejected line would show in the
// comparison below. The NUL case passes its size, 17, because a plain literal would be cut at the
// NUL.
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
      {"; my downlinks\r\n", ConfigLine::blank},            // comments
      {"# hub\n", ConfigLine::blank},
      {" \t;2:250/1.0 d:\\in\n", ConfigLine::blank},
      {"2:250/I7.0 d:\\in\n", ConfigLine::malformed},       // each part digits alone
      {"2:250/17.O d:\\in\n", ConfigLine::malformed},
      {"2:-1/1.0 d:\\in d:\\b\n", ConfigLine::malformed},
      {"2:250/1.0.1 d:\\in\n", ConfigLine::malformed},
      {"2:250/1. d:\\in\n", ConfigLine::malformed},
      {"2:/1.0 d:\\in\n", ConfigLine::malformed},
      {":250/1.0 d:\\in\n", ConfigLine::malformed},
      {"2:250/ d:\\in\n", ConfigLine::malformed},
      {"2 :250/1.0 d:\\in\n", ConfigLine::malformed},
      {"2:250/1.0\t\r\n", ConfigLine::malformed},           // no destination after a tab
      {"x2:250/1.0 d:\\in\n", ConfigLine::malformed},
      {"2/250:1.0 d:\\in\n", ConfigLine::malformed},
      {"2:250.1/0 d:\\in\n", ConfigLine::malformed},    // '.' before '/'
      {"2:2501.0 d:\\in\n", ConfigLine::malformed},     // no '/'
      {"2250/1.0 d:/in:x\n", ConfigLine::malformed},    // ':' only after the address
      {std::string("2:250/1.0\0 d:\\in\n", 17), ConfigLine::malformed},  // a NUL is no digit
      {"2:250/1.@fidonet d:\\in\n", ConfigLine::malformed},  // a domain after a point without digits
      {"2:250@fidonet/1.0 d:\\in\n", ConfigLine::malformed},
      {"2:250/1.0x@fidonet d:\\in\n", ConfigLine::malformed},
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

TEST(SplitConfigLines, EndsLinesAtLfCrLfOrALoneCr) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty", "", {}},
      {"LF and CR LF", "a\nb\r\nc", {"a\n", "b\r\n", "c"}},
      {"lone CRs", "a\rb\r\rc\r", {"a\r", "b\r", "\r", "c\r"}},
      {"LF CR is two line ends", "a\n\rb", {"a\n", "\r", "b"}},
      {"byte-order mark", "\xEF\xBB\xBF" "a\n", {"a\n"}},
      {"a mark only at the start", "a\n\xEF\xBB\xBF" "b", {"a\n", "\xEF\xBB\xBF" "b"}},
      {"long lines in pieces", "abcdefg\nabcde\r\n", {"abcde", "fg\n", "abcde", "\r\n"}},
      {"CR LF cut by the limit", "abcd\r\n", {"abcd\r", "\n"}},
      {"NUL bytes", std::string("a\0b\nc", 5), {std::string("a\0b\n", 4), "c"}},
  };
  // With a limit of 5, "abcd\r\n" is looked at as "abcd\r": the LF lies beyond the limit, so the
  // CR ends the line alone and "\n" becomes a line of its own.
  for (const Case& c : cases) EXPECT_EQ(split_config_lines(c.text, 5), c.lines) << c.label;
}

TEST(ConfigLineSplitter, SplitsATextInBlocksAsTheWholeText) {
  // Longer than two limits: at 5 bytes it comes out as 5, 5 and the remaining 2 with the line end.
  const std::string long_line(12, 'x');
  const std::string texts[] = {
      "",
      "a\nb\r\nc",
      "a\rb\r\rc\r",
      "a\n\rb",
      "\xEF\xBB\xBF" "a\n",
      "\xEF\xBB",  // the start of a mark, and the end of the text
      "a\n\xEF\xBB\xBF" "b",
      "abcdefg\nabcde\r\n",
      "abcd\r\n",
      "abc\r\n\r\n",
      long_line + "\r\n" + long_line,
      std::string("a\0b\nc", 5),
  };
  for (const std::string& text : texts) {
    // The upper bound of size + 1 gives the empty text one round too, in which only finish runs.
    for (std::size_t block = 1; block <= text.size() + 1; ++block) {
      // A new splitter for each block size, as it remembers pending text and whether the start was
      // passed. Its limit must equal the one given to split_config_lines below.
      ConfigLineSplitter splitter(5);
      std::vector<std::string> lines;
      // The line is copied because it points into the splitter's pending text, which is erased
      // once the lines are handed on.
      auto take = [&](std::string_view line) { lines.emplace_back(line); };
      for (std::size_t at = 0; at < text.size(); at += block) splitter.add(std::string_view(text).substr(at, block), take);
      // Lines are held back until 6 bytes are pending, one more than the limit, so the last ones
      // come only from here. With "abc\r\n\r\n" in blocks of 4, the first block ends in a CR that
      // must wait for its LF; the second releases "abc\r\n", and finish gives "\r\n".
      splitter.finish(take);
      EXPECT_EQ(lines, split_config_lines(text, 5)) << "text: " << text << ", blocks of " << block;
    }
  }
}

TEST(KeptConfigLines, GivesBackEachLineAsRead) {
  const std::string longest(LINE_CAPACITY - 1 - 10, 'd');
  // The order matters, as a path is stored against that of the node line before. /var/in/2 after
  // /var/in/1 shares 8 characters and adds one; /VAR/IN/22 after that shares only the "/". The
  // second /var/in/2 in a row takes 3 bytes: the kind with the same-flag bit, and the sizes 9 and
  // 0.
  const std::string lines[] = {
      "2:250/1.0 /var/in/1 /var/flags/1.bsy\n",
      "; a comment\n",
      "2:250/2.0 /var/in/2\n",              // no flag after one
      "2:250/3.0 /VAR/IN/22 /var/Flags/3\n",  // shares a part with the line before in its letter case only
      "not a line\r\n",
      "2:250/4.0 /var/in/2\n",              // shorter than the one before
      "2:250/5.0 /var/in/2\n",              // the same
      "\n",
      "1:1/1 " + longest + " b",
      "1:1/2 " + longest + "e\n",
  };
  KeptConfigLines kept;
  for (const std::string& line : lines) {
    NodeFields fields;
    // add takes the fields by reference, so read_node_line has filled them before add looks at
    // them, whichever argument is evaluated first.
    kept.add(read_node_line(line, &fields), line, fields);
  }
  // The reader views the bytes inside kept, which must outlive it and not grow while it reads.
  KeptConfigLines::Reader reader(kept);
  for (const std::string& line : lines) {
    std::string text = line;
    NodeEntry wanted;
    ConfigLine wanted_kind = parse_node_line(text, &wanted);
    ConfigLine kind = ConfigLine::blank;
    // A new entry for each line: for a comment, blank or malformed line neither entry is touched,
    // so the path checks compare two fresh ones.
    NodeEntry entry;
    std::string as_read;
    ASSERT_TRUE(reader.next(&kind, &entry, &as_read)) << line;
    EXPECT_EQ(kind, wanted_kind) << line;
    EXPECT_EQ(entry.destination_as_written, wanted.destination_as_written) << line;
    EXPECT_EQ(entry.destination_directory, wanted.destination_directory) << line;
    EXPECT_EQ(entry.busy_flag_as_written, wanted.busy_flag_as_written) << line;
    EXPECT_EQ(entry.busy_flag_file, wanted.busy_flag_file) << line;
    if (kind == ConfigLine::malformed) {
      EXPECT_EQ(as_read, without_line_end(line)) << line;
    }
  }
  ConfigLine kind = ConfigLine::blank;
  NodeEntry entry;
  std::string as_read;
  // next also returns false for bytes it cannot decode; the ASSERT_TRUE on each line above makes
  // this false mean the end.
  EXPECT_FALSE(reader.next(&kind, &entry, &as_read));
  // Paths that share their start with those before are kept as the rest.
  EXPECT_LT(kept.size(), 200u + longest.size());
}

// The whole run of CRs and LFs at the end goes, so "\r\n" becomes empty rather than keeping its
// CR.
TEST(WithoutLineEnd, StripsCrAndLf) {
  EXPECT_EQ(without_line_end("abc\r\n"), "abc");
  EXPECT_EQ(without_line_end("abc\n"), "abc");
  EXPECT_EQ(without_line_end("abc"), "abc");
  EXPECT_EQ(without_line_end("\r\n"), "");
}

}  // namespace
}  // namespace vantrope
