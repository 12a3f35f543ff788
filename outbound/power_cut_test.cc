// A power cut at every step of a run: the run is stopped after each change
// it makes in turn, the fake host falls back to what its disk holds (only
// what was synced), and the mail must be where the promise puts it; then a
// second run must finish the job.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "outbound/busy_flag.h"
#include "platform/fake_host.h"
#include "run/driver.h"

namespace vantrope {
namespace {

// Deterministic bytes, different for each seed.
std::string bytes(unsigned seed, std::size_t size) {
  std::string text(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& c : text) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::vector<std::string> ARGUMENTS = {"2", "/mail/outbound", "/mail/tosser"};
const char OUTBOUND[] = "/mail/outbound";
// Where node 2:250/27, whose flow files list files, collects them.
const std::string LISTED_DESTINATION = "/work/in27/";

// How the volumes beneath the run behave.
struct Volumes {
  // As without a journal: a sync of a new file puts its directory's
  // entries on disk too (see FakeDisk).
  bool new_file_syncs_write_directory = false;
  // As without a journal: a freed inode goes to another program's file.
  bool freed_inodes_taken_by_others = false;
};

// An outbound with packets of every flavour (a point's, another zone's and
// crash mail that stays), flow files with all three prefixes, a relative
// entry, a "#" file listed by two flow files, a missing file and one on a
// drive that the host cannot see. Node 2:250/26 has a packet alone and
// comes first: later nodes sync the directory that its packet left.
class Outbound {
 public:
  // With `across`, the mail lies on a file system of its own and the files
  // that its flow files list on a third, and the run copies what it would
  // otherwise rename.
  Volumes volumes;

  explicit Outbound(bool across) : across_(across) {
    std::string base = std::string(OUTBOUND) + "/00fa001b";
    packet(std::string(OUTBOUND) + "/00fa001a.out", 1, 700, "/work/in26");
    packet(base + ".hut", 2, 3000, "/work/in27");
    packet(base + ".out", 3, 500, "/work/in27");
    packet(base + ".pnt/0000000c.dut", 4, 1200, "/work/in27p");
    packet(std::string(OUTBOUND) + ".015/012300af.out", 5, 800, "/work/in21");
    untouched_[base + ".cut"] = bytes(6, 100);
    const std::string files = "/mail/files27/";
    const std::string tosser = "/mail/tosser/";
    flow_file(base + ".hlo", {{'^', files + "hold.zip", "^" + files + "hold.zip\n", bytes(7, 400)},
                              {'#', files + "news.zip", "#" + files + "news.zip\n", bytes(8, 2500)}});
    flow_file(base + ".flo", {{'#', files + "news.zip", "#" + files + "news.zip\r\n", bytes(8, 2500)},
                              {'^', files + "mail.zip", "^" + files + "mail.zip\r\n", bytes(9, 900)},
                              {' ', tosser + "info27.txt", "info27.txt\n", bytes(10, 300)},
                              {'^', tosser + "bundles/00fa001b.mo0", "^bundles/00fa001b.mo0\n", bytes(11, 700)},
                              {'^', files + "missing.zip", "^" + files + "missing.zip\n", std::nullopt},
                              {'#', "Q:\\FAR\\AWAY.ZIP", "#Q:\\FAR\\AWAY.ZIP\r\n", std::nullopt}});
  }

  void build(FakeHost& host) const {
    host.new_file_syncs_write_directory = volumes.new_file_syncs_write_directory;
    host.freed_inodes_taken_by_others = volumes.freed_inodes_taken_by_others;
    for (const std::string& top : file_systems()) {
      if (top != "/") host.add_mount(top);
    }
    for (const char* directory : {"/work/in26", "/work/in27", "/work/in27p", "/work/in21", "/mail/tosser"}) {
      host.add_directory(directory);
    }
    for (const Packet& p : packets_) host.add_file(p.source, p.contents);
    for (const auto& [path, contents] : untouched_) host.add_file(path, contents);
    for (const Listed& entry : listed_) {
      if (entry.contents) host.add_file(entry.source, *entry.contents);
    }
    for (const auto& [path, lines] : flow_files_) {
      std::string text;
      for (const std::string& line : lines) text += line;
      host.add_file(path, text);
    }
    host.add_file("/work/vantrope.cfg",
                  "2:250/26.0 /work/in26\n2:250/27.0 /work/in27\n2:250/27.12 /work/in27p\n21:291/175.0 /work/in21\n");
  }

  // The directories that hold the nodes' outbound files.
  static std::vector<std::string> outbound_directories() {
    return {OUTBOUND, std::string(OUTBOUND) + "/00fa001b.pnt", std::string(OUTBOUND) + ".015"};
  }

  // The tops of its file systems.
  std::vector<std::string> file_systems() const {
    return across_ ? std::vector<std::string>{"/", "/mail", "/mail/files27"} : std::vector<std::string>{"/"};
  }

  // What breaks the promise, as it stands. `final`: after an undisturbed
  // run, which must have finished the job; a listed file that was
  // delivered and whose line is gone may still stand at its source after a
  // disturbed run (nothing is lost, and no mailer sends it again). Where a
  // rename into the destination stands on disk on the destination's side
  // only, the file has two names, its source and its copy: as "the same
  // file" its line stays, and it is reported at every run.
  std::vector<std::string> check(FakeHost& host, bool final) const {
    std::vector<std::string> problems;
    auto read = [&](const std::string& path) { return host.contents(path); };
    auto names_in = [&](const std::string& directory) {
      std::vector<std::string> names;
      if (host.list_directory(directory, &names) != FileResult::ok) names.clear();
      return names;
    };
    std::set<std::string> destinations;
    for (const Packet& p : packets_) destinations.insert(p.destination);
    for (const std::string& destination : destinations) {
      for (const std::string& name : names_in(destination)) {
        if (temporary_name_process(name) > 0) {
          if (final) problems.push_back("a temporary file is left: " + destination + "/" + name);
          continue;
        }
        std::optional<std::string> contents = read(destination + "/" + name);
        bool known = false;
        for (const Packet& p : packets_) {
          known |= name.ends_with(".pkt") && p.destination == destination && contents == p.contents;
        }
        for (const Listed& entry : listed_) {
          known |= entry.contents && name_of(entry.source) == name && contents == entry.contents;
        }
        if (!known) problems.push_back("partial or foreign file under a final name: " + destination + "/" + name);
      }
    }
    for (const Packet& p : packets_) {
      std::optional<std::string> at_source = read(p.source);
      if (at_source && at_source != p.contents) problems.push_back("packet changed at its source: " + p.source);
      bool is_delivered = false;
      // A packet that a power cut left under two names (one inode) is
      // delivered once: the next run never gives it a third. (A copy named
      // before a power cut took its source's removal is delivered again
      // under a new name: that is for a ledger of the run's acts.)
      std::set<std::uint64_t> inodes;
      for (const std::string& name : names_in(p.destination)) {
        FileInfo info;
        if (!name.ends_with(".pkt") || read(p.destination + "/" + name) != p.contents) continue;
        is_delivered = true;
        if (host.stat(p.destination + "/" + name, &info) == FileResult::ok && !inodes.insert(info.inode).second) {
          problems.push_back("packet delivered twice under one inode: " + p.source);
        }
      }
      if (at_source != p.contents && !is_delivered) problems.push_back("packet lost: " + p.source);
      if (final && (at_source || !is_delivered)) problems.push_back("packet not moved: " + p.source);
    }
    for (const auto& [path, contents] : untouched_) {
      if (read(path) != contents) problems.push_back("crash mail touched: " + path);
    }
    std::map<std::string, std::string> texts;
    for (const auto& [path, lines] : flow_files_) texts[path] = read(path).value_or("");
    std::set<std::string> linked;
    for (const Listed& entry : listed_) {
      FileInfo source;
      FileInfo copy;
      if (host.stat(entry.source, &source) == FileResult::ok &&
          host.stat(LISTED_DESTINATION + name_of(entry.source), &copy) == FileResult::ok && source.same_file(copy)) {
        linked.insert(entry.source);
      }
    }
    auto listed_still = [&](const std::string& source) {
      for (const Listed& entry : listed_) {
        if (entry.source == source && contains(texts[entry.flow_file], entry.line)) return true;
      }
      return false;
    };
    for (const Listed& entry : listed_) {
      if (!entry.contents) continue;
      std::optional<std::string> at_source = read(entry.source);
      bool is_delivered = read(LISTED_DESTINATION + name_of(entry.source)) == entry.contents;
      bool intact = at_source == entry.contents;
      bool line_stays = contains(texts[entry.flow_file], entry.line);
      bool emptied = at_source && at_source->empty();
      if (at_source && !intact && !(entry.prefix == '#' && emptied)) {
        problems.push_back("listed file changed: " + entry.source);
      }
      if (entry.prefix == '#' && !at_source) problems.push_back("# file deleted: " + entry.source);
      if (entry.prefix == '#' && emptied && !is_delivered) {
        problems.push_back("# file emptied before its copy was safe: " + entry.source);
      }
      if (entry.prefix == '#' && emptied && listed_still(entry.source)) {
        problems.push_back("# file emptied while a line still lists it: " + entry.source);
      }
      if (entry.prefix == '^' && !at_source && !is_delivered) {
        problems.push_back("^ file deleted before its copy was safe: " + entry.source);
      }
      if (entry.prefix == ' ' && !intact) problems.push_back("a file without prefix was changed: " + entry.source);
      if (!line_stays && !is_delivered) problems.push_back("flow-file entry lost: " + entry.line);
      if (final) {
        bool may_stay = intact && is_delivered && (!line_stays || linked.count(entry.source) > 0);
        if (!is_delivered) problems.push_back("listed file not delivered: " + entry.source);
        if (entry.prefix == '#' && !emptied && !may_stay) problems.push_back("# file not emptied: " + entry.source);
        if (entry.prefix == '^' && at_source && !may_stay) problems.push_back("^ file not deleted: " + entry.source);
      }
    }
    for (const auto& [path, lines] : flow_files_) {
      std::string kept;
      for (const std::string& line : lines) {
        if (contains(texts[path], line)) kept += line;
      }
      bool worked_through = true;
      for (const Listed& entry : listed_) {
        if (entry.flow_file != path || linked.count(entry.source) > 0) continue;
        // Only the entry on a drive that the host cannot see waits.
        bool waits = !entry.contents && !entry.source.starts_with("/");
        worked_through &= contains(texts[path], entry.line) == waits;
      }
      if (texts[path] != kept) problems.push_back("flow file holds foreign bytes: " + path);
      if (final && !worked_through) problems.push_back("flow file not worked through: " + path);
    }
    if (final) {
      for (const std::string& path : host.tree()) {
        std::string name = name_of(path);
        if (path.starts_with(OUTBOUND) && (name.ends_with(".bsy") || temporary_name_process(name) > 0)) {
          problems.push_back("left in the outbound: " + path);
        }
      }
    }
    return problems;
  }

 private:
  struct Packet {
    std::string source;
    std::string contents;
    std::string destination;
  };
  struct Entry {
    char prefix;  // ' ' for none
    std::string source;
    std::string line;
    std::optional<std::string> contents;  // nothing: missing
  };
  struct Listed : Entry {
    std::string flow_file;
  };

  static std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

  void packet(const std::string& source, unsigned seed, std::size_t size, const std::string& destination) {
    packets_.push_back({source, bytes(seed, size), destination});
  }
  void flow_file(const std::string& path, const std::vector<Entry>& entries) {
    for (const Entry& entry : entries) {
      flow_files_[path].push_back(entry.line);
      listed_.push_back({entry, path});
    }
  }

  bool across_;
  std::vector<Packet> packets_;
  std::vector<Listed> listed_;
  std::map<std::string, std::vector<std::string>> flow_files_;
  std::map<std::string, std::string> untouched_;
};

// A state that the disk may be left in: besides what the run synced, what
// a journal commit had put on disk at the cut. A journal commits a whole
// file system at once (a rename is one step in it), so the states are:
// nothing committed (the strict rule alone), everything committed, and,
// with several file systems, each one committed alone.
// Without a journal, the kernel's writeback or a neighbour's sync (a mailer
// syncing its own new file in the outbound) may also put the outbound's
// directories on disk alone, at any moment.
struct CrashState {
  std::string label;
  std::vector<std::string> committed;
  std::vector<std::string> written = {};
};

std::vector<CrashState> crash_states(const Outbound& outbound) {
  std::vector<std::string> file_systems = outbound.file_systems();
  std::vector<CrashState> states = {{"nothing committed", {}}, {"everything committed", file_systems}};
  if (file_systems.size() > 1) {
    for (const std::string& top : file_systems) states.push_back({"only " + top + " committed", {top}});
  }
  states.push_back({"a neighbour synced the outbound", {}, Outbound::outbound_directories()});
  return states;
}

// What a crash left: every path with its file and bytes; two cuts that
// leave the same need one second run.
std::string snapshot(FakeHost& host) {
  std::string text;
  for (const std::string& path : host.tree()) {
    FileInfo info;
    text += path + '\0';
    if (host.link_info(path, &info) == FileResult::ok) text += std::to_string(info.inode) + '\0';
    text += host.contents(path).value_or("") + '\0';
  }
  return text;
}

// Which of the program's syncs put anything on disk.
struct Mutant {
  bool no_file_syncs = false;
  bool no_directory_syncs = false;
};


std::string joined(const std::vector<std::string>& lines, std::size_t most = 12) {
  std::string text;
  for (std::size_t i = 0; i < lines.size() && i < most; ++i) text += "\n  " + lines[i];
  if (lines.size() > most) text += "\n  ... and " + std::to_string(lines.size() - most) + " more";
  return text;
}

// What a sweep over every cut point found.
struct Sweep {
  std::size_t cuts = 0;
  std::size_t states = 0;    // crash states taken
  std::size_t distinct = 0;  // of them, unlike every one before: each got a second run
  std::vector<std::string> failures;

  std::string figures() const {
    return std::to_string(cuts) + " cut points, " + std::to_string(states) + " crash states (" +
           std::to_string(distinct) + " distinct), " + std::to_string(failures.size()) + " broke a promise";
  }
  bool failed_in(const std::string& state) const {
    for (const std::string& failure : failures) {
      if (contains(failure, ", " + state + ":")) return true;
    }
    return false;
  }
};

// The changes of an undisturbed run, which must finish the job.
std::vector<std::string> undisturbed_changes(const Outbound& outbound) {
  FakeSystem system;
  outbound.build(system.host);
  // The entry on a drive without mapping is kept, and told, at every run.
  EXPECT_EQ(run_vantrope(system.platform, ARGUMENTS), 2);
  std::vector<std::string> problems = outbound.check(system.host, true);
  EXPECT_TRUE(problems.empty()) << joined(problems);
  return system.host.changes;
}

void ignore_status(int) {}

// Cuts the power after the first `cut` of `changes`, leaves the disk in
// `state`, and returns what broke the promise then and after a second run.
// A crash state in `seen` already gets no second look; a new one is added
// and marked by an empty first problem.
std::vector<std::string> cut_and_check(const Outbound& outbound, const std::vector<std::string>& changes,
                                       std::size_t cut, const CrashState& state, Mutant mutant,
                                       std::set<std::string>* seen) {
  FakeSystem system;
  FakeHost& host = system.host;
  outbound.build(host);
  host.file_syncs_put_nothing_on_disk = mutant.no_file_syncs;
  host.directory_syncs_put_nothing_on_disk = mutant.no_directory_syncs;
  host.power_cut_after = cut;
  ignore_status(run_vantrope(system.platform, ARGUMENTS));
  std::vector<std::string> problems;
  if (host.open_files() != 0) problems.push_back("files left open");
  if (host.changes.size() != cut || !std::equal(host.changes.begin(), host.changes.end(), changes.begin())) {
    problems.push_back("the run did not stop where meant");
  }
  for (const std::string& top : state.committed) host.commit(top);
  for (const std::string& directory : state.written) host.write_directory(directory);
  std::string cut_flag = busy_flag_text(host.pid, host.boot_id());
  host.crash();
  if (!seen->insert(snapshot(host)).second && problems.empty()) return problems;
  problems.insert(problems.begin(), "");
  for (const std::string& problem : outbound.check(host, false)) problems.push_back(problem);
  // A flag left on disk must be one that a later run takes over: the cut
  // run's, or one that the cut left without its text (older than the
  // restart). The second run below shows that it is taken over.
  for (const std::string& path : host.tree()) {
    if (path.ends_with(".bsy") && host.contents(path) != cut_flag && !host.contents(path)->empty()) {
      problems.push_back("a flag that blocks the node for good: " + path + " holding \"" +
                         host.contents(path).value_or("") + "\"");
    }
  }
  host.console.clear();
  Platform again(host);
  // Nothing but the entry on a drive without mapping, kept at every run, is told.
  if (run_vantrope(again, ARGUMENTS) != 2) problems.push_back("the second run failed");
  again.console().flush();
  if (contains(host.console, " is busy")) problems.push_back("a node is busy at the second run");
  for (const std::string& problem : outbound.check(host, true)) problems.push_back("after a second run: " + problem);
  return problems;
}

// Every cut point, in every crash state.
Sweep sweep(bool across, Mutant mutant = {}, Volumes volumes = {}) {
  Outbound outbound(across);
  outbound.volumes = volumes;
  std::vector<std::string> changes = undisturbed_changes(outbound);
  Sweep found;
  std::set<std::string> seen;
  for (std::size_t cut = 0; cut <= changes.size(); ++cut) {
    ++found.cuts;
    for (const CrashState& state : crash_states(outbound)) {
      ++found.states;
      std::vector<std::string> problems = cut_and_check(outbound, changes, cut, state, mutant, &seen);
      if (!problems.empty() && problems.front().empty()) {
        ++found.distinct;
        problems.erase(problems.begin());
      }
      if (problems.empty()) continue;
      std::string at = cut == 0 ? std::string("before the first change")
                                : "after change " + std::to_string(cut) + " (" + changes[cut - 1] + ")";
      found.failures.push_back(at + ", " + state.label + ":" + joined(problems, 3));
    }
  }
  return found;
}

class PowerCut : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Layouts, PowerCut, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("ThreeFileSystems") : std::string("OneFileSystem");
                         });

TEST_P(PowerCut, LosesNothingAndBlocksNoNodeAtAnyStep) {
  Sweep found = sweep(GetParam());
  RecordProperty("figures", found.figures());
  EXPECT_GT(found.distinct, 20u);
  EXPECT_TRUE(found.failures.empty()) << found.figures() << ":" << joined(found.failures);
}

// Without a journal, a sync of a file new in the outbound (a flow file's
// new text, before its rename) writes the outbound's entries: node
// 2:250/26's packet, renamed out of it before, is gone from it on disk,
// and must stand in its destination on disk by then.
TEST(PowerCutWithoutAJournal, LosesNothingWhereASyncOfANewFileWritesItsDirectory) {
  Sweep found = sweep(false, {}, {.new_file_syncs_write_directory = true});
  RecordProperty("figures", found.figures());
  EXPECT_TRUE(found.failures.empty()) << found.figures() << ":" << joined(found.failures);
}

// Without a journal, a source closed while its name may still come back
// after a power cut frees its inode for another program's file: the name
// must be off the outbound on disk first.
TEST_P(PowerCut, DeliversNoOtherProgramsDataWhereAFreedInodeIsTaken) {
  Sweep found = sweep(GetParam(), {}, {.freed_inodes_taken_by_others = true});
  RecordProperty("figures", found.figures());
  EXPECT_TRUE(found.failures.empty()) << found.figures() << ":" << joined(found.failures);
}

bool any_contains(const std::vector<std::string>& texts, const std::string& part) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) { return contains(text, part); });
}

// A run that never syncs leaves nothing on disk by the strict rule alone,
// and so looks safe there; a journal commit shows what it costs.
TEST_P(PowerCut, CatchesARunThatNeverSyncs) {
  Sweep found = sweep(GetParam(), {true, true});
  EXPECT_FALSE(found.failed_in("nothing committed")) << joined(found.failures);
  EXPECT_TRUE(found.failed_in("everything committed")) << found.figures();
  EXPECT_TRUE(any_contains(found.failures, "partial or foreign file under a final name")) << joined(found.failures);
}

// Without directory syncs, a copy's name in the destination can be missing
// on disk while its source's removal from the outbound stands: it shows when
// the mail's file system reaches the disk alone. (On one file system a
// journal commits the names in their order, and the strict rule keeps none
// of them: no crash state tells that run apart.)
TEST(PowerCutAcrossFileSystems, CatchesARunThatNeverSyncsADirectory) {
  Sweep found = sweep(true, {false, true});
  EXPECT_TRUE(found.failed_in("only /mail committed")) << found.figures();
  EXPECT_TRUE(any_contains(found.failures, "packet lost")) << joined(found.failures);
}

}  // namespace
}  // namespace vantrope
