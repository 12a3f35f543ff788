#include "run/driver.h"

#include <cstdint>
#include <set>

#include "common/messages.h"
#include "common/node.h"
#include "outbound/addressing.h"
#include "outbound/busy_flag.h"
#include "outbound/delivery.h"
#include "outbound/flow_transfer.h"
#include "outbound/packet_transfer.h"
#include "platform/line_reader.h"
#include "run/banner.h"
#include "run/config.h"
#include "run/version.h"

namespace vantrope {
namespace {

// How to call the program: the heart of the report of a wrong argument
// count and of the answer to --help.
constexpr const char USAGE_LINES[] =
    "             Please spezify your homezone, the path to your binkley-\n"
    "             style outbound and the path to your mailtosser.\n\n"
    "    Example: Vantrope 2 D:\\Binkley\\Outbound D:\\Squish \n";

constexpr const char CONFIG_ERROR[] =
    "\n    !Error:  can't open configfile.\a\a\a\n\n"
    "             Please make sure a configfile exists.\n\n"
    "    Exiting: errorlevel = 1.\n\n";

std::string node_line(const NodeAddress& address, const char* state) {
  return "\n    " + format_address(address) + " is " + state + "...  ";
}

// What the run keeps from one node to the next.
struct RunState {
  std::int32_t home_zone;
  std::string outbound_directory;
  std::string tosser_directory;
  // Directories already cleared of a killed run's temporary files.
  std::set<std::string> cleared_directories;
};

void clear_leftovers_once(Platform& platform, RunState& run, const std::string& directory) {
  if (run.cleared_directories.insert(directory).second) remove_leftover_temporaries(platform, directory);
}

void handle_node(Platform& platform, const NodeEntry& entry, RunState& run) {
  Console& console = platform.console();
  if (!entry.busy_flag_file.empty() && platform.opens_for_reading(entry.busy_flag_file)) {
    console.write(node_line(entry.address, "busy"));
    return;
  }
  std::string base_path = node_base_path(run.home_zone, run.outbound_directory, entry.address);
  clear_leftovers_once(platform, run, directory_of(base_path));
  NodeBusyFlag outbound_flag(platform, base_path);
  if (outbound_flag.raise() == FlagState::busy) {
    console.write(node_line(entry.address, "busy"));
    return;
  }
  console.write(node_line(entry.address, "free"));
  clear_leftovers_once(platform, run, entry.destination_directory);
  move_node(platform, base_path, entry.destination_directory, run.tosser_directory);
}

}  // namespace

std::string usage_report() {
  return std::string("\n    !Error:  wrong parameter count.\a\a\a\n\n") + USAGE_LINES +
         "\n"
         "    Exiting: errorlevel = 1.\n\n";
}

std::string help_text() {
  return std::string(
             "Usage: vantrope <home zone> <outbound directory> <tosser directory>\n"
             "   or: vantrope --help | --version\n\n") +
         CREDIT_TEXT +
         ",\n"
         "for the nodes listed in vantrope.cfg in the current directory.\n\n" +
         USAGE_LINES +
         "\n"
         "The manual page vantrope(1) tells the rest.\n";
}

std::string version_text() { return std::string("vantrope ") + VANTROPE_VERSION + "\n"; }

void move_node(Platform& platform, const std::string& node_base_path, const std::string& destination_directory,
               const std::string& tosser_directory) {
  // The delivery deletes each packet and flow file, and empties or deletes
  // each listed file, once what was taken from it stands on disk.
  NodeDelivery delivery(platform, destination_directory);
  for (const char* flavour : PACKET_FLAVOURS) transfer_packet(platform, node_base_path + flavour, "pkt", delivery);
  for (const char* flavour : FLOW_FLAVOURS) {
    transfer_flow_file(platform, tosser_directory, node_base_path + flavour, delivery);
  }
  delivery.complete();
}

int run_vantrope(Platform& platform, const std::vector<std::string>& arguments) {
  Console& console = platform.console();
  // As GNU tools answer them: on standard output, with status 0, alone.
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "--version")) {
    console.write(arguments[0] == "--help" ? help_text() : version_text());
    return 0;
  }
  std::uint32_t start_mark = show_banner(platform);
  if (arguments.size() != 3) {
    console.write(usage_report());
    show_elapsed(platform, start_mark);
    return 1;
  }
  RunState run{read_decimal(arguments[0]), arguments[1], arguments[2], {}};

  std::unique_ptr<HostFile> config;
  if (platform.open_for_reading(CONFIG_FILE_NAME, &config) != FileResult::ok) {
    console.write(CONFIG_ERROR);
    show_elapsed(platform, start_mark);
    return 1;
  }
  LineReader reader(*config);
  std::string line;
  unsigned line_number = 0;
  // A read error ends the pass like the end of the file.
  while (reader.read_line(&line, LINE_CAPACITY - 1) == FileResult::ok && !line.empty()) {
    ++line_number;
    NodeEntry entry;
    std::string as_read = line;
    switch (parse_node_line(line, &entry)) {
      case ConfigLine::blank:
        break;
      case ConfigLine::malformed:
        console.write(error_report("bad configline skipped.", "line " + std::to_string(line_number),
                                   without_line_end(as_read)));
        break;
      case ConfigLine::node:
        handle_node(platform, entry, run);
        break;
    }
  }
  config->close();
  show_elapsed(platform, start_mark);
  return 0;
}

}  // namespace vantrope
