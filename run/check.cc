/*
 * Looks through the outbound, its point directories and the other zones' directories for packets
 * and flow files whose address has no configuration line, and writes what it found to the console.
 * UnconfiguredMail takes in the configured addresses when it is made, is then led through one zone
 * directory after another, and tells the result at the end. The address of a file is worked out
 * from its name and from the directory it lies in. The mail itself is listed and looked at, not
 * opened.
 */
#include "run/check.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "common/node.h"
#include "outbound/addressing.h"
#include "platform/system_paths.h"

namespace vantrope {
namespace {

// The value of `digits` hexadecimal digits, or nothing.
std::optional<std::uint32_t> read_hex(std::string_view text) {
  // Empty text gives 0, not nothing, so the length has to be checked apart. Eight digits fill the
  // 32 bits; more would push the first ones out.
  std::uint32_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// True when `name` ends in `ending`, letter case ignored.
bool ends_in(std::string_view name, std::string_view ending) {
  return name.size() >= ending.size() &&
         std::equal(ending.begin(), ending.end(), name.end() - static_cast<std::ptrdiff_t>(ending.size()),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
}

// True for the name of a packet or flow file of a flavour that runs move.
bool is_mail_name(std::string_view name) {
  // Eight hexadecimal digits and four more characters, as in 00fa001b.out. A true result also
  // tells zone() and points() that the digits can be read, which is why they take the values
  // without a test.
  if (name.size() != 12 || !read_hex(name.substr(0, 8))) return false;
  for (const auto* flavours : {&PACKET_FLAVOURS, &FLOW_FLAVOURS}) {
    for (const char* flavour : *flavours) {
      if (ends_in(name, flavour)) return true;
    }
  }
  return false;
}

using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;

struct WaitingFile {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // nanoseconds since 1970
};

// How long a file has waited, as a sysop reads it ("3 hours old"); empty
// where either time is unknown.
std::string age_text(std::int64_t now, std::int64_t modified) {
  if (now <= 0 || modified <= 0) return {};
  // A file dated after the check counts as age 0 rather than a negative one.
  const std::int64_t minutes = std::max<std::int64_t>(0, now - modified) / 1000000000 / 60;
  auto old = [](std::int64_t count, const char* unit) {
    return std::to_string(count) + " " + unit + (count == 1 ? "" : "s") + " old";
  };
  if (minutes < 1) return "under a minute old";
  // Hours and days start at two of them, so that 90 minutes isn't cut down to one hour: 119
  // minutes stay minutes, 120 become 2 hours, 2880 become 2 days.
  if (minutes < 120) return old(minutes, "minute");
  if (minutes < 48 * 60) return old(minutes / 60, "hour");
  return old(minutes / (24 * 60), "day");
}

// Gathers first and writes last: zone() may be called for several directories, and tell() then
// goes through everything noted, ordered by zone, net, node and point. The files of one address
// keep the order they were noted in.
class UnconfiguredMail {
 public:
  UnconfiguredMail(Platform& platform, const RunFlowFiles& flow_files) : platform_(platform) {
    NodeAddresses::Reader addresses(flow_files.nodes.addresses);
    for (NodeAddress address; addresses.next(&address);) {
      configured_.insert(key_of(address));
    }
  }

  // Looks through a zone's directory: its nodes' files and point directories.
  void zone(const std::string& directory, std::uint32_t zone) {
    std::vector<std::string> names;
    if (platform_.list_directory(directory, &names) != FileResult::ok) return;
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::optional<std::uint32_t> net = read_hex(std::string_view(name).substr(0, 4));
      std::optional<std::uint32_t> node = read_hex(std::string_view(name).substr(4, 4));
      // A point directory: 00fa001b.pnt belongs to net 250, node 27, and the names of its files
      // carry the point.
      if (name.size() == 12 && ends_in(name, ".pnt") && net && node) {
        points(directory + "\\" + name, {zone, *net, *node, 0});
      } else if (is_mail_name(name)) {
        note({zone, *net, *node, 0}, directory + "\\" + name);
      }
    }
  }

  void tell() {
    Console& console = platform_.console();
    const std::int64_t now = platform_.time_now();
    for (const auto& [key, files] : waiting_) {
      NodeAddress address{std::get<0>(key), std::get<1>(key), std::get<2>(key), std::get<3>(key)};
      console.write("\n    mail waiting for " + format_address(address) + ", not configured");
      for (const WaitingFile& file : files) {
        console.write("\n        ");
        console.write_name(file.path);
        console.write(", " + std::to_string(file.size) + " bytes");
        if (std::string age = age_text(now, file.modified); !age.empty()) console.write(", " + age);
      }
    }
  }

 private:
  static Key key_of(const NodeAddress& address) { return {address.zone, address.net, address.node, address.point}; }

  void points(const std::string& directory, NodeAddress boss) {
    std::vector<std::string> names;
    if (platform_.list_directory(directory, &names) != FileResult::ok) return;
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (!is_mail_name(name)) continue;
      NodeAddress point = boss;
      // Here all eight digits are the point: 00000007.hut under node 2:250/27 is mail for
      // 2:250/27.7.
      point.point = *read_hex(std::string_view(name).substr(0, 8));
      note(point, directory + "\\" + name);
    }
  }

  void note(const NodeAddress& address, const std::string& path) {
    if (configured_.count(key_of(address)) > 0) return;
    FileInfo info;
    // A directory with a mail file's name, or a file that can't be looked at, is left out without
    // a word.
    if (platform_.info(path, &info) != FileResult::ok || !info.is_regular()) return;
    waiting_[key_of(address)].push_back({path, info.size, info.modified});
  }

  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      // Numbers wider than 16 bits overlap here, which only brings collisions: the set still
      // compares whole keys.
      return std::hash<std::uint64_t>()((std::uint64_t{std::get<0>(key)} << 48) ^ (std::uint64_t{std::get<1>(key)} << 32) ^
                                        (std::uint64_t{std::get<2>(key)} << 16) ^ std::get<3>(key));
    }
  };

