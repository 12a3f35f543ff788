// Nodes whose deliveries are completed together: a run shows, and leaves on
// disk, exactly what it would were each node completed at its own turn,
// and a power cut at any step loses nothing.
#include "run/node_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "outbound/addressing.h"
#include "outbound/busy_flag.h"
#include "platform/fake_host.h"
#include "run/driver.h"
#include "run/node_turn.h"

namespace vantrope {
namespace {

const char OUTBOUND[] = "/mail/outbound";

// A node's base path on the host.
std::string host_base(const NodeAddress& address) {
  std::string path = node_base_path(2, OUTBOUND, address);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}
// Node 2:250/<number>'s.
std::string base(unsigned number) { return host_base({2, 250, number, 0}); }
std::string destination(unsigned number) { return "/work/in" + std::to_string(number); }

// A configuration line: the node, its destination and its configured flag.
struct Line {
  NodeAddress address;
  std::string destination;
  std::string busy_flag;
  std::string packet_bytes() const {
    return "packet of " + format_address(address) + std::string(address.node % 16 * 9000, 'p');
  }
};

// The outbound on a file system of its own, the destinations under /work
// on another: each packet is copied. `lines` name nodes 1 to n, each with a
// packet, unless `build` says otherwise.
struct Scenario {
  const char* label;
  std::vector<Line> lines;
  std::function<void(FakeHost&)> build;
  // Whether the first node's copy gets its name only after the last node's
  // copy was written: they were completed together.
  bool together;
  // What the console must show, where a report ends a node's line.
  const char* shows = nullptr;
};

std::vector<Line> nodes_across(unsigned count) {
  std::vector<Line> lines;
  for (unsigned n = 1; n <= count; ++n) lines.push_back({{2, 250, n, 0}, destination(n), ""});
  return lines;
}

void build_outbound(FakeHost& host, const std::vector<Line>& lines) {
  host.add_directory(OUTBOUND);
  host.add_mount("/mail");
  host.add_directory("/mail/tosser");
  for (const Line& line : lines) {
    host.add_directory(line.destination);
    host.add_file(host_base(line.address) + ".out", line.packet_bytes());
  }
}

struct Outcome {
  std::string console;
  std::vector<std::string> disk;
  std::vector<std::string> changes;
};

// What the console is.
enum class ConsoleKind { redirected, terminal, journal };

// The nodes' turns as a run takes them; with `each_at_its_turn`, each
// node's delivery is completed at the end of its own turn, as a run did
// before deliveries waited for each other.
Outcome take_turns(const Scenario& scenario, bool each_at_its_turn, ConsoleKind kind) {
  FakeSystem system;
  system.host.terminal = kind == ConsoleKind::terminal;
  system.host.journal = kind == ConsoleKind::journal;
  build_outbound(system.host, scenario.lines);
  if (scenario.build) scenario.build(system.host);
  std::size_t built = system.host.changes.size();
  RunFlowFiles flow_files{"/mail/tosser", {}, {2, OUTBOUND, {}}};
  for (const Line& line : scenario.lines) flow_files.nodes.addresses.push_back(line.address);
  {
    RunFlagFile flag_file(system.platform, OUTBOUND);
    RunState run(system.platform, OUTBOUND, flow_files, flag_file);
    for (std::size_t i = 0; i < scenario.lines.size(); ++i) {
      const Line& line = scenario.lines[i];
      NodeEntry entry{line.address, line.destination, line.busy_flag, "", ""};
      std::string base_path;
      run.flow_files().nodes.base_path(line.address, &base_path);
      NodeTurn(system.platform, run, entry, base_path).take();
      if (each_at_its_turn) run.pipeline().complete();
      if (system.host.stop != 0) break;
    }
    run.pipeline().complete();
  }
  Outcome outcome{system.console(), {}, {}};
  for (const std::string& path : system.host.tree()) {
    std::optional<std::string> contents = system.host.contents(path);
    // Told by their size and a digest: a failure shows short lines.
    outcome.disk.push_back(path + (contents ? ": " + std::to_string(contents->size()) + " bytes, " +
                                                  std::to_string(std::hash<std::string>{}(*contents))
                                            : std::string(" (directory)")));
  }
  outcome.changes.assign(system.host.changes.begin() + static_cast<std::ptrdiff_t>(built), system.host.changes.end());
  return outcome;
}

std::size_t first_change(const std::vector<std::string>& changes, const std::string& prefix) {
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].rfind(prefix, 0) == 0) return i;
  }
  return changes.size();
}

std::size_t last_change(const std::vector<std::string>& changes, const std::string& prefix) {
  for (std::size_t i = changes.size(); i-- > 0;) {
    if (changes[i].rfind(prefix, 0) == 0) return i;
  }
  return changes.size();
}

