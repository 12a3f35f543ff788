/*
 * Holds --check to what a run really does. Each case's tree is built three times: one is checked,
 * one is run for real, and one is run over a PlanHost that keeps the changes to itself. The
 * console text, the exit status and the final trees are then compared with each other, so a case
 * needs no expected output of its own. A second test spells out the exact text for a node listed
 * twice and for mail that no configuration line names.
 */
#include "run/check.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <set>

#include "outbound/busy_flag.h"
#include "platform/fake_host.h"
#include "platform/plan_host.h"
#include "run/driver.h"

namespace vantrope {
namespace {

const std::vector<std::string> ARGUMENTS = {"2", "E:\\OUT", "E:\\TOSSER"};

// The usual outbound and destination, and the case's own tree and users.
void seed(FakeHost& host, const std::function<void(FakeHost&)>& setup) {
  // Maps drive E: to /fido, so that E:\OUT in ARGUMENTS is /fido/out. The case's setup comes last
  // and may change the directories made here, their owners among them.
  host.set_environment("VANTROPE_DRIVE_E", "/fido");
  host.add_directory("/fido/out");
  host.add_directory("/fido/in1");
  host.add_directory("/fido/tosser");
  setup(host);
}

// Every file and directory with its bytes ("/" for a directory, "@" and its
// target for a link).
using Tree = std::map<std::string, std::string>;

Tree tree_of(const MemoryHost& host) {
  Tree tree;
  for (const std::string& path : host.tree()) {
    // The trailing mark is taken off the path and becomes the value. A link is thus compared by
    // where it stands, not by what it points to.
    if (path.back() == '/' || path.back() == '@') {
      tree[path.substr(0, path.size() - 1)] = path.substr(path.size() - 1);
    } else {
      tree[path] = host.contents(path).value_or("?");
    }
  }
  return tree;
}

// The tree as the plan leaves it: the tree before, less what it removed,
// with what it made, each made file holding the bytes it was given.
Tree planned_tree(const MemoryHost& before, const PlanHost& plan) {
  Tree tree = tree_of(before);
  // Removals come first: a path that the plan both removed and made again must end up with what
  // was made.
  for (const std::string& path : plan.removed()) tree.erase(path);
  for (const auto& [path, made] : plan.made()) {
    // A made file either carries text written during the run or names the file whose bytes it
    // received; those are read from the tree before, which the plan left as it was.
    tree[path] = made->bytes_of.empty() ? made->written : before.contents(made->bytes_of).value_or("?");
  }
  return tree;
}

// What a run told of its nodes: each node's line and each report, in order.
std::vector<std::string> node_lines_and_reports(const std::string& console) {
  // A node line ends after its two spaces, and a report runs to its bell. Planned moves match
  // neither, so the output of --check and of a run both come down to lists that can be compared.
  static const std::regex told("\n    [0-9:/.]+ is (busy|free)\\.\\.\\.  |\n    !Error:  [^\n]*\n             [^\a]*\a");
  std::vector<std::string> lines;
  for (std::sregex_iterator at(console.begin(), console.end(), told), end; at != end; ++at) lines.push_back(at->str());
  return lines;
}

struct Case {
  const char* label;
  std::string config;
  std::function<void(FakeHost&)> setup;
};

// One line for each prefix, and one for GONE.ZIP, a file that no case makes, so that a missing
// source is met as well.
const std::string FLOW = "^E:\\FILES\\A.ZIP\r\n#E:\\FILES\\NEWS.ZIP\r\nE:\\FILES\\INFO.TXT\r\n^E:\\FILES\\GONE.ZIP\r\n";

void give_to_user(FakeHost& host, std::uint32_t user) {
  host.users[user] = Identity{user, user, {}};
  host.run_as = user;
  host.acting = host.users[user];
}

std::vector<Case> cases() {
  return {
      {"a missing destination", "2:250/27.0 e:\\missing\n", [](FakeHost& h) { h.add_file("/fido/out/00fa001b.out", "p"); }},
      {"a destination that is a plain file", "2:250/27.0 e:\\plain\n",
       [](FakeHost& h) {
         h.add_file("/fido/plain", "not a directory");
         h.add_file("/fido/out/00fa001b.out", "p");
         h.add_file("/fido/out/00fa001b.flo", "E:\\FILES\\INFO.TXT\r\n");
         h.add_file("/fido/files/info.txt", "info");
       }},
      {"an unsafe destination path", "2:250/27.0 e:\\world\\in\n",
       [](FakeHost& h) {
         // The parent is the directory that anyone may write to; the one named in the
         // configuration has the default mode.
         h.add_directory("/fido/world", 0777);
         h.add_directory("/fido/world/in");
         h.add_file("/fido/out/00fa001b.out", "p");
       }},
      {"an unmapped drive letter", "2:250/27.0 q:\\in\n", [](FakeHost& h) { h.add_file("/fido/out/00fa001b.out", "p"); }},
      {"a dead run's flag", "2:250/27.0 e:\\in1\n",
       [](FakeHost& h) {
         h.add_file("/fido/out/00fa001b.bsy", busy_flag_text(777));
         h.add_file("/fido/out/00fa001b.out", "p");
       }},
      {"another user's link to a root-only file, in a root run", "2:250/27.0 e:\\in1\n",
       [](FakeHost& h) {
         h.users[1000] = Identity{1000, 1000, {}};
         h.add_file("/fido/secret", "root's only", 0600);
         // The link belongs to user 1000 but leads to a file with mode 0600 that isn't theirs. The
         // .hut packet beside it brings the node's other mail into the comparison.
         h.add_symlink("/fido/out/00fa001b.out", "/fido/secret");
         h.set_owner("/fido/out/00fa001b.out", 1000, 1000);
         h.add_file("/fido/out/00fa001b.hut", "p");
       }},
      {"a busy node beside a free one", "2:250/27.0 e:\\in1 e:\\flags\\27.bsy\n2:250/28.0 e:\\in1\n",
       [](FakeHost& h) {
         h.add_file("/fido/flags/27.bsy", "");
         h.add_file("/fido/out/00fa001b.out", "busy");
         h.add_file("/fido/out/00fa001c.out", "free");
       }},
      {"files their writers hold locked", "2:250/27.0 e:\\in1\n",
       [](FakeHost& h) {
         h.add_file("/fido/out/00fa001b.hut", "being written");
         h.lock_elsewhere("/fido/out/00fa001b.hut");
         h.add_file("/fido/out/00fa001b.out", "whole");
         h.add_file("/fido/tosser/news.zip", "being written");
         h.lock_elsewhere("/fido/tosser/news.zip");
         h.add_file("/fido/out/00fa001b.flo", "^/fido/tosser/news.zip\n");
       }},
      {"packets whose names are taken", "2:250/27.0 e:\\in1\n",
       [](FakeHost& h) {
         // The names ending in 1b and 1d are taken and 1c is free: with two packets to place, the
         // plan has to settle on the same names as the run.
         h.add_file("/fido/in1/00fa001b.pkt", "taken");
         h.add_file("/fido/in1/00fa001d.pkt", "taken too");
         h.add_file("/fido/out/00fa001b.hut", "hold");
         h.add_file("/fido/out/00fa001b.out", "normal");
       }},
      {"packets copied across file systems", "2:250/27.0 e:\\in1\n",
       [](FakeHost& h) {
         // The mount makes the destination a file system of its own, which a rename can't cross.
         h.add_mount("/fido/in1");
         h.add_file("/fido/in1/00fa001b.pkt", "taken");
         h.add_file("/fido/out/00fa001b.hut", "hold");
         h.add_file("/fido/out/00fa001b.out", "normal");
       }},
      {"flow lines of each kind", "2:250/27.0 e:\\in1\n2:250/29.0 e:\\in1\n",
       [](FakeHost& h) {
         h.add_file("/fido/out/00fa001b.flo", FLOW);
         h.add_file("/fido/files/a.zip", "attached");
         h.add_file("/fido/files/news.zip", "news");
         h.add_file("/fido/files/info.txt", "info");
         h.add_file("/fido/out/00fa001d.flo", "");
       }},
      {"flow lines copied across file systems, a name waiting", "2:250/27.0 e:\\in1\n",
       [](FakeHost& h) {
         h.add_mount("/fido/in1");
         h.add_file("/fido/in1/NEWS.ZIP", "older news");
         h.add_file("/fido/out/00fa001b.flo", FLOW);
         h.add_file("/fido/files/a.zip", "attached");
         h.add_file("/fido/files/news.zip", "news");
         h.add_file("/fido/files/info.txt", "info");
       }},
      {"a run without rights to the destination", "2:250/27.0 e:\\in1\n",
       [](FakeHost& h) {
         // User 1000 gets the outbound, the tosser directory and the packet, but not /fido/in1, so
         // the destination is what stands in the way.
         for (const char* mine : {"/fido/out", "/fido/tosser"}) h.set_owner(mine, 1000, 1000);
         h.add_file("/fido/out/00fa001b.out", "p");
         h.set_owner("/fido/out/00fa001b.out", 1000, 1000);
         give_to_user(h, 1000);
       }},
  };
}

// --check and the run over the same trees: --check tells the node lines
// and reports the run gives, fails where the run would report a failure,
// and the run's steps over the plan leave the tree the run leaves.
TEST(Check, TellsWhatTheRunDoes) {
  for (const Case& c : cases()) {
    FakeSystem checked;
    seed(checked.host, c.setup);
    checked.host.add_file("/work/vantrope.cfg", c.config);
    Tree before = tree_of(checked.host);
    int check_status = run_vantrope(checked.platform, [] {
      std::vector<std::string> arguments = ARGUMENTS;
      arguments.insert(arguments.begin(), "--check");
      return arguments;
    }());
    EXPECT_EQ(tree_of(checked.host), before) << c.label << ": --check changed nothing";

    FakeSystem ran;
    seed(ran.host, c.setup);
    ran.host.add_file("/work/vantrope.cfg", c.config);
    int run_status = run_vantrope(ran.platform, ARGUMENTS);
    std::vector<std::string> told = node_lines_and_reports(ran.console());
    // The run tells a failure by its status: any report but a file in use.
    bool run_failed = false;
    for (const std::string& line : told) {
      run_failed |= line.find("!Error:") != std::string::npos && line.find("Sourcefile in use.") == std::string::npos;
    }
    EXPECT_EQ(run_status, run_failed ? 2 : 0) << c.label;
    // A listed file that is missing is told on its line of the plan instead.
    std::erase_if(told, [&](const std::string& line) {
      // The path looked for is what stands between this text and the closing bell. The report is
      // dropped after run_failed was worked out, so a missing listed file still gives the run
      // status 2, while --check is judged by the reports that are left and may end with 0.
      const std::string missing = "\n    !Error:  Can't open sourcefile.\n             tried: ";
      return line.rfind(missing, 0) == 0 &&
             checked.console().find(line.substr(missing.size(), line.size() - missing.size() - 1) +
                                    ": not found, line dropped") != std::string::npos;
    });
    EXPECT_EQ(node_lines_and_reports(checked.console()), told) << c.label << "\n" << checked.console();
    bool failed = false;
    // A file still being written waits for a later run: no failure.
    for (const std::string& line : told) {
      failed |= line.find("!Error:") != std::string::npos && line.find("Sourcefile in use.") == std::string::npos;
    }
    EXPECT_EQ(check_status, failed ? 1 : 0) << c.label;

    // The plan itself, made by the run's steps over the plan layer.
    FakeSystem planned_system;
    seed(planned_system.host, c.setup);
    planned_system.host.add_file("/work/vantrope.cfg", c.config);
    // The ordinary run, without --check, goes through the layer that records changes: its status
    // must be the real run's, the host beneath must stay untouched, and the recorded result must
    // equal the tree of the real run.
    PlanHost plan(planned_system.host);
    Platform planned(plan);
    EXPECT_EQ(run_vantrope(planned, ARGUMENTS), run_status) << c.label;
    EXPECT_EQ(tree_of(planned_system.host), before) << c.label;
    EXPECT_EQ(planned_tree(planned_system.host, plan), tree_of(ran.host)) << c.label;
  }
}

TEST(Check, NamesANodeListedTwiceAndMailNoLineNames) {
  constexpr std::int64_t MINUTE = 60LL * 1000000000LL;
  FakeSystem system;
  seed(system.host, [&](FakeHost& h) {
    // Each file written at its own time; the check is made at the last.
    const std::int64_t check_time = h.now;
    h.add_directory("/fido/in2");
    h.add_file("/fido/out/00fa001b.out", "configured");
    // A file added now carries this time. The name 00fa0063 is net 250, node 99, and 3 * 24 * 60
    // minutes make it "3 days old".
    h.now = check_time - 3 * 24 * 60 * MINUTE;
    h.add_file("/fido/out/00fa0063.out", "mistyped node's packet");
    h.now = check_time - 5 * 60 * MINUTE;
    h.add_file("/fido/out/00fa0063.flo", "");
    h.now = check_time - 90 * MINUTE;
    // Node 2:250/27.0 is configured, but addresses are matched whole, so its point 7 still counts
    // as unconfigured.
    h.add_file("/fido/out/00fa001b.pnt/00000007.hut", "a point's");
    h.now = check_time;
    // The outbound is given as OUT and this directory is out.003: letter case must not hide zone
    // 3.
    h.add_file("/fido/out.003/00fa0063.dut", "another zone's");
    h.add_file("/fido/out/00fa0063.cut", "crash mail, never moved");
  });
  system.host.add_file("/work/vantrope.cfg", "2:250/27.0 e:\\in1\n2:250/27.0 e:\\in2\n");
  Tree before = tree_of(system.host);
  EXPECT_EQ(run_vantrope(system.platform, {"--check", "2", "E:\\OUT", "E:\\TOSSER"}), 1);
  const std::string& console = system.console();
  // One unbroken text, so that it also shows what is absent: 00fa0063.cut would sort before the
  // .flo and break it. Addresses come in numeric order, and the files of one address by name, not
  // by age.
  EXPECT_NE(console.find("\n    2:250/27.0 is free...  "
                         "\n        E:\\OUT\\00fa001b.out -> e:\\in1\\00fa001b.pkt"
                         "\n    !Error:  Node listed twice.\n             line 2: 2:250/27.0\a"
                         "\n    2:250/27.0 is free...  "
                         "\n    mail waiting for 2:250/27.7, not configured"
                         "\n        E:\\OUT\\00fa001b.pnt\\00000007.hut, 9 bytes, 90 minutes old"
                         "\n    mail waiting for 2:250/99.0, not configured"
                         "\n        E:\\OUT\\00fa0063.flo, 0 bytes, 5 hours old"
                         "\n        E:\\OUT\\00fa0063.out, 22 bytes, 3 days old"
                         "\n    mail waiting for 3:250/99.0, not configured"
                         "\n        E:\\out.003\\00fa0063.dut, 14 bytes, under a minute old"),
            std::string::npos)
      << console;
  EXPECT_EQ(tree_of(system.host), before);
}

}  // namespace
}  // namespace vantrope
