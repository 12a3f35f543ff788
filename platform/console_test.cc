/*
 * Runs a Console against a FakeHost and compares the exact bytes that reach host.console. Each
 * test sets the host's flags before the first write, because the Console asks only then what kind
 * of output it has. Text still buffered is absent from host.console, so a comparison made before a
 * flush shows what went out by itself. The tests with a table build a new host and Console for
 * each case, so no buffer, part or count carries over.
 */
#include "platform/console.h"

#include <gtest/gtest.h>

#include "platform/fake_host.h"

namespace vantrope {
namespace {

TEST(Console, BuffersByLineOnATerminal) {
  FakeHost host;
  host.terminal = true;
  Console console(host);
  // On a terminal the text up to the last line end goes out at once, here just the "\n"; the rest
  // waits for the flush.
  console.write("\n    2:250/1.0 is free...  ");
  EXPECT_EQ(host.console, "\n");
  console.write("\b|");
  console.flush();
  EXPECT_EQ(host.console, "\n    2:250/1.0 is free...  \b|");
}

// Parts are shown in the order opened: what a later part is given waits
// until every part before it is closed, and a part closed first waits too.
TEST(Console, ShowsPartsInTheOrderOpened) {
  FakeHost host;
  host.terminal = true;
  Console console(host);
  console.write("\n    first is free...  ");
  Console::Part first = console.open_part();
  Console::Part second = console.open_part();
  console.write("\n    second is free...  \b|");
  Console::Part third = console.open_part();
  console.write("\n    third is free...  ");
  // Third is closed but shows nothing yet, since first and second, both opened before it, are
  // still open.
  console.close_part(third);
  console.write_to(first);
  console.write("\b|\n    !Error:  Can't write destinationfile.");
  console.flush();
  EXPECT_EQ(host.console, "\n    first is free...  \b|\n    !Error:  Can't write destinationfile.");
  // Second becomes the front part here and its held text comes out; third still waits for second.
  console.close_part(first);
  console.flush();
  EXPECT_EQ(host.console, "\n    first is free...  \b|\n    !Error:  Can't write destinationfile."
                          "\n    second is free...  \b|");
  console.write_to(second);
  console.write("\b/");
  // This releases the held text of third too, and as no part is left open, the fourth line goes
  // straight out behind it.
  console.close_part(second);
  console.write("\n    fourth is free...  ");
  console.flush();
  EXPECT_EQ(host.console, "\n    first is free...  \b|\n    !Error:  Can't write destinationfile."
                          "\n    second is free...  \b|\b/\n    third is free...  \n    fourth is free...  ");
}

TEST(Console, BuffersInBlocksWhenRedirected) {
  FakeHost host;
  {
    // The inner block ends the Console's life before the last comparison, since its destructor is
    // what writes out the buffer here.
    Console console(host);
    console.write("line\n");
    EXPECT_EQ(host.console, "");
    console.write_cp437("\xC9\n");
  }
  EXPECT_EQ(host.console, "line\n\xC9\n") << "redirected box bytes stay code page 437; the end flushes";
}

TEST(Console, DrawsProgressAtOnceExceptIntoTheJournal) {
  struct Case {
    const char* label;
    bool terminal;
    bool utf8;
    bool journal;
    std::string shown_at_once;
    std::string shown_at_end;
  } cases[] = {
      {"redirected", false, false, false, "\xC9\n\b|\b/", "\xC9\n\b|\b/"},
      {"UTF-8 terminal", true, true, false, "\u2554\n\b|\b/", "\u2554\n\b|\b/"},
      {"journal", false, false, true, "", "\u2554\n"},
  };
  for (const Case& c : cases) {
    FakeHost host;
    host.terminal = c.terminal;
    host.utf8 = c.utf8;
    host.journal = c.journal;
    Console console(host);
    console.write_cp437("\xC9\n");
    console.write_progress("\b|\b/");
    // For the journal this is empty: write_progress does not flush there, so the box line before
    // it waits for the flush below. In the redirected case that line comes out here, though block
    // buffering alone would have kept it.
    EXPECT_EQ(host.console, c.shown_at_once) << c.label << ": progress is flushed with what came before";
    console.flush();
    EXPECT_EQ(host.console, c.shown_at_end) << c.label;
  }
}

TEST(Console, KeepsOtherHighBytesAsTheyAre) {
  // A path in a message may hold UTF-8 bytes; they are never translated.
  FakeHost host;
  host.terminal = true;
  host.utf8 = true;
  Console console(host);
  // 0xC3 is a box character in code page 437, so write_cp437 would change this name on a UTF-8
  // terminal. The closing line end makes the text appear without a flush.
  console.write("tried: /in/\xC3\x84rger\n");
  EXPECT_EQ(host.console, "tried: /in/\xC3\x84rger\n");
}

TEST(Console, WritesReportsForEachKindOfConsole) {
  // A name from outside may hold control bytes: on a terminal or in the
  // journal none may move the cursor, recolour or hide a report. The journal
  // gets no bell (it would store the line as a blob) and the error priority.
  const ErrorReport report{"Can't open sourcefile.", "tried", "e:\\in\\x\x1b[2J\ry\tz\x7f\xC3\x84.zip", "", false};
  // The three bells disappear in the journal, and only the line with "!Error:" gains "<3>"; the
  // "Please check." line gets no priority.
  const std::string fatal = "\n    !Error:  can't open outbound.\a\a\a\n\n             Please check.\n\n";
  struct Case {
    const char* label;
    bool terminal;
    bool journal;
    std::string shown;
  } cases[] = {
      {"redirected", false, false,
       "\n    !Error:  Can't open sourcefile.\n             tried: e:\\in\\x\x1b[2J\ry\tz\x7f\xC3\x84.zip\a" + fatal +
           "\n    a\x01" "b -> c\nd"},
      {"terminal", true, false,
       "\n    !Error:  Can't open sourcefile.\n             tried: e:\\in\\x?[2J?y?z?\xC3\x84.zip\a" + fatal +
           "\n    a?b -> c?d"},
      {"journal", false, true,
       "\n<3>    !Error:  Can't open sourcefile.\n<3>             tried: e:\\in\\x?[2J?y?z?\xC3\x84.zip"
       "\n<3>    !Error:  can't open outbound.\n\n             Please check.\n\n"
       "\n    a?b -> c?d"
       "\n    /out/00fa001b.hut -> /in/x?.pkt (42 bytes)"},
  };
  for (const Case& c : cases) {
    FakeHost host;
    host.terminal = c.terminal;
    host.journal = c.journal;
    Console console(host);
    // ESC, CR, TAB and DEL in the subject each turn into one "?" on a terminal and in the journal,
    // while the printable "[2J" and the UTF-8 bytes C3 84 stay.
    console.write(report);
    console.write_fatal(fatal);
    console.write("\n    ");
    // The literal is split because a hex escape takes in every hex digit that follows: "\x01b"
    // would be the single byte 1B.
    console.write_name("a\x01" "b");
    console.write(" -> ");
    console.write_name("c\nd");
    EXPECT_EQ(console.tells_deliveries(), c.journal) << c.label;
    console.delivered("/out/00fa001b.hut", "/in/x\x1b.pkt", 42);
    console.flush();
    EXPECT_EQ(host.console, c.shown) << c.label;
  }
}

TEST(Console, GivesTheReasonAndInTheJournalTheNodeOfEachReport) {
  // The reason line follows the tried line; in the journal every report
  // line carries the error priority and the "!Error:" line names the node
  // whose output is written to, whichever part that is.
  const ErrorReport full{"Can't write destinationfile.", "tried", "e:\\in\\x.pkt", "No space left on device", false};
  const ErrorReport waits{"Sourcefile in use.", "tried", "e:\\out\\x.flo", "", true};
  struct Case {
    const char* label;
    bool journal;
    std::string shown;
  } cases[] = {
      {"redirected", false,
       "\n    !Error:  Can't write destinationfile.\n             tried: e:\\in\\x.pkt\a"
       "\n             reason: No space left on device"
       "\n    !Error:  Sourcefile in use.\n             tried: e:\\out\\x.flo\a"
       "\n    !Error:  Can't write destinationfile.\n             tried: e:\\in\\x.pkt\a"
       "\n             reason: No space left on device"},
      {"journal", true,
       "\n<3>    !Error:  Can't write destinationfile. (node 2:250/1.0)\n<3>             tried: e:\\in\\x.pkt"
       "\n<3>             reason: No space left on device"
       "\n<3>    !Error:  Sourcefile in use. (node 2:250/2.0)\n<3>             tried: e:\\out\\x.flo"
       "\n<3>    !Error:  Can't write destinationfile.\n<3>             tried: e:\\in\\x.pkt"
       "\n<3>             reason: No space left on device"},
  };
  for (const Case& c : cases) {
    FakeHost host;
    host.journal = c.journal;
    Console console(host);
    console.set_node("2:250/1.0");
    Console::Part first = console.open_part();
    Console::Part second = console.open_part();
    // Second is the part being written to now, so the new node goes with it and first keeps
    // 2:250/1.0.
    console.set_node("2:250/2.0");
    console.write_to(first);
    console.write(full);
    console.write_to(second);
    console.write(waits);
    console.close_part(first);
    console.close_part(second);
    // With both parts closed and the node cleared, the last report has no "(node ...)" ending in
    // the journal.
    console.set_node("");
    console.write(full);
    console.flush();
    EXPECT_EQ(host.console, c.shown) << c.label;
    EXPECT_EQ(console.reports(), 3u) << c.label;
    // Of the three reports, full was written twice and waits once; the one that only waits is no
    // failure, which leaves 2.
    EXPECT_EQ(console.failures(), 2u) << c.label;
  }
}

}  // namespace
}  // namespace vantrope
