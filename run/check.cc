#include "run/check.h"

#include <memory>
#include <vector>

#include "outbound/addressing.h"
#include "outbound/flow_lines.h"
#include "outbound/packet_name.h"
#include "platform/system_paths.h"
#include "run/node_turn.h"

namespace vantrope {
namespace {

constexpr const char PLAN_INDENT[] = "\n        ";
constexpr const char ENTRY_INDENT[] = "\n          ";

// True when a regular file waits under the path.
bool waits(Platform& platform, const std::string& path) {
  FileInfo info;
  return !platform.look_up(path, Freshness::listed).none() && platform.info(path, &info) == FileResult::ok && info.is_regular();
}

void check_packet(Platform& platform, const std::string& path, const std::string& destination_directory,
                  std::vector<std::string>* planned) {
  Console& console = platform.console();
  std::string candidate = destination_directory + "\\" + std::string(name_in_path(path));
  candidate.replace(candidate.size() - 3, 3, "pkt");
  // A dot for each name found taken, as in a run.
  PacketName name(platform, candidate);
  bool found = name.find_free([planned](const std::string& taken) {
    for (const std::string& name : *planned) {
      if (FoldedEqual{}(name, taken)) return true;
    }
    return false;
  });
  console.write(PLAN_INDENT);
  console.write_name(path);
  console.write(" -> ");
  if (!found) return console.write("no free packet name, kept");
  console.write_name(name.candidate());
  planned->push_back(name.candidate());
}

void check_flow_entry(Platform& platform, std::string text, const std::string& destination_directory,
                      const std::string& tosser_directory) {
  Console& console = platform.console();
  FlowEntry entry = parse_flow_line(text, tosser_directory);
  strip_line_end(entry.path);
  strip_line_end(text);
  console.write(ENTRY_INDENT);
  console.write_name(text);
  std::unique_ptr<HostFile> file;
  FileResult opened = platform.open_for_reading(entry.path, &file);
  if (opened == FileResult::not_found || opened == FileResult::is_directory) {
    return console.write(": not found, line dropped");
  }
  if (opened != FileResult::ok) return console.write(": can't open, line kept");
  console.write(" -> ");
  console.write_name(destination_directory + "\\" + std::string(name_in_path(entry.path)));
  if (entry.action == SourceAction::remove) console.write(", then deleted");
  if (entry.action == SourceAction::empty) console.write(", then emptied");
}

void check_flow_file(Platform& platform, const std::string& path, const std::string& destination_directory,
                     const std::string& tosser_directory) {
  Console& console = platform.console();
  console.write(PLAN_INDENT);
  console.write_name(path);
  std::unique_ptr<HostFile> file;
  std::string text;
  FileInfo info;
  if (platform.open_for_reading(path, &file, nullptr, &info) != FileResult::ok) {
    return console.write(": can't open, kept");
  }
  if (info.size == 0) return console.write(": empty, a poll request, kept");
  FlowFileRead read = read_flow_text(*file, info.size, &text);
  if (read == FlowFileRead::too_large) return console.write(": too large, kept");
  if (read != FlowFileRead::whole) return console.write(": can't open, kept");
  console.write(":");
  std::size_t at = 0;
  for (std::string_view line; !(line = next_line(text, &at)).empty();) {
    // Blank lines and lines that a mailer marked sent name no file.
    if (is_entry(line)) check_flow_entry(platform, std::string(line), destination_directory, tosser_directory);
  }
}

}  // namespace

void check_node(Platform& platform, const NodeEntry& entry, const std::string& node_base_path,
                const std::string& tosser_directory) {
  Console& console = platform.console();
  bool busy = node_flag_stands(platform, entry, node_base_path);
  console.write("\n    " + format_address(entry.address) + (busy ? " is busy...  " : " is free...  "));
  if (busy) return;
  std::vector<std::string> planned;
  for (const char* flavour : PACKET_FLAVOURS) {
    std::string path = node_base_path + flavour;
    if (waits(platform, path)) check_packet(platform, path, entry.destination_directory, &planned);
  }
  for (const char* flavour : FLOW_FLAVOURS) {
    std::string path = node_base_path + flavour;
    if (waits(platform, path)) check_flow_file(platform, path, entry.destination_directory, tosser_directory);
  }
}

}  // namespace vantrope
