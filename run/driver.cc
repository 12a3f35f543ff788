#include "run/driver.h"

#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_set>

#include "common/messages.h"
#include "common/node.h"
#include "outbound/addressing.h"
#include "platform/line_reader.h"
#include "run/banner.h"
#include "run/check.h"
#include "run/config.h"
#include "run/node_turn.h"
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

constexpr const char OUTBOUND_ERROR[] =
    "\n    !Error:  can't open outbound.\a\a\a\n\n"
    "             Please check the path to your binkley-\n"
    "             style outbound.\n\n"
    "    Exiting: errorlevel = 1.\n\n";

// The command line: options first, then the three arguments.
struct CommandLine {
  bool check = false;
  std::string config_file = CONFIG_FILE_NAME;
  std::vector<std::string> arguments;
};

// False for an unknown option, an option without its value, or a count of
// arguments other than three.
bool read_command_line(const std::vector<std::string>& words, CommandLine* command_line) {
  std::size_t at = 0;
  for (; at < words.size() && words[at].rfind("--", 0) == 0; ++at) {
    if (words[at] == "--check") {
      command_line->check = true;
    } else if (words[at] == "--config" && at + 1 < words.size()) {
      command_line->config_file = words[++at];
    } else {
      return false;
    }
  }
  command_line->arguments.assign(words.begin() + static_cast<std::ptrdiff_t>(at), words.end());
  return command_line->arguments.size() == 3;
}

}  // namespace

std::string usage_report() {
  return std::string("\n    !Error:  wrong parameter count.\a\a\a\n\n") + USAGE_LINES +
         "\n"
         "    Exiting: errorlevel = 1.\n\n";
}

std::string help_text() {
  return std::string(
             "Usage: vantrope [--check] [--config FILE] <home zone> <outbound directory> <tosser directory>\n"
             "   or: vantrope --help | --version\n\n") +
         CREDIT_TEXT +
         ",\n"
         "for the nodes listed in vantrope.cfg in the current directory.\n\n" +
         USAGE_LINES +
         "\n"
         "  --config FILE  read the nodes from FILE instead of vantrope.cfg\n"
         "  --check        tell what a run would do, and do nothing: status 0 when\n"
         "                 the outbound can be used and no line of the\n"
         "                 configuration is bad, else 1\n"
         "  --help         show this help\n"
         "  --version      show the version\n\n"
         "The manual page vantrope(1) tells the rest.\n";
}

std::string version_text() { return std::string("vantrope ") + VANTROPE_VERSION + "\n"; }

int run_vantrope(Platform& platform, const std::vector<std::string>& arguments) {
  Console& console = platform.console();
  // As GNU tools answer them: on standard output, with status 0, alone.
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "--version")) {
    console.write(arguments[0] == "--help" ? help_text() : version_text());
    return 0;
  }
  std::uint32_t start_mark = show_banner(platform);
  auto fail = [&](std::string_view message) {
    console.write_fatal(message);
    show_elapsed(platform, start_mark);
    return 1;
  };
  CommandLine command_line;
  if (!read_command_line(arguments, &command_line)) return fail(usage_report());
  const std::vector<std::string>& positional = command_line.arguments;
  const std::int32_t home_zone = read_decimal(positional[0]);
  const std::string& outbound_directory = positional[1];
  RunFlowFiles flow_files{positional[2], {}, {}};

  std::unique_ptr<HostFile> config;
  if (platform.open_for_reading(command_line.config_file, &config) != FileResult::ok) return fail(CONFIG_ERROR);
  // The whole file is read first: a "#" file is emptied only once no flow
  // file of any node still lists it, so the run knows every node's flow files.
  struct Line {
    ConfigLine kind;
    NodeEntry entry;
    std::string as_read;  // for the report of a malformed line
  };
  std::deque<Line> lines;  // grows without moving what it holds
  for (std::string& text : split_config_lines(read_to_end(*config), LINE_CAPACITY - 1)) {
    Line& line = lines.emplace_back();
    line.kind = parse_node_line(text, &line.entry);
    // A line found malformed is left as it was read.
    if (line.kind == ConfigLine::malformed) line.as_read = std::move(text);
  }
  ignore_result(config->close());  // read whole already: a failing close changes nothing
  // A mistyped outbound would show every node free and move nothing.
  std::vector<std::string> outbound_names;
  if (platform.list_directory(outbound_directory, &outbound_names) != FileResult::ok) return fail(OUTBOUND_ERROR);
  for (const Line& line : lines) {
    if (line.kind != ConfigLine::node) continue;
    flow_files.node_base_paths.push_back(node_base_path(home_zone, outbound_directory, line.entry.address));
  }

  DeadRunTemporaries dead_runs(platform, outbound_directory, outbound_names);
  RunFlagFile flag_file(platform, outbound_directory);
  RunState run(platform, outbound_directory, std::move(flow_files), flag_file);
  unsigned line_number = 0;
  std::size_t node_number = 0;
  bool bad_line = false;
  for (const Line& line : lines) {
    ++line_number;
    switch (line.kind) {
      case ConfigLine::blank:
        break;
      case ConfigLine::malformed:
        bad_line = true;
        console.write(error_report("bad configline skipped.", "line " + std::to_string(line_number),
                                   without_line_end(line.as_read)));
        break;
      case ConfigLine::node:
        if (command_line.check) {
          check_node(platform, line.entry, run.flow_files().node_base_paths[node_number++],
                     run.flow_files().tosser_directory);
        } else {
          NodeTurn(platform, run, line.entry, run.flow_files().node_base_paths[node_number++])
              .take();
        }
        break;
    }
    if (platform.stop_signal() != 0) break;
  }
  for (std::size_t node = 0; const Line& line : lines) {
    if (line.kind != ConfigLine::node || command_line.check) continue;
    dead_runs.clear_node(run.flow_files().node_base_paths[node++], line.entry.destination_directory,
                         line.entry.destination_as_written, run.cleared_directories());
  }
  show_elapsed(platform, start_mark);
  if (platform.stop_signal() != 0) return 128 + platform.stop_signal();
  return command_line.check && bad_line ? 1 : 0;
}

}  // namespace vantrope
