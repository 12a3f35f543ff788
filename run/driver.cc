#include "run/driver.h"

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <string_view>
#include <utility>

#include "common/messages.h"
#include "common/node.h"
#include "outbound/addressing.h"
#include "run/banner.h"
#include "run/check.h"
#include "run/config.h"
#include "run/node_turn.h"
#include "run/run_log.h"
#include "run/version.h"
#include "platform/plan_host.h"

namespace vantrope {
namespace {

// How to call the program: the heart of the report of a wrong argument
// count and of the answer to --help.
constexpr const char USAGE_LINES[] =
    "             Please spezify your homezone, the path to your binkley-\n"
    "             style outbound and the path to your mailtosser.\n\n"
    "    Example: Vantrope 2 D:\\Binkley\\Outbound D:\\Squish \n";

// What a configuration that cannot be opened writes: it names the file
// tried, and why the system refused it.
std::string config_error(const std::string& file, const std::string& reason) {
  std::string text = "\n    !Error:  can't open configfile.\a\a\a\n             tried: " + file + "\a\n";
  if (!reason.empty()) text += "             reason: " + reason + "\n";
  return text +
         "\n             Please make sure a configfile exists.\n\n"
         "    Exiting: errorlevel = 1.\n\n";
}

// What a log that cannot be opened for appending writes.
std::string log_error(const std::string& file, const std::string& reason) {
  std::string text = "\n    !Error:  can't open logfile.\a\a\a\n             tried: " + file + "\a\n";
  if (!reason.empty()) text += "             reason: " + reason + "\n";
  return text + "\n    Exiting: errorlevel = 1.\n\n";
}

// The home zone: one or more decimal digits, within 32 bits.
bool read_home_zone(std::string_view text, std::uint32_t* zone) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return false;
  *zone = static_cast<std::uint32_t>(value);
  return true;
}

constexpr const char OUTBOUND_ERROR[] =
    "\n    !Error:  can't open outbound.\a\a\a\n\n"
    "             Please check the path to your binkley-\n"
    "             style outbound.\n\n"
    "    Exiting: errorlevel = 1.\n\n";

// The command line: options first, then the three arguments.
struct CommandLine {
  bool check = false;
  std::string config_file = CONFIG_FILE_NAME;
  std::optional<std::string> log_file;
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
    } else if (words[at] == "--log" && at + 1 < words.size()) {
      command_line->log_file = words[++at];
    } else {
      return false;
    }
  }
  command_line->arguments.assign(words.begin() + static_cast<std::ptrdiff_t>(at), words.end());
  return command_line->arguments.size() == 3;
}

// The whole configuration: a "#" file is emptied only once no flow file of
// any node still lists it, so the run knows every node's address before its
// first turn. The file is read through one small buffer, and its lines kept
// compactly (KeptConfigLines): a run may name a hundred thousand nodes.
class Configuration {
 public:
  // Reads vantrope.cfg to its end (a read error ends it like the end of the
  // file); the address of each node line is added to *addresses, in the
  // order of the lines.
  Configuration(HostFile& file, NodeAddresses* addresses) {
    // Room for what a file of its size likely holds, made at once: grown
    // step by step, each step would copy all before it into new memory.
    FileInfo info;
    if (file.info(&info) == FileResult::ok && info.size <= LARGEST_ESTIMATED) {
      const auto size = static_cast<std::size_t>(info.size);
      lines_.reserve(size / 4);
      // Mostly a byte for each node line.
      addresses->reserve(size / SMALLEST_NODE_LINE);
    }
    ConfigLineSplitter splitter(LINE_CAPACITY - 1);
    auto take = [&](std::string_view line) {
      NodeFields fields;
      ConfigLine kind = read_node_line(line, &fields);
      if (kind == ConfigLine::node) addresses->push_back(fields.address);
      lines_.add(kind, line, fields);
    };
    std::string block(READ_SIZE, '\0');
    std::size_t got = 0;
    while (file.read(block.data(), block.size(), &got) == FileResult::ok && got > 0) {
      splitter.add(std::string_view(block).substr(0, got), take);
    }
    splitter.finish(take);
  }

  const KeptConfigLines& lines() const { return lines_; }

 private:
  static constexpr std::size_t READ_SIZE = 64 * 1024;
  // "1:1/1 x" and its line end; a file larger than the largest estimated
  // gets no room ahead.
  static constexpr std::size_t SMALLEST_NODE_LINE = 8;
  static constexpr std::uint64_t LARGEST_ESTIMATED = 64 * 1024 * 1024;
  KeptConfigLines lines_;
};

}  // namespace

