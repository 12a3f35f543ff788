// A node with more entries than the run may hold open at once is delivered
// whole in one run, in batches: each batch is completed, and its flow file
// cut down, before the next is read from it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "outbound/delivery.h"
#include "platform/fake_host.h"
#include "run/driver.h"

namespace vantrope {
namespace {

const std::vector<std::string> ARGUMENTS = {"2", "/mail/outbound", "/mail/tosser"};
const std::string FLOW_FILE = "/mail/outbound/00fa001b.flo";
const std::string DESTINATION = "/work/in27/";

// One node's flow file of `count` entries, their prefixes taken in turn
// from `prefixes` (' ' for none), the listed files on a file system of their
// own when `across`.
struct Node {
  // `clash`: an entry whose name waits in the destination with other bytes:
  // its line stays, reported once.
  Node(std::string prefixes, std::size_t count, bool across, std::optional<std::size_t> clash = std::nullopt)
      : prefixes(std::move(prefixes)), count(count), across(across), clash(clash) {}
  std::string prefixes;
  std::size_t count;
  bool across;
  std::optional<std::size_t> clash;

  std::string source(std::size_t i) const { return "/mail/files/f" + std::to_string(i) + ".zip"; }
  char prefix(std::size_t i) const { return prefixes[i % prefixes.size()]; }
  static std::string contents(std::size_t i) { return "file " + std::to_string(i) + std::string(100 + i % 7, 'x'); }
  static std::string destination(std::size_t i) { return DESTINATION + "f" + std::to_string(i) + ".zip"; }
  std::string line(std::size_t i) const {
    return (prefix(i) == ' ' ? "" : std::string(1, prefix(i))) + source(i) + (i % 2 ? "\r\n" : "\n");
  }

  void build(FakeHost& host) const {
    if (across) host.add_mount("/mail/files");
    host.add_directory("/mail/tosser");
    host.add_directory(DESTINATION);
    if (clash) host.add_file(destination(*clash), "other bytes");
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      host.add_file(source(i), contents(i));
      text += line(i);
    }
    host.add_file(FLOW_FILE, text);
    host.add_file("/work/vantrope.cfg", "2:250/27.0 /work/in27\n");
  }