  Platform& platform_;
  std::unordered_set<Key, KeyHash> configured_;
  std::map<Key, std::vector<WaitingFile>> waiting_;
};

}  // namespace

void tell_unconfigured_mail(Platform& platform, const RunFlowFiles& flow_files) {
  UnconfiguredMail mail(platform, flow_files);
  std::string outbound = flow_files.nodes.outbound_directory;
  while (!outbound.empty() && (outbound.back() == '\\' || outbound.back() == '/')) outbound.pop_back();
  const auto home_zone = static_cast<std::uint32_t>(flow_files.nodes.home_zone);
  mail.zone(outbound.empty() ? "." : outbound, home_zone);
  // The other zones' directories: "<outbound>.<zone as three hex digits>" beside it.
  std::size_t slash = outbound.find_last_of("\\/");
  std::string parent = slash == std::string::npos ? "." : outbound.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? outbound : outbound.substr(slash + 1);
  std::vector<std::string> names;
  if (!base.empty() && platform.list_directory(parent, &names) == FileResult::ok) {
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      // With the base OUT, out.003 passes: seven characters, the first four equal to "OUT." with
      // case ignored, and 003 read as zone 3. The lengths being equal, ends_in compares the whole
      // start.
      if (name.size() != base.size() + 4 || !ends_in(name.substr(0, base.size() + 1), base + ".")) continue;
      std::optional<std::uint32_t> zone = read_hex(std::string_view(name).substr(base.size() + 1));
      // The home zone's mail is in the outbound itself, which has been looked through above.
      if (zone && *zone != home_zone) mail.zone(parent + name, *zone);
    }
  }
  // Told after the last directory, so that the addresses of all zones come out in one order.
  mail.tell();
}

}  // namespace vantrope
