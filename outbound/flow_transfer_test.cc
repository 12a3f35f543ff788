/*
 * Runs transfer_flow_file against a FakeHost and compares what it leaves behind: console text,
 * source files, delivered files and the flow file itself. Each test builds a FakeSystem, lays out
 * the same drives with fill(), writes a flow file and sends it through move_flow_file, which also
 * completes the delivery. A "#" line has to leave its source empty, a "^" line has to remove it, a
 * plain line leaves it alone and a "~" line is skipped. A line that fails stays in the flow file,
 * unless its source is missing: then it is reported and dropped. Faults and hooks must be set on
 * the host before the transfer starts.
 */
#include "outbound/flow_transfer.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "outbound/copy.h"
#include "outbound/flow_lines.h"
#include "platform/fake_host.h"

namespace vantrope {
namespace {

// An expected report is one of these texts, the path, a bell and then the reason if there is one,
// as in OPEN + "D:\\FILES\\GONE.ZIP\a" + NO_SUCH. The path keeps the spelling of the flow line or
// destination; a relative one is joined to the tosser directory first.
const std::string OPEN = "\n    !Error:  Can't open sourcefile.\n             tried: ";
const std::string CREAT = "\n    !Error:  Can't creat destinationfile.\n             tried: ";
const std::string WRITE = "\n    !Error:  Can't write destinationfile.\n             tried: ";
const std::string SAME = "\n    !Error:  Source and destination are the same file.\n             tried: ";
// What contents() gives for a path that is not there. It differs from "", which is a file that
// exists and was emptied, so the two tell a "^" source from a "#" source.
const std::optional<std::string> GONE = std::nullopt;
const std::string NO_SUCH = "\n             reason: No such file or directory";

// Runs one flow file through a delivery of its own and completes it.
TransferStatus move_flow_file(Platform& platform, const std::string& tosser, const std::string& flow_file,
                              const std::string& destination) {
  NodeDelivery delivery(platform, destination);
  // The status is taken before complete() runs, so a failure that shows up only while completing
  // can be seen in the console and the files but not in the value returned.
  TransferStatus status = transfer_flow_file(platform, tosser, flow_file, delivery);
  delivery.complete();
  return status;
}

// D: is /d with the tosser directory, E: is /e with the node's destination.
void fill(FakeHost& host) {
  // A test that wants /e on a file system of its own adds the mount before calling this, so that
  // the destination directory is created inside it.
  host.add_directory("/e/tonode");
  host.set_environment("VANTROPE_DRIVE_D", "/d");
  host.set_environment("VANTROPE_DRIVE_E", "/e");
  host.add_file("/d/files/NEWS.ZIP", "news");
  host.add_file("/d/files/MAIL.ZIP", "mail");
  host.add_file("/d/files/INFO.TXT", "info");
  host.add_file("/d/files/X.ZIP", "x");
  // The same name as in /d/files with other contents: "tosser news" at the destination proves that
  // a relative line was looked up in the tosser directory, "news" that an absolute one was not.
  host.add_file("/d/tosser/NEWS.ZIP", "tosser news");
  host.add_file("/d/tosser/OUT/X.ZIP", "tosser x");
  host.add_file("/d/tosser/SUB/Y.ZIP", "tosser y");
  host.add_symlink("/d/files/LINK.ZIP", "MAIL.ZIP");
  host.add_file("/d/files/TWICE.ZIP", "twice");
  // Two names for one file. Once TWICE.ZIP has been taken by a "^" line, the AGAIN.ZIP line of the
  // same flow file is reported and dropped, while its name and contents stay.
  host.add_hard_link("/d/files/AGAIN.ZIP", "/d/files/TWICE.ZIP");
}

TEST(TransferFlowFile, HandlesEveryKindOfLine) {
  // One flow file with the arguments it is sent with and everything it should leave behind.
  struct Case {
    const char* label;
    std::string flow;
    std::string tosser;
    std::string destination;
    std::string console;
    // True when a line has to be tried again: an unmapped drive, a missing destination directory,
    // or a source that is also the destination. A missing source does not count, since sending the
    // line again could not help.
    bool flow_file_kept;
    // Host paths with the contents expected afterwards: GONE for a path that must not exist, ""
    // for a file that was emptied. Only the paths that matter to the case are listed.
    std::vector<std::pair<std::string, std::optional<std::string>>> files;
  } cases[] = {
      {"# absolute, CR LF", "#D:\\FILES\\NEWS.ZIP\r\n", "D:\\TOSSER", "E:\\TONODE", "", false,
       {{"/e/tonode/NEWS.ZIP", "news"}, {"/d/files/NEWS.ZIP", ""}}},
      {"^ absolute, LF", "^D:\\FILES\\MAIL.ZIP\n", "D:\\TOSSER", "E:\\TONODE", "", false,
       {{"/e/tonode/MAIL.ZIP", "mail"}, {"/d/files/MAIL.ZIP", GONE}}},
      {"plain, last line without end", "D:\\FILES\\INFO.TXT", "D:\\TOSSER", "E:\\TONODE", "",
       false, {{"/e/tonode/INFO.TXT", "info"}, {"/d/files/INFO.TXT", "info"}}},
      {"^ host absolute", "^/d/files/MAIL.ZIP\r\n", "D:\\TOSSER", "E:\\TONODE", "", false,
       {{"/e/tonode/MAIL.ZIP", "mail"}, {"/d/files/MAIL.ZIP", GONE}}},
      {"# relative", "#NEWS.ZIP\r\n", "D:\\TOSSER", "E:\\TONODE", "", false,
       {{"/e/tonode/NEWS.ZIP", "tosser news"}, {"/d/tosser/NEWS.ZIP", ""}, {"/d/files/NEWS.ZIP", "news"}}},
      {"# relative, tosser with backslash", "#NEWS.ZIP\r\n", "D:\\TOSSER\\", "E:\\TONODE", "",
       false, {{"/e/tonode/NEWS.ZIP", "tosser news"}, {"/d/tosser/NEWS.ZIP", ""}}},
      {"# relative, tosser with slash", "#NEWS.ZIP\n", "/d/tosser/", "E:\\TONODE", "", false,
       {{"/e/tonode/NEWS.ZIP", "tosser news"}, {"/d/tosser/NEWS.ZIP", ""}}},
      {"relative with directory", "OUT\\X.ZIP\n", "D:\\TOSSER", "E:\\TONODE", "", false,
       {{"/e/tonode/X.ZIP", "tosser x"}, {"/d/tosser/OUT/X.ZIP", "tosser x"}}},
      {"relative beginning with a backslash", "^\\SUB\\Y.ZIP\n", "D:\\TOSSER", "E:\\TONODE", "",
       false, {{"/e/tonode/Y.ZIP", "tosser y"}, {"/d/tosser/SUB/Y.ZIP", GONE}}},
      {"destination with backslash", "#D:\\FILES\\NEWS.ZIP\r\n", "D:\\TOSSER", "E:\\TONODE\\", "",
       false, {{"/e/tonode/NEWS.ZIP", "news"}, {"/d/files/NEWS.ZIP", ""}}},
      {"space before a drive", " D:\\FILES\\X.ZIP\r\n", "D:\\TOSSER", "E:\\TONODE", "", false,
       {{"/e/tonode/X.ZIP", "x"}, {"/d/files/X.ZIP", "x"}}},
      {"missing ^ file", "^D:\\FILES\\GONE.ZIP\r\n", "D:\\TOSSER", "E:\\TONODE", OPEN + "D:\\FILES\\GONE.ZIP\a" + NO_SUCH,
       false, {}},
      {"missing relative file", "#GONE.ZIP\n", "D:\\TOSSER", "E:\\TONODE", OPEN + "D:\\TOSSER\\GONE.ZIP\a" + NO_SUCH,
       false, {}},
      {"missing directory on the way", "D:\\NOWHERE\\A.ZIP\n", "D:\\TOSSER", "E:\\TONODE",
       OPEN + "D:\\NOWHERE\\A.ZIP\a" + NO_SUCH, false, {}},
      {"tilde first: sent by a mailer already", "~D:\\FILES\\X.ZIP\r\n", "D:\\TOSSER", "E:\\TONODE", "", false,
       {{"/d/files/X.ZIP", "x"}, {"/e/tonode/X.ZIP", GONE}}},
      {"tilde before a # line's path", "~#D:\\FILES\\NEWS.ZIP\n", "D:\\TOSSER", "E:\\TONODE", "", false,
       {{"/d/files/NEWS.ZIP", "news"}, {"/e/tonode/NEWS.ZIP", GONE}}},
      {"blank line", "\r\n", "D:\\TOSSER", "E:\\TONODE", "", false, {}},
      {"spaces and tabs only, between entries", "^D:\\FILES\\MAIL.ZIP\n \t  \r\n\n#D:\\FILES\\NEWS.ZIP\n",
       "D:\\TOSSER", "E:\\TONODE", "", false,
       {{"/e/tonode/MAIL.ZIP", "mail"}, {"/e/tonode/NEWS.ZIP", "news"}, {"/d/files/NEWS.ZIP", ""}}},
      {"spaces and tabs after the path", "^D:\\FILES\\MAIL.ZIP \t \r\n", "D:\\TOSSER", "E:\\TONODE", "", false,
       {{"/e/tonode/MAIL.ZIP", "mail"}, {"/d/files/MAIL.ZIP", GONE}}},
      {"a kept line keeps its spaces", "^Q:\\FILES\\MAIL.ZIP  \n\n", "D:\\TOSSER", "E:\\TONODE",
       OPEN + "Q:\\FILES\\MAIL.ZIP\a", true, {{"/out/00fa001b.flo", "^Q:\\FILES\\MAIL.ZIP  \n"}}},
      {"destination missing", "#D:\\FILES\\NEWS.ZIP\r\n", "D:\\TOSSER", "E:\\GONE",
       CREAT + "E:\\GONE\\NEWS.ZIP\a" + NO_SUCH, true,
       {{"/d/files/NEWS.ZIP", "news"}, {"/out/00fa001b.flo", "#D:\\FILES\\NEWS.ZIP\r\n"}}},
      {"drive without mapping", "^Q:\\FILES\\MAIL.ZIP\n", "D:\\TOSSER", "E:\\TONODE",
       OPEN + "Q:\\FILES\\MAIL.ZIP\a", true, {{"/out/00fa001b.flo", "^Q:\\FILES\\MAIL.ZIP\n"}}},
      {"same file", "^D:\\FILES\\MAIL.ZIP\n", "D:\\TOSSER", "d:\\files", SAME + "d:\\files\\MAIL.ZIP\a",
       true, {{"/d/files/MAIL.ZIP", "mail"}, {"/out/00fa001b.flo", "^D:\\FILES\\MAIL.ZIP\n"}}},
      {"one file listed to be emptied and deleted", "#D:\\FILES\\NEWS.ZIP\n^D:\\FILES\\NEWS.ZIP\n", "D:\\TOSSER",
       "E:\\TONODE", "", false, {{"/e/tonode/NEWS.ZIP", "news"}, {"/d/files/NEWS.ZIP", GONE}}},
      {"^ symbolic link: its target copied, never renamed", "^D:\\FILES\\LINK.ZIP\n", "D:\\TOSSER", "E:\\TONODE",
       "", false, {{"/e/tonode/LINK.ZIP", "mail"}, {"/d/files/MAIL.ZIP", "mail"}}},
      {"same file in another letter case", "^d:\\files\\mail.zip\n", "D:\\TOSSER", "D:\\FILES",
       SAME + "D:\\FILES\\mail.zip\a", true, {{"/d/files/MAIL.ZIP", "mail"}}},
      {"a file's second name, once its first is taken: gone", "^D:\\FILES\\TWICE.ZIP\n^D:\\FILES\\AGAIN.ZIP\n",
       "D:\\TOSSER", "E:\\TONODE", OPEN + "D:\\FILES\\AGAIN.ZIP\a", false,
       {{"/e/tonode/TWICE.ZIP", "twice"}, {"/e/tonode/AGAIN.ZIP", GONE}, {"/d/files/AGAIN.ZIP", "twice"}}},
  };
  // The destination on a file system of its own (copies), or on the same one
  // (a "^" file is renamed into place): the same results.
  for (bool across : {true, false}) {
  for (const Case& c : cases) {
    FakeSystem system;
    if (across) system.host.add_mount("/e");
    fill(system.host);
    // An older file under a name that the "plain" case delivers, which has to be replaced with
    // "info". Files from a flow file overwrite; packets step to another name instead.
    system.host.add_file("/e/tonode/INFO.TXT", "older info, replaced");
    system.host.add_file("/out/00fa001b.flo", c.flow);
    // `completed` is expected even where a line fails: it says that the flow file was worked
    // through, and the lines left in it tell what remains to be done.
    EXPECT_EQ(move_flow_file(system.platform, c.tosser, "/out/00fa001b.flo", c.destination),
              TransferStatus::completed)
        << c.label;
    EXPECT_EQ(system.console(), c.console) << c.label;
    for (const auto& [path, contents] : c.files) EXPECT_EQ(system.host.contents(path), contents) << c.label << ": " << path;
    EXPECT_EQ(system.host.contents("/out/00fa001b.flo").has_value(), c.flow_file_kept) << c.label;
    // The whole tree is searched, so a temporary file left in any directory fails the case, also
    // after a line that could not be delivered.
    for (const std::string& path : system.host.tree()) {
      EXPECT_EQ(path.find(".vantrope-"), std::string::npos) << c.label << ": " << path;
    }
    EXPECT_EQ(system.host.open_files(), 0) << c.label;
  }
  }
}

TEST(TransferFlowFile, SaysNothingWithoutAFlowFileAndLeavesAPollRequest) {
  FakeSystem system;
  fill(system.host);
  EXPECT_EQ(move_flow_file(system.platform, "D:\\TOSSER", "/out/00fa001b.flo", "E:\\TONODE"), TransferStatus::kept);
  // An empty flow file is a mailer's request to call the node.
  system.host.add_file("/out/00fa001b.dlo", "");
  EXPECT_EQ(move_flow_file(system.platform, "D:\\TOSSER", "/out/00fa001b.dlo", "E:\\TONODE"), TransferStatus::kept);
  // Compared with "" and not merely checked for a value: the request must still be there and still
  // be empty.
  EXPECT_EQ(system.host.contents("/out/00fa001b.dlo"), "");
  EXPECT_EQ(system.console(), "");
}

TEST(TransferFlowFile, KeepsExactlyTheLinesThatFailed) {
  FakeSystem system;
  system.host.add_mount("/e");
  fill(system.host);
  // Good, missing and failing entries with every line end, the last without one.
  std::string flow =
      "#D:\\FILES\\NEWS.ZIP\r\n"
      "^Q:\\FAR\\AWAY.ZIP\n"
      "^D:\\FILES\\GONE.ZIP\r\n"
      "D:\\FILES\\INFO.TXT\n"
      "#D:\\FILES\\MAIL.ZIP\r\n"
      "\xE4 D:\\FILES\\X.ZIP\r\n"
      "^D:\\FILES\\X.ZIP";
  system.host.add_file("/out/00fa001b.flo", flow, 0640);
  // The 2 lets the writes for NEWS.ZIP and INFO.TXT pass, so that the third one fails. Another
  // copied entry placed before MAIL.ZIP would need a higher count.
  system.host.fail(FakeHost::Op::write, "/e/tonode/", FileResult::no_space, 2);  // the MAIL.ZIP copy
  system.host.fail(FakeHost::Op::open_read, "/d/files/X.ZIP", FileResult::other_error);
  EXPECT_EQ(move_flow_file(system.platform, "D:\\TOSSER", "/out/00fa001b.flo", "E:\\TONODE"),
            TransferStatus::completed);
  // A drive without mapping is no refusal of the system's: it has no reason.
  EXPECT_EQ(system.console(), OPEN + "Q:\\FAR\\AWAY.ZIP\a" + OPEN + "D:\\FILES\\GONE.ZIP\a" + NO_SUCH + WRITE +
                                  "E:\\TONODE\\MAIL.ZIP\a\n             reason: No space left on device" + OPEN +
                                  "D:\\TOSSER\\\xE4 D:\\FILES\\X.ZIP\a" + NO_SUCH + OPEN +
                                  "D:\\FILES\\X.ZIP\a\n             reason: Permission denied");
  // The three remaining lines keep their order and their own ends: LF, CR LF and none. A rewrite
  // that made the line ends alike would fail here.
  EXPECT_EQ(system.host.contents("/out/00fa001b.flo"),
            "^Q:\\FAR\\AWAY.ZIP\n#D:\\FILES\\MAIL.ZIP\r\n^D:\\FILES\\X.ZIP");
  // The shortened flow file has the permissions that the full one was created with, so whoever
  // could read it before still can.
  EXPECT_EQ(system.host.mode("/out/00fa001b.flo"), 0640u);
  EXPECT_EQ(system.host.contents("/d/files/NEWS.ZIP"), "");
  EXPECT_EQ(system.host.contents("/d/files/MAIL.ZIP"), "mail") << "a failed copy leaves its file untouched";
  EXPECT_EQ(system.host.contents("/e/tonode/INFO.TXT"), "info");
  EXPECT_FALSE(system.host.contents("/e/tonode/MAIL.ZIP"));
  EXPECT_EQ(system.host.contents("/d/files/X.ZIP"), "x");
  EXPECT_EQ(system.host.open_files(), 0);
}

// A "#" file may be emptied only of bytes that were copied. Here it grows after it was opened, so
// a size remembered from the opening would lose " and more".
TEST(TransferFlowFile, EmptiesAFileWhoseWriterFinishedBeforeItWasLocked) {
  FakeSystem system;
  fill(system.host);
  system.host.add_file("/out/00fa001b.flo", "#D:\\FILES\\NEWS.ZIP\r\n");
  // The writer adds its last bytes between the opening and the locks.
  bool finished = false;
  system.host.before = [&](FakeHost::Op op, const std::string& path) {
    // Acts once, at the first lock on the source. Without `finished`, a later lock would put the
    // contents back after the file had been emptied.
    if (op == FakeHost::Op::lock && path == "/d/files/NEWS.ZIP" && !finished) {
      finished = true;
      system.host.add_file("/d/files/NEWS.ZIP", "news and more");
    }
  };
  EXPECT_EQ(move_flow_file(system.platform, "D:\\TOSSER", "/out/00fa001b.flo", "E:\\TONODE"),
            TransferStatus::completed);
  // Tells a run that never locked the source apart from one that locked it and copied the wrong
  // bytes.
  EXPECT_TRUE(finished);
  EXPECT_EQ(system.console(), "");
  EXPECT_EQ(system.host.contents("/e/tonode/NEWS.ZIP"), "news and more");
  EXPECT_EQ(system.host.contents("/d/files/NEWS.ZIP"), "");
  EXPECT_FALSE(system.host.contents("/out/00fa001b.flo"));
}

TEST(TransferFlowFile, LeavesAFlowFileThatCannotBeReadWhole) {
  FakeSystem system;
  fill(system.host);
  system.host.add_file("/out/00fa001b.flo", "^D:\\FILES\\MAIL.ZIP\n");
  // The fault hits the reading, not the opening: a flow file that opens but cannot be read to its
  // end must have none of its entries carried out, since the part that was read may stop in the
  // middle of a path.
  system.host.fail(FakeHost::Op::read, "/out/00fa001b.flo", FileResult::other_error);
  EXPECT_EQ(move_flow_file(system.platform, "D:\\TOSSER", "/out/00fa001b.flo", "E:\\TONODE"), TransferStatus::kept);
  EXPECT_EQ(system.host.contents("/out/00fa001b.flo"), "^D:\\FILES\\MAIL.ZIP\n");
  EXPECT_EQ(system.host.contents("/d/files/MAIL.ZIP"), "mail");
  EXPECT_EQ(system.console(), "");
}

// A flow file with a line longer than a mailer writes stays whole, with
// every file that it lists; a line of 64 KiB is still read whole.
TEST(TransferFlowFile, LeavesAFlowFileWithAnEndlessLineWhole) {
  const std::string TOO_LARGE = "\n    !Error:  Flowfile too large.\n             tried: /out/00fa001b.flo\a";
  // A valid "^" entry of 18 bytes. Whether MAIL.ZIP is still there afterwards shows whether the
  // transfer acted on any line.
  const std::string entry = "^D:\\FILES\\MAIL.ZIP";
  struct Case {
    const char* label;
    // The line end counts towards the capacity. The 18-byte entry, FLOW_LINE_CAPACITY - 19 spaces
    // and "\n" fill it exactly; one space more makes the line too long. The padding after the path
    // is ignored, so the entry still names MAIL.ZIP.
    std::string flow;
    std::string console;
  } cases[] = {
      {"a line of 64 KiB with its line end", entry + std::string(FLOW_LINE_CAPACITY - entry.size() - 1, ' ') + "\n",
       ""},
      {"a last line of 64 KiB", entry + std::string(FLOW_LINE_CAPACITY - entry.size(), '\t'), ""},
      {"a line a byte longer", entry + std::string(FLOW_LINE_CAPACITY - entry.size(), ' ') + "\n", TOO_LARGE},
      {"a last line a byte longer", entry + "\n" + std::string(FLOW_LINE_CAPACITY + 1, 'x'), TOO_LARGE},
      {"an endless line after an entry", entry + "\n" + std::string(3 * FLOW_LINE_CAPACITY, '\0') + "\n" + entry,
       TOO_LARGE},
  };
  for (const Case& c : cases) {
    FakeSystem system;
    fill(system.host);
    system.host.add_file("/out/00fa001b.flo", c.flow);
    // Only the flow files that are refused expect a report, so an empty console stands for one
    // that is carried out.
    bool whole = c.console.empty();
    EXPECT_EQ(move_flow_file(system.platform, "D:\\TOSSER", "/out/00fa001b.flo", "E:\\TONODE"),
              whole ? TransferStatus::completed : TransferStatus::kept)
        << c.label;
    EXPECT_EQ(system.console(), c.console) << c.label;
    EXPECT_EQ(system.host.contents("/out/00fa001b.flo"), whole ? GONE : std::optional(c.flow)) << c.label;
    // In the last two cases the good entry comes before the long line and its file must still be
    // there, so the lengths of all lines have to be known before the first entry is acted on.
    EXPECT_EQ(system.host.contents("/d/files/MAIL.ZIP"), whole ? GONE : std::optional<std::string>("mail")) << c.label;
    EXPECT_EQ(system.host.open_files(), 0) << c.label;
  }
}

// Blank lines are no entries, however many: nothing is said of them.
TEST(TransferFlowFile, DropsBlankLinesSilently) {
  FakeSystem system;
  fill(system.host);
  // Far more bytes than FLOW_LINE_CAPACITY, but in lines of one byte each: the limit holds for a
  // line, not for the file.
  system.host.add_file("/out/00fa001b.flo", std::string(2000000, '\n'));
  EXPECT_EQ(move_flow_file(system.platform, "D:\\TOSSER", "/out/00fa001b.flo", "E:\\TONODE"),
            TransferStatus::completed);
  EXPECT_EQ(system.console(), "");
  // A flow file of blank lines is deleted, unlike one of no bytes at all, which is kept as a poll
  // request.
  EXPECT_FALSE(system.host.contents("/out/00fa001b.flo"));
}

TEST(TransferFlowFile, ReadsLinesOfAnyLength) {
  FakeSystem system;
  fill(system.host);
  // The path has 3 + 200 + 1 + 200 + 9 = 413 characters, which makes a line of 416 bytes with its
  // "^" and CR LF, well within FLOW_LINE_CAPACITY.
  std::string deep = "/d/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/LONG.ZIP";
  system.host.add_file(deep, std::string(PROGRESS_STEP, 'l'));
  system.host.add_file("/out/00fa001b.flo", "^" + deep + "\r\n");
  EXPECT_EQ(move_flow_file(system.platform, "D:\\TOSSER", "/out/00fa001b.flo", "E:\\TONODE"),
            TransferStatus::completed);
  // One PROGRESS_STEP of data gives one glyph, although the file is renamed into place here and
  // not copied.
  EXPECT_EQ(system.console(), "\b|");
  EXPECT_EQ(system.host.contents("/e/tonode/LONG.ZIP")->size(), PROGRESS_STEP);
  EXPECT_FALSE(system.host.contents(deep));
}

}  // namespace
}  // namespace vantrope