std::string usage_report() {
  return std::string("\n    !Error:  wrong parameter count.\a\a\a\n\n") + USAGE_LINES +
         "\n"
         "    Exiting: errorlevel = 1.\n\n";
}

std::string help_text() {
  return std::string(
             "Usage: vantrope [--check] [--config FILE] [--log FILE] <home zone> <outbound directory> <tosser directory>\n"
             "   or: vantrope --help | --version\n\n") +
         CREDIT_TEXT +
         ",\n"
         "for the nodes listed in vantrope.cfg in the current directory.\n\n" +
         USAGE_LINES +
         "\n"
         "  --config FILE  read the nodes from FILE instead of vantrope.cfg\n"
         "  --log FILE     append dated lines to FILE: each node, each delivered\n"
         "                 file, each report and a summary at the end\n"
         "  --check        tell what a run would do, and do nothing: status 0 when\n"
         "                 the outbound can be used, no line of the configuration\n"
         "                 is bad and nothing but a file in use is reported, else 1\n"
         "  --help         show this help\n"
         "  --version      show the version\n\n"
         "Exit status: 0 when all mail was moved or waits only for a busy node or a\n"
         "file still being written, 2 when anything else was reported, 1 when the\n"
         "run could not start (arguments, configuration, outbound, log).\n\n"
         "The manual page vantrope(1) tells the rest.\n";
}

std::string version_text() { return std::string("vantrope ") + VANTROPE_VERSION + "\n"; }