TEST(NodePipeline, ShowsAndLeavesWhatCompletingEachNodeAtItsTurnDoes) {
  auto with = [](std::vector<Line> lines, auto change) {
    change(lines);
    return lines;
  };
  const Scenario scenarios[] = {
      {"five nodes across", nodes_across(5), nullptr, true},
      {"a node within one file system between them",
       with(nodes_across(4), [](std::vector<Line>& l) { l[1].destination = "/mail/in2"; }), nullptr, true},
      {"a free node and a busy one between them", nodes_across(4),
       [](FakeHost& host) {
         EXPECT_EQ(host.remove_file(base(2) + ".out"), FileResult::ok);
         host.other_processes.insert(4242);
         host.add_file(base(3) + ".bsy", "4242 mailer\n");
       },
       true},
      {"a copy that cannot be synced",
       nodes_across(4),
       [](FakeHost& host) {
         host.fail(FakeHost::Op::sync, "/work/in2/", FileResult::other_error, 0, -1, "Input/output error");
       },
       true,
       "2:250/2.0 is free...  \b|\n    !Error:  Can't write destinationfile.\n"
       "             tried: /work/in2\\00fa0002.pkt\a\n             reason: Input/output error"
       "\n    2:250/3.0 is free...  \b|\b/\n"},
      {"a copy that cannot be named",
       nodes_across(4), [](FakeHost& host) { host.fail(FakeHost::Op::rename, "/work/in3/", FileResult::other_error); },
       true,
       "2:250/3.0 is free...  \b|\b/\n    !Error:  Can't write destinationfile.\n"
       "             tried: /work/in3\\00fa0003.pkt\a\n             reason: Permission denied"
       "\n    2:250/4.0 is free...  \b|\b/\b-"},
      {"a destination that cannot be synced", nodes_across(4),
       [](FakeHost& host) { host.fail(FakeHost::Op::sync_directory, "/work/in2", FileResult::other_error); }, true},
      // The nodes before are complete, the one stopped keeps its packet.
      {"a run asked to stop during a copy", nodes_across(5),
       [](FakeHost& host) {
         host.before = [&host](FakeHost::Op op, const std::string& path) {
           if (op == FakeHost::Op::write && path.rfind("/work/in4/", 0) == 0) host.stop = 15;
         };
       },
       false},
      // A batch takes no more than half of what the run may still open.
      {"twenty nodes under an open-file limit of 24", nodes_across(20),
       [](FakeHost& host) { host.open_file_limit = 24; }, false},
      {"a destination missing",
       with(nodes_across(4), [](std::vector<Line>& l) { l[1].destination = "/work/gone"; }),
       [](FakeHost& host) { host.fail(FakeHost::Op::create, "/work/gone", FileResult::not_found); }, true},
      {"a destination shared with a node before",
       with(nodes_across(4), [](std::vector<Line>& l) { l[2].destination = destination(1); }), nullptr, false},
      {"a node named twice",
       with(nodes_across(3), [](std::vector<Line>& l) { l.push_back(l[0]); }), nullptr, true},
      // 21:250/3 has a packet of the same name as 2:250/3's.
      {"a packet of the same name for a destination shared",
       with(nodes_across(4), [](std::vector<Line>& l) { l[3] = {{21, 250, 3, 0}, destination(3), ""}; }),
       [](FakeHost& host) { host.add_directory(OUTBOUND + std::string(".015")); }, false},
      {"a configured flag that a node before raised",
       with(nodes_across(3), [](std::vector<Line>& l) { l[2].busy_flag = base(1) + ".bsy"; }), nullptr, false},
      {"a flow file that lists a packet of a node before", nodes_across(3),
       [](FakeHost& host) { host.add_file(base(3) + ".flo", "^" + base(1) + ".out\n"); }, false},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.label);
    for (ConsoleKind kind : {ConsoleKind::terminal, ConsoleKind::journal}) {
      SCOPED_TRACE(kind == ConsoleKind::terminal ? "on a terminal" : "into the journal");
      EXPECT_EQ(take_turns(scenario, false, kind).console, take_turns(scenario, true, kind).console);
    }
    Outcome batched = take_turns(scenario, false, ConsoleKind::redirected);
    Outcome reference = take_turns(scenario, true, ConsoleKind::redirected);
    EXPECT_EQ(batched.console, reference.console);
    if (scenario.shows != nullptr) {
      EXPECT_NE(batched.console.find(scenario.shows), std::string::npos) << batched.console;
    }
    EXPECT_EQ(batched.disk, reference.disk);
    std::string first_named = "rename " + destination(1) + "/";
    std::string last_copy = "create " + scenario.lines.back().destination + "/";
    EXPECT_EQ(first_change(batched.changes, first_named) > last_change(batched.changes, last_copy), scenario.together);
  }
}

