// Any bytes as a line of vantrope.cfg, and as a whole vantrope.cfg: the line
// is parsed or refused without harm, and a run over the file ends with
// status 0 having said something about every line it skipped.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fake_host.h"
#include "run/banner.h"
#include "run/config.h"
#include "run/driver.h"
#include "tests/fuzz/fuzz_check.h"

namespace vantrope {
namespace {

void check_one_line(const std::string& text) {
  read_decimal(text);
  std::string line = text;
  NodeEntry entry;
  ConfigLine kind = parse_node_line(line, &entry);
  FUZZ_CHECK(line.size() == text.size());
  if (kind != ConfigLine::node) {
    FUZZ_CHECK(line == text);
    return;
  }
  FUZZ_CHECK(!entry.destination_directory.empty());
  FUZZ_CHECK(entry.destination_directory.find(' ') == std::string::npos);
  FUZZ_CHECK(entry.busy_flag_file.find(' ') == std::string::npos);
}

void check_whole_file(const std::string& text) {
  FakeSystem system;
  system.host.add_directory("/fido/out");
  system.host.add_directory("/fido/tosser");
  system.host.add_file("/work/vantrope.cfg", text);
  int status = run_vantrope(system.platform, {"2", "/fido/out", "/fido/tosser"});
  // A bad line is reported, and told by the exit status.
  FUZZ_CHECK(status == (system.console().find("!Error:") != std::string::npos ? 2 : 0));
  FUZZ_CHECK(system.host.open_files() == 0);
  FUZZ_CHECK(system.console().ends_with(footer_text(0)));
}

}  // namespace
}  // namespace vantrope

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  vantrope::check_one_line(text);
  vantrope::check_whole_file(text);
  return 0;
}