namespace {

// The run after --help and --version: its log, once opened, in *log.
int run_once(Platform& platform, const std::vector<std::string>& arguments, std::unique_ptr<RunLog>* log) {
  Console& console = platform.console();
  std::uint32_t start_mark = show_banner(platform);
  auto fail = [&](std::string_view message) {
    console.write_fatal(message);
    if (*log) (*log)->fatal(message);
    show_elapsed(platform, start_mark);
    return 1;
  };
  CommandLine command_line;
  if (!read_command_line(arguments, &command_line)) return fail(usage_report());
  const std::vector<std::string>& positional = command_line.arguments;
  std::uint32_t zone = 0;
  if (!read_home_zone(positional[0], &zone)) {
    // A zone that is no number would find no node's mail and report them all free.
    console.write(tried_report("Bad home zone.", positional[0]));
    show_elapsed(platform, start_mark);
    return 1;
  }
  if (command_line.log_file) {
    // Before anything is touched: a run that was asked for a log leaves one.
    platform.forget_refusal();
    if (RunLog::open(platform, *command_line.log_file, log) != FileResult::ok) {
      return fail(log_error(*command_line.log_file, platform.refusal()));
    }
    (*log)->start(arguments);
    console.set_listener(log->get());
  }
  const auto home_zone = static_cast<std::int32_t>(zone);
  const std::string& outbound_directory = positional[1];
  RunFlowFiles flow_files{positional[2], {}, {home_zone, outbound_directory, {}}};

  // The configuration steers a run as root: it is trusted only as far as
  // root alone may change it.
  std::string unsafe_step;
  FileInfo judged;
  const bool root_run = platform.root_run();
  auto not_safe = [&](const std::string& step) {
    console.write(tried_report(CONFIG_NOT_SAFE, step));
    show_elapsed(platform, start_mark);
    return 1;
  };
  if (root_run &&
      platform.safe_configuration(command_line.config_file, &unsafe_step, &judged) == FileResult::other_error) {
    return not_safe(unsafe_step.empty() ? command_line.config_file : unsafe_step);
  }
  std::unique_ptr<HostFile> config;
  platform.forget_refusal();
  FileInfo opened;
  if (platform.open_for_reading(command_line.config_file, &config, nullptr, &opened) != FileResult::ok) {
    return fail(config_error(command_line.config_file, platform.refusal()));
  }
  // The very file judged, or one that came after the judgement.
  if (root_run && !opened.same_file(judged)) return not_safe(command_line.config_file);
  const Configuration configuration(*config, &flow_files.nodes.addresses);
  ignore_result(config->close());  // read whole already: a failing close changes nothing
  // --check takes the run's own steps over a host that changes nothing:
  // what it tells is what the run would do.
  std::optional<PlanHost> plan_host;
  std::optional<Platform> planned;
  if (command_line.check) {
    console.flush();
    plan_host.emplace(platform.host());
    planned.emplace(*plan_host);
  }
  Platform& work = planned ? *planned : platform;
  Console& shown = work.console();
  // A mistyped outbound would show every node free and move nothing. Opened
  // once, here: every later step in it goes through that descriptor.
  ignore_result(work.open_workplace(outbound_directory));  // one that cannot be opened so fails its listing
  std::vector<std::string> outbound_names;
  // Only a temporary of ours tells anything here: the other names are not copied.
  if (work.list_directory(outbound_directory, &outbound_names, TEMPORARY_NAME_PREFIX) != FileResult::ok) {
    return fail(OUTBOUND_ERROR);
  }
  DeadRunTemporaries dead_runs(work, outbound_directory, outbound_names);
  std::vector<std::string>().swap(outbound_names);  // a large outbound's names are not kept for the whole run
  RunFlagFile flag_file(work, outbound_directory);
  RunState run(work, outbound_directory, std::move(flow_files), flag_file);
  run.set_destinations_may_hold_leftovers(dead_runs.dead_run_seen());
  PlanLines plan_lines(shown);
  if (command_line.check) run.set_plan(&plan_lines);
  // The nodes named so far, for --check to name one listed twice.
  std::unordered_set<std::string> named;
  const RunFlowFiles::Nodes& nodes = run.flow_files().nodes;
  // One entry and base path for every node in turn: their strings keep their room.
  NodeEntry entry;
  std::string base_path;
  std::string as_read;
  unsigned line_number = 0;
  bool bad_line = false;
  KeptConfigLines::Reader lines(configuration.lines());
  NodeAddresses::Reader addresses(nodes.addresses);
  for (ConfigLine kind; lines.next(&kind, &entry, &as_read);) {
    ++line_number;
    switch (kind) {
      case ConfigLine::blank:
        break;
      case ConfigLine::malformed:
        bad_line = true;
        shown.set_node("");
        shown.write(error_report("bad configline skipped.", "line " + std::to_string(line_number), as_read));
        break;
      case ConfigLine::node:
        addresses.next(&entry.address);  // one address was kept for each node line
        nodes.base_path(entry.address, &base_path);
        if (command_line.check && !named.insert(format_address(entry.address)).second) {
          shown.write(error_report("Node listed twice.", "line " + std::to_string(line_number), format_address(entry.address)));
        }
        NodeTurn(work, run, entry, base_path).take();
        break;
    }
    if (work.stop_signal() != 0) break;
  }
  run.pipeline().complete();
  KeptConfigLines::Reader again(configuration.lines());
  auto read_next_node = [&] {
    for (ConfigLine kind; again.next(&kind, &entry, &as_read);) {
      if (kind == ConfigLine::node) return;
    }
  };
  NodeAddresses::Reader addresses_again(nodes.addresses);
  std::optional<NodeAddress> last_node;
  for (NodeAddress address; addresses_again.next(&address);) {
    // Only after a dead run are the destinations looked at again. Else only
    // the node's directory is, once: a node in the directory of the node
    // before has nothing left to clear.
    if (dead_runs.dead_run_seen()) {
      read_next_node();
    } else if (last_node && in_one_directory(*last_node, address)) {
      continue;
    }
    last_node = address;
    nodes.base_path(address, &base_path);
    dead_runs.clear_node(base_path, entry.destination_directory, entry.destination_as_written,
                         run.cleared_directories());
  }
  bool unusable = false;
  if (command_line.check) {
    tell_unconfigured_mail(work, run.flow_files());
    // A busy node or a file still being written waits for a later run.
    for (const std::string& text : shown.report_texts()) unusable |= text != "Sourcefile in use.";
  }
  shown.flush();
  show_elapsed(platform, start_mark);
  if (platform.stop_signal() != 0) return 128 + platform.stop_signal();
  if (command_line.check) return bad_line || unusable ? 1 : 0;
  // Mail that only waits (for a busy node, for a writer) is no failure.
  return shown.failures() > 0 ? 2 : 0;
}

}  // namespace

int run_vantrope(Platform& platform, const std::vector<std::string>& arguments) {
  Console& console = platform.console();
  // As GNU tools answer them: on standard output, with status 0, alone.
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "--version")) {
    console.write(arguments[0] == "--help" ? help_text() : version_text());
    return 0;
  }
  const std::uint64_t start = platform.clock_hundredths();
  std::unique_ptr<RunLog> log;
  int status = run_once(platform, arguments, &log);
  if (log) {
    console.set_listener(nullptr);
    log->finish(status, (platform.clock_hundredths() - start) / 100);
  }
  return status;
}

}  // namespace vantrope