  // What breaks the promise: with `final`, every file must be delivered and
  // acted on; otherwise (after a power cut) only nothing may be lost. After
  // a `disturbed` run, a delivered file whose line is gone may still stand
  // at its source: nothing is lost, and no mailer sends it again.
  std::vector<std::string> check(FakeHost& host, bool final, bool disturbed = false) const {
    std::vector<std::string> problems;
    std::string text = host.contents(FLOW_FILE).value_or("");
    for (std::size_t i = 0; i < count; ++i) {
      std::optional<std::string> at_source = host.contents(source(i));
      bool delivered = host.contents(destination(i)) == contents(i);
      bool listed = text.find(line(i)) != std::string::npos;
      bool intact = at_source == contents(i);
      std::string which(1, ' ');
      which += std::to_string(i);
      if (i == clash) {
        if (!intact || !listed || host.contents(destination(i)) != "other bytes") problems.push_back("clash" + which);
        continue;
      }
      if (!delivered && !(intact && listed)) problems.push_back("lost" + which);
      if (prefix(i) == '#' && at_source && at_source->empty() && listed) problems.push_back("emptied but listed" + which);
      if (prefix(i) != '^' && !at_source) problems.push_back("source gone" + which);
      if (!final) continue;
      if (!delivered) problems.push_back("not delivered" + which);
      if (listed) problems.push_back("still listed" + which);
      bool may_stay = disturbed && intact && delivered && !listed;
      if (prefix(i) == '^' && at_source && !may_stay) problems.push_back("not deleted" + which);
      if (prefix(i) == '#' && at_source != "" && !may_stay) problems.push_back("not emptied" + which);
      if (prefix(i) == ' ' && !intact) problems.push_back("changed" + which);
    }
    std::optional<std::string> kept = clash ? std::optional(line(*clash)) : std::nullopt;
    if (final && host.contents(FLOW_FILE) != kept) problems.push_back("flow file left so: " + text);
    return problems;
  }
};

// How often the flow file was cut down and read again: the batches past the first.
int cut_downs(const FakeHost& host) {
  int cuts = 0;
  for (const std::string& change : host.changes) cuts += change == "rename " + FLOW_FILE;
  return cuts;
}

struct Outcome {
  std::string console;
  int batches_after_the_first = 0;
  std::vector<std::string> problems;
};

Outcome run(const Node& node, std::optional<int> open_file_limit) {
  FakeSystem system;
  node.build(system.host);
  system.host.open_file_limit = open_file_limit;
  int status = run_vantrope(system.platform, ARGUMENTS);
  // A line kept is reported: the run tells a failure.
  EXPECT_EQ(status, system.console().find("!Error:") != std::string::npos ? 2 : 0);
  // What is left open of the run's files is none of the limit's business here.
  return {system.console(), cut_downs(system.host), node.check(system.host, true)};
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

TEST(Batches, DeliverANodeWholeInOneRunWithTheConsoleOfOneBatch) {
  constexpr std::size_t BATCH = NodeDelivery::ITEMS_PER_BATCH;
  struct Case {
    const char* label;
    Node node;
    std::optional<int> open_file_limit;
    bool batched;  // more than one batch
  };
  const Case cases[] = {
      {"^ across, fewer than a batch", {"^", 8, true}, 40, false},
      {"^ across, more than a batch", {"^", 60, true}, 40, true},
      {"# across, more than a batch", {"#", 60, true}, 40, true},
      {"plain across, more than a batch", {" ", 60, true}, 40, true},
      {"mixed across, more than a batch", {"^# ^ ", 90, true}, 40, true},
      {"# within, more than a batch", {"#", 60, false}, 40, true},
      {"mixed within, more than a batch", {"# ^", 60, false}, 40, true},
      {"a line kept in the first batch", {"^", 60, true, 2}, 40, true},
      // Renamed into place, a "^" file holds nothing open: only the count of
      // files bounds a batch.
      {"^ within, one fewer than a batch", {"^", BATCH - 1, false}, std::nullopt, false},
      {"^ within, exactly a batch", {"^", BATCH, false}, std::nullopt, false},
      {"^ within, one more than a batch", {"^", BATCH + 1, false}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome limited = run(c.node, c.open_file_limit);
    EXPECT_TRUE(limited.problems.empty()) << joined(limited.problems);
    EXPECT_EQ(limited.batches_after_the_first > 0, c.batched) << limited.batches_after_the_first;
    // Byte for byte what a run without a limit shows: a batch boundary
    // prints nothing of its own.
    if (c.open_file_limit) {
      EXPECT_EQ(limited.console, run(c.node, std::nullopt).console);
    }
  }
}

TEST(Batches, RunningOutOfDescriptorsIsReportedAsItself) {
  // Not even the flow file's first entry can be opened: its line stays, and
  // the report names the cause.
  Node node{"^", 3, true};
  FakeSystem system;
  node.build(system.host);
  system.host.fail(FakeHost::Op::open_read, "/mail/files/", FileResult::no_descriptors);
  EXPECT_EQ(run_vantrope(system.platform, ARGUMENTS), 2);
  EXPECT_NE(system.console().find("\n    !Error:  Too many open files.\n             tried: /mail/files/f0.zip\a"),
            std::string::npos)
      << system.console();
  EXPECT_EQ(system.console().find("Can't"), std::string::npos) << system.console();
  EXPECT_EQ(system.host.contents(FLOW_FILE), node.line(0) + node.line(1) + node.line(2));
}

TEST(Batches, APowerCutBetweenBatchesLosesNothing) {
  Node node{"^# ", 30, true};
  std::size_t changes = 0;
  {
    FakeSystem system;
    node.build(system.host);
    std::size_t built = system.host.changes.size();
    system.host.open_file_limit = 40;
    EXPECT_EQ(run_vantrope(system.platform, ARGUMENTS), 0);
    ASSERT_GT(cut_downs(system.host), 1);
    changes = system.host.changes.size() - built;
  }
  for (std::size_t cut = 1; cut < changes; ++cut) {
    SCOPED_TRACE("cut after change " + std::to_string(cut));
    FakeSystem system;
    node.build(system.host);
    system.host.open_file_limit = 40;
    system.host.power_cut_after = system.host.changes.size() + cut;
    static_cast<void>(run_vantrope(system.platform, ARGUMENTS));
    EXPECT_EQ(system.host.open_files(), 0);
    system.host.crash();
    system.host.power_cut_after.reset();
    std::vector<std::string> problems = node.check(system.host, false);
    ASSERT_TRUE(problems.empty()) << joined(problems);
    // The next run, a process of its own.
    Platform again(system.host);
    EXPECT_EQ(run_vantrope(again, ARGUMENTS), 0);
    problems = node.check(system.host, true, true);
    ASSERT_TRUE(problems.empty()) << joined(problems);
  }
}

}  // namespace
}  // namespace vantrope
