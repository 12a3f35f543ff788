// Any bytes as a flow file: every listed file ends intact at its source or
// delivered whole, a "#" file is emptied and a "^" file deleted only once
// its copy stands in the destination, no temporary file is left, and a
// flow file that stays holds nothing but some of its own lines, in order.
#include <cstddef>
#include <cstdint>
#include <strings.h>

#include <optional>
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

void check(const std::string& flow_text) {
  FakeSystem system;
  FakeHost& host = system.host;
  host.set_environment("VANTROPE_DRIVE_D", "/d");
  host.set_environment("VANTROPE_DRIVE_E", "/e");
  host.add_directory(DESTINATION);
  for (const auto& [path, contents] : FILES) host.add_file(path, contents);
  host.add_file(FLOW_FILE, flow_text);
  {
    NodeDelivery delivery(system.platform, DESTINATION);
    TransferStatus status = transfer_flow_file(system.platform, "/d/tosser", FLOW_FILE, delivery);
    delivery.complete();
    FUZZ_CHECK(status == TransferStatus::completed);
  }
  FUZZ_CHECK(host.open_files() == 0);

  for (const auto& [path, contents] : FILES) {
    std::optional<std::string> at_source = host.contents(path);
    if (at_source == contents) continue;
    std::string name = path.substr(path.rfind('/') + 1);
    FUZZ_CHECK(delivered(host, name) == contents);
    FUZZ_CHECK(!at_source || at_source->empty());
  }
  std::vector<std::string> names;
  FUZZ_CHECK(host.list_directory(DESTINATION, &names) == FileResult::ok);
  for (const std::string& name : names) FUZZ_CHECK(!name.starts_with(".vantrope-"));
  std::optional<std::string> kept = host.contents(FLOW_FILE);
  if (kept) FUZZ_CHECK(made_of_lines(*kept, lines_of(flow_text)));
}

}  // namespace
}  // namespace vantrope

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrope::check(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
