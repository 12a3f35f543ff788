// Any bytes as a flow file: every listed file ends intact at its source or
// delivered whole, a "#" file is emptied and a "^" file deleted only once
// its copy stands in the destination, no temporary file is left, and a
// flow file that stays holds nothing but some of its own lines, in order
// (all of them when it is larger than a mailer's).
// The same holds after a power cut at a step that the bytes choose (on one
// file system or three, with or without a journal commit), and a second
// delivery then finishes the job.
#include <cstddef>
#include <cstdint>
#include <strings.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "outbound/flow_transfer.h"
#include "platform/fake_host.h"
#include "tests/fuzz/fuzz_check.h"

namespace vantrope {
namespace {

const char FLOW_FILE[] = "/o/00fa001b.flo";
const char DESTINATION[] = "/e/in";

// The files a flow file may list; their names differ in more than letter
// case, so that no two of them meet in the destination.
const std::vector<std::pair<std::string, std::string>> FILES = {
    {"/d/files/NEWS.ZIP", "news"},
    {"/d/files/mail.zip", "mail"},
    {"/d/tosser/INFO.TXT", "info"},
    {"/d/tosser/sub/Y.ZIP", "y"},
    {"/e/other/Empty.Pkt", ""},
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// True when the flow file is larger than a mailer's: it then stays whole.
bool too_large(const std::string& text) {
  if (text.size() > FLOW_FILE_CAPACITY) return true;
  for (const std::string& line : lines_of(text)) {
    if (line.size() > FLOW_LINE_CAPACITY) return true;
  }
  return false;
}

// True when `kept` is some of `lines`, whole and in their order.
bool made_of_lines(const std::string& kept, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const std::string& line : lines) {
    if (kept.compare(at, line.size(), line) == 0) at += line.size();
  }
  return at == kept.size();
}

// The contents of the destination's file of that name, in any letter case:
// a listed file arrives under the name its line gives.
std::optional<std::string> delivered(FakeHost& host, const std::string& name) {
  std::vector<std::string> names;
  FUZZ_CHECK(host.list_directory(DESTINATION, &names) == FileResult::ok);
  for (const std::string& candidate : names) {
    if (strcasecmp(candidate.c_str(), name.c_str()) == 0) return host.contents(std::string(DESTINATION) + "/" + candidate);
  }
  return std::nullopt;
}

// The file systems of the layout that keeps the flow file, the listed files
// and the destination apart.
const std::vector<std::string> FILE_SYSTEMS = {"/o", "/d", "/e"};

void fill(FakeHost& host, const std::string& flow_text, bool apart) {
  if (apart) {
    for (const std::string& top : FILE_SYSTEMS) host.add_mount(top);
  }
  host.set_environment("VANTROPE_DRIVE_D", "/d");
  host.set_environment("VANTROPE_DRIVE_E", "/e");
  host.add_directory(DESTINATION);
  for (const auto& [path, contents] : FILES) host.add_file(path, contents);
  host.add_file(FLOW_FILE, flow_text);
}

// One delivery of the flow file, as a node's turn in a run makes it.
TransferStatus deliver(Platform& platform) {
  remove_dead_temporaries(platform, DESTINATION);
  NodeDelivery delivery(platform, DESTINATION);
  TransferStatus status = transfer_flow_file(platform, "/d/tosser", FLOW_FILE, delivery);
  delivery.complete();
  return status;
}

// The promise, as the files stand: each listed file intact at its source or
// whole in the destination, and gone or empty if not intact; an emptied one
// named by no line of the flow file; nothing partial under a final name;
// the flow file made of its own lines. `final`: no temporary file is left.
void check_promise(FakeHost& host, const std::string& flow_text, bool final) {
  Platform platform(host);
  std::set<FileIdentity> listed;
  bool readable = keys_listed(platform, RunFlowFiles{"/d/tosser", {FLOW_FILE}, {}}, &listed);
  for (const auto& [path, contents] : FILES) {
    std::optional<std::string> at_source = host.contents(path);
    std::string name = path.substr(path.rfind('/') + 1);
    std::optional<std::string> copy = delivered(host, name);
    FUZZ_CHECK(!copy || copy == contents);
    if (at_source == contents) continue;
    FUZZ_CHECK(copy == contents);
    FUZZ_CHECK(!at_source || at_source->empty());
    if (at_source) FUZZ_CHECK(readable && listed.count(file_key(platform, path)) == 0);
  }
  std::vector<std::string> names;
  FUZZ_CHECK(host.list_directory(DESTINATION, &names) == FileResult::ok);
  if (final) {
    for (const std::string& name : names) FUZZ_CHECK(!name.starts_with(".vantrope-"));
  }
  std::optional<std::string> kept = host.contents(FLOW_FILE);
  if (kept) FUZZ_CHECK(made_of_lines(*kept, lines_of(flow_text)));
}

std::uint64_t hash_of(const std::string& bytes) {
  std::uint64_t hash = 14695981039346656037u;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211u;
  return hash;
}

void check(const std::string& flow_text) {
  std::uint64_t choice = hash_of(flow_text);
  bool apart = choice & 1;
  std::vector<std::string> changes;
  {
    FakeSystem system;
    fill(system.host, flow_text, apart);
    // An empty flow file is a mailer's poll request, and one larger than a
    // mailer's is no mailer's: both stay as they are.
    bool stays = flow_text.empty() || too_large(flow_text);
    FUZZ_CHECK(deliver(system.platform) == (stays ? TransferStatus::kept : TransferStatus::completed));
    FUZZ_CHECK(system.host.open_files() == 0);
    check_promise(system.host, flow_text, true);
    if (stays) FUZZ_CHECK(system.host.contents(FLOW_FILE) == flow_text);
    changes = system.host.changes;
  }

  // The same run, cut after the chosen change; a journal commit may have put
  // nothing, everything or (three file systems) one of them on disk.
  FakeSystem system;
  FakeHost& host = system.host;
  fill(host, flow_text, apart);
  host.power_cut_after = (choice >> 8) % (changes.size() + 1);
  static_cast<void>(deliver(system.platform));  // cut short: its status tells nothing
  FUZZ_CHECK(host.changes.size() == *host.power_cut_after);
  FUZZ_CHECK(host.open_files() == 0);
  std::size_t state = (choice >> 1) % (apart ? 2 + FILE_SYSTEMS.size() : 2);
  if (state == 1) {
    host.commit("/");
    for (const std::string& top : FILE_SYSTEMS) host.commit(top);
  } else if (state > 1) {
    host.commit(FILE_SYSTEMS[state - 2]);
  }
  host.crash();
  check_promise(host, flow_text, false);
  Platform again(host);
  static_cast<void>(deliver(again));  // lines may stay, as "the same file" after a cut rename
  FUZZ_CHECK(host.open_files() == 0);
  check_promise(host, flow_text, true);
}

}  // namespace
}  // namespace vantrope

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrope::check(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