// Five nodes across file systems, run by the program itself.
struct Batch {
  static constexpr unsigned NODES = 5;
  std::vector<Line> lines = nodes_across(NODES);

  void build(FakeHost& host) const {
    build_outbound(host, lines);
    std::string config;
    for (const Line& line : lines) config += format_address(line.address) + " " + line.destination + "\n";
    host.add_file("/work/vantrope.cfg", config);
  }

  // What breaks the promise: a packet neither at its source nor delivered,
  // a file under a packet's name that does not hold it whole; and once
  // `final`, a packet not delivered or not deleted.
  std::vector<std::string> check(FakeHost& host, bool final) const {
    std::vector<std::string> problems;
    for (const Line& line : lines) {
      std::string source = host_base(line.address) + ".out";
      std::string delivered = line.destination + source.substr(source.rfind('/'), 9) + ".pkt";
      bool there = host.contents(delivered) == line.packet_bytes();
      if (!there && host.contents(source) != line.packet_bytes()) problems.push_back("lost: " + source);
      for (const std::string& path : host.tree()) {
        bool named = path.rfind(line.destination + "/", 0) == 0 && path.back() != '/' &&
                     path.find(".vantrope-") == std::string::npos;
        if (named && host.contents(path) != line.packet_bytes()) problems.push_back("not whole: " + path);
      }
      if (final && !there) problems.push_back("not delivered: " + delivered);
      if (final && host.contents(source)) problems.push_back("not deleted: " + source);
    }
    return problems;
  }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

TEST(NodePipeline, APowerCutAtAnyStepOfABatchLosesNothing) {
  const std::vector<std::string> arguments = {"2", OUTBOUND, "/mail/tosser"};
  Batch batch;
  // The file systems also commit their journals on their own, before each
  // sync of a file: whatever entries stand then are on disk.
  for (bool commits : {false, true}) {
    SCOPED_TRACE(commits ? "with commits of their own" : "only what is synced");
    std::size_t changes = 0;
    {
      FakeSystem system;
      batch.build(system.host);
      std::size_t built = system.host.changes.size();
      EXPECT_EQ(run_vantrope(system.platform, arguments), 0);
      ASSERT_TRUE(batch.check(system.host, true).empty()) << joined(batch.check(system.host, true));
      changes = system.host.changes.size() - built;
    }
    for (std::size_t cut = 1; cut < changes; ++cut) {
      SCOPED_TRACE("cut after change " + std::to_string(cut));
      FakeSystem system;
      FakeHost& host = system.host;
      batch.build(host);
      if (commits) {
        host.before = [&host](FakeHost::Op op, const std::string&) {
          if (op == FakeHost::Op::sync && !host.powered_off()) host.commit("/work");
        };
      }
      host.power_cut_after = host.changes.size() + cut;
      static_cast<void>(run_vantrope(system.platform, arguments));
      host.crash();
      host.power_cut_after.reset();
      host.before = nullptr;
      std::vector<std::string> problems = batch.check(host, false);
      ASSERT_TRUE(problems.empty()) << joined(problems);
      Platform again(host);
      EXPECT_EQ(run_vantrope(again, arguments), 0);
      problems = batch.check(host, true);
      ASSERT_TRUE(problems.empty()) << joined(problems);
    }
  }
}

// A waiting node's flag stays fresh while the nodes after it copy: here
// each flag is a file of its own (no second name of the run's file can be
// made), refreshed by itself; the clock passes FLAG_REFRESH at the second
// node's first block, and both flags' times are set before its last.
TEST(NodePipeline, KeepsTheFlagsOfWaitingNodesFresh) {
  FakeSystem system;
  FakeHost& host = system.host;
  Batch batch;
  batch.build(host);
  // Four of the fake's blocks of 64 KiB.
  host.add_file(base(2) + ".out", std::string(4 * 65536, 'm'));
  host.fail(FakeHost::Op::link, "/mail/outbound/", FileResult::unsupported);
  int writes = 0;
  long touched = 0;
  host.before = [&](FakeHost::Op op, const std::string& path) {
    if (op != FakeHost::Op::write || path.rfind(destination(2) + "/", 0) != 0) return;
    if (++writes == 1) host.clock += FLAG_REFRESH;
    if (writes == 4) {
      touched = std::count_if(host.changes.begin(), host.changes.end(),
                              [](const std::string& change) { return change.rfind("touch ", 0) == 0; });
    }
  };
  EXPECT_EQ(run_vantrope(system.platform, {"2", OUTBOUND, "/mail/tosser"}), 0);
  EXPECT_EQ(writes, 4);
  EXPECT_EQ(touched, 2);
}

}  // namespace
}  // namespace vantrope
