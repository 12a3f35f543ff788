// Any bytes as a system path: translated to a host path without harm, and
// looked up without regard to letter case in a small tree.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/fake_host.h"
#include "platform/system_paths.h"
#include "tests/fuzz/fuzz_check.h"

namespace vantrope {
namespace {

// The path with every run of slashes made one: the lookup may do the same.
std::string squeezed(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c != '/' || out.empty() || out.back() != '/') out += c;
  }
  return out;
}

// The same path, but for ASCII letter case and doubled slashes.
bool same_ignoring_case(std::string a, std::string b) {
  a = squeezed(a);
  b = squeezed(b);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void check(const std::string& system_path) {
  // C: is mapped, with and without a trailing slash for D:; nothing else is.
  DriveLookup drives = [](char drive) -> std::optional<std::string> {
    if (drive == 'C') return "/c";
    if (drive == 'D') return "/d/";
    return std::nullopt;
  };
  std::string host_path;
  FileResult result = translate_system_path(system_path, drives, &host_path);
  if (result != FileResult::ok) {
    FUZZ_CHECK(host_path.empty());
    return;
  }
  FUZZ_CHECK(host_path.find('\\') == std::string::npos);
  FUZZ_CHECK(host_path.find('\0') == std::string::npos);
  FUZZ_CHECK(host_path.size() <= system_path.size() + 4);

  FakeHost host;
  host.add_file("/c/Fido/OUT/00FA001B.Flo", "flow");
  host.add_file("/c/fido/out/00fa001b.hut", "packet");
  host.add_file("/c/FIDO/Files/News.Zip", "news");
  host.add_directory("/d/In");
  DirectoryListings listings;
  std::string found = resolve_ignoring_case(host, host_path, listings);
  FUZZ_CHECK(same_ignoring_case(found, host_path));
  FileInfo info;
  if (host.stat(host_path, &info) == FileResult::ok) FUZZ_CHECK(found == host_path);
  // A second lookup, from the listings made by the first, finds the same.
  FUZZ_CHECK(resolve_ignoring_case(host, host_path, listings) == found);
}

}  // namespace
}  // namespace vantrope

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrope::check(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
