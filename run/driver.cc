#include "run/driver.h"

#include <array>
#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/messages.h"
#include "common/node.h"
#include "outbound/addressing.h"
#include "outbound/busy_flag.h"
#include "outbound/delivery.h"
#include "outbound/flow_transfer.h"
#include "outbound/packet_transfer.h"
#include "platform/line_reader.h"
#include "run/banner.h"
#include "run/check.h"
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

std::string node_line(const NodeAddress& address, const char* state) {
  return "\n    " + format_address(address) + " is " + state + "...  ";
}

// What the run keeps from one node to the next.
struct RunState {
  std::int32_t home_zone;
  std::string outbound_directory;
  RunFlowFiles flow_files;
  // Directories already cleared of a killed run's temporary files.
  std::unordered_set<std::string> cleared_directories;
  // The point directories met so far.
  std::unordered_set<std::string> point_directories;
  // The owners of the outbound's directories, looked at once a run.
  std::unordered_map<std::string, Owner> outbound_owners;
  // The file that the nodes' flags are second names of.
  RunFlagFile* flag_file = nullptr;
};

// The node's destination pinned for its turn, and let go of at its end.
class PinnedDestination {
 public:
  explicit PinnedDestination(Platform& platform) : platform_(platform) {}
  ~PinnedDestination() {
    if (pinned_) platform_.unpin_directory();
  }
  PinnedDestination(const PinnedDestination&) = delete;
  PinnedDestination& operator=(const PinnedDestination&) = delete;
  void pin(const std::string& system_directory, const std::string& host_directory) {
    platform_.pin_directory(system_directory, host_directory);
    pinned_ = true;
  }

 private:
  Platform& platform_;
  bool pinned_ = false;
};

void clear_leftovers_once(Platform& platform, RunState& run, const std::string& directory, Owner owner) {
  if (!run.cleared_directories.insert(directory).second) return;
  ActingAs as(platform, owner.user, owner.group);
  remove_dead_temporaries(platform, directory);
}

// The owner of the directory, looked at once a run where it was found.
Owner outbound_owner_once(Platform& platform, RunState& run, const std::string& directory) {
  auto known = run.outbound_owners.find(directory);
  if (known != run.outbound_owners.end()) return known->second;
  std::optional<Owner> owner = directory_owner(platform, directory);
  // A directory missing now may be made later in the run, by anyone: it is
  // looked at again at its next use.
  if (!owner) return NO_ONE;
  return run.outbound_owners.emplace(directory, *owner).first->second;
}

// True when the configured flag stands: it exists, whether or not it can be
// read, and it is not the node's own outbound flag (whose rules are the
// outbound flag's).
bool configured_flag_stands(Platform& platform, const NodeEntry& entry, const std::string& outbound_flag) {
  FileInfo configured;
  // Looked for as the sysop wrote it first, then in any letter case.
  const std::string& configured_path =
      entry.busy_flag_as_written.empty() ? entry.busy_flag_file : entry.busy_flag_as_written;
  if (entry.busy_flag_file.empty() || platform.link_info_afresh(configured_path, &configured) != FileResult::ok) {
    return false;
  }
  FileInfo own;
  std::string configured_host_path;
  std::string own_host_path;
  // Known by what it is, in whatever letter case either is written.
  return platform.link_info_afresh(outbound_flag, &own) != FileResult::ok ||
         platform.host_path(configured_path, &configured_host_path) != FileResult::ok ||
         platform.host_path(outbound_flag, &own_host_path) != FileResult::ok ||
         platform.file_identity(own_host_path, own) != platform.file_identity(configured_host_path, configured);
}

// Names the node's file of a flavour in *path, a buffer used again.
void name_flavour(const std::string& base_path, const char* flavour, std::string* path) {
  path->assign(base_path);
  path->append(flavour);
}

// False when the run's listing of the outbound surely holds no file of the
// node of that flavour. *path names the file.
bool may_wait(Platform& platform, const std::string& base_path, const char* flavour, std::string* path) {
  name_flavour(base_path, flavour, path);
  return !platform.surely_absent(*path);
}

// True when the run's listing of the outbound shows none of the node's six files.
bool nothing_waiting(Platform& platform, const std::string& base_path) {
  std::string path;
  for (const auto* flavours : {&PACKET_FLAVOURS, &FLOW_FLAVOURS}) {
    for (const char* flavour : *flavours) {
      if (may_wait(platform, base_path, flavour, &path)) return false;
    }
  }
  return true;
}

// `last_for_destination`: no later node of the configuration names its destination.
void handle_node(Platform& platform, const NodeEntry& entry, const std::string& base_path, bool last_for_destination,
                 RunState& run) {
  Console& console = platform.console();
  if (configured_flag_stands(platform, entry, base_path + ".bsy")) {
    console.write(node_line(entry.address, "busy"));
    return;
  }
  std::string flag_directory = directory_of(base_path);
  // A point's flag is raised in its node's point directory: watched before
  // its first look, it needs no second listing to be seen afresh.
  if (entry.address.point != 0 && run.point_directories.insert(flag_directory).second) {
    platform.watch_from_now(flag_directory);
  }
  Owner outbound_owner = outbound_owner_once(platform, run, flag_directory);
  clear_leftovers_once(platform, run, flag_directory, outbound_owner);
  FileInfo standing;
  if (nothing_waiting(platform, base_path) && platform.link_info(base_path + ".bsy", &standing) == FileResult::not_found) {
    // Nothing to move and no flag: the node is free and only looked at. (A
    // flag that stands is judged below: a killed run's is taken over.)
    console.write(node_line(entry.address, "free"));
    return;
  }
  // The run's flag file lies in the outbound: a killed run's goes first,
  // also where only points have mail.
  clear_leftovers_once(platform, run, run.outbound_directory,
                       outbound_owner_once(platform, run, run.outbound_directory));
  NodeBusyFlag outbound_flag(platform, base_path, outbound_owner, run.flag_file);
  FlagState flag = outbound_flag.raise();
  if (flag == FlagState::busy) {
    console.write(node_line(entry.address, "busy"));
    return;
  }
  console.write(node_line(entry.address, "free"));
  if (flag == FlagState::failed) {
    // Without the flag its sources could not be removed after delivery
    // either, and each run would deliver them again.
    console.write(tried_report("Can't create busyflag.", outbound_flag.path()));
    return;
  }
  if (flag == FlagState::no_directory) return;  // nothing can wait there
  // The destination is found at the node's turn, by the spelling the sysop
  // wrote first, and the directory found is the one the turn works in.
  PinnedDestination pinned(platform);
  Owner destination_owner = NO_ONE;
  const std::string& written =
      entry.destination_as_written.empty() ? entry.destination_directory : entry.destination_as_written;
  // Where it really lies (no link on the way, no "." or ".."), so that a
  // directory named two ways is one directory to the run.
  Platform::SafeDirectory destination;
  FileResult safe = platform.safe_directory(written, &destination);
  if (!destination.host_path.empty()) pinned.pin(entry.destination_directory, destination.host_path);
  if (platform.root_run()) {
    // Its path must be safe at the node's turn; a directory missing now
    // gets no one's rights, whatever is made there later in the run.
    if (safe == FileResult::ok) {
      destination_owner = owner_of(destination.info);
    } else if (safe != FileResult::not_found) {
      console.write(tried_report("Destination path not safe.", destination.unsafe_step.empty()
                                                                     ? entry.destination_directory
                                                                     : destination.unsafe_step));
      return;
    }
  }
  clear_leftovers_once(platform, run, entry.destination_directory, destination_owner);
  platform.set_heartbeat([&outbound_flag] { outbound_flag.refresh(); });
  move_node(platform, base_path, entry.destination_directory, run.flow_files.tosser_directory, outbound_owner,
            &run.flow_files, platform.root_run() ? std::optional<Owner>(destination_owner) : std::nullopt);
  platform.set_heartbeat(nullptr);
  // What the run keeps of a destination that no later node names goes to
  // the next node's.
  if (last_for_destination) platform.done_with_directory(entry.destination_directory);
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

void move_node(Platform& platform, const std::string& node_base_path, const std::string& destination_directory,
               const std::string& tosser_directory, Owner outbound_owner, const RunFlowFiles* run_flow_files,
               std::optional<Owner> destination_owner) {
  // The delivery deletes each packet and flow file, and empties or deletes
  // each listed file, once what was taken from it stands on disk.
  NodeDelivery delivery(platform, destination_directory, run_flow_files);
  delivery.set_outbound_owner(outbound_owner);
  if (destination_owner) delivery.set_destination_owner(*destination_owner);
  // The node's files by flavour, each named in one buffer; a flavour that
  // the run's listing of the outbound does not show costs no more.
  std::string path;
  // The listing changes only by the node's own steps meanwhile, and moving
  // packets changes none of its flow files: they are looked up once.
  std::array<bool, FLOW_FLAVOURS.size()> flow_waiting{};
  {
    // Looked at with the rights that they are read with, as at every other step.
    ActingAs as(platform, outbound_owner.user, outbound_owner.group);
    for (std::size_t i = 0; i < FLOW_FLAVOURS.size(); ++i) {
      // A line that names one of the node's own flow files names a file in use.
      FileInfo info;
      std::string host_path;
      flow_waiting[i] = may_wait(platform, node_base_path, FLOW_FLAVOURS[i], &path);
      if (flow_waiting[i] && platform.info(path, &info, &host_path) == FileResult::ok) {
        delivery.note_flow_file(file_key(platform, host_path, info));
      }
    }
  }
  for (const char* flavour : PACKET_FLAVOURS) {
    // What became of a packet is the delivery's to finish; one that the
    // listing does not show is passed over by the transfer itself.
    name_flavour(node_base_path, flavour, &path);
    static_cast<void>(transfer_packet(platform, path, "pkt", delivery));
    if (!platform.keep_going()) return;
  }
  for (std::size_t i = 0; i < FLOW_FLAVOURS.size(); ++i) {
    if (!flow_waiting[i]) continue;
    name_flavour(node_base_path, FLOW_FLAVOURS[i], &path);
    static_cast<void>(transfer_flow_file(platform, tosser_directory, path, delivery));
    if (!platform.keep_going()) return;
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
  auto fail = [&](std::string_view message) {
    console.write_fatal(message);
    show_elapsed(platform, start_mark);
    return 1;
  };
  CommandLine command_line;
  if (!read_command_line(arguments, &command_line)) return fail(usage_report());
  const std::vector<std::string>& positional = command_line.arguments;
  RunState run{read_decimal(positional[0]), positional[1], {positional[2], {}, {}}, {}, {}, {}};

  std::unique_ptr<HostFile> config;
  if (platform.open_for_reading(command_line.config_file, &config) != FileResult::ok) return fail(CONFIG_ERROR);
  // The whole file is read first: a "#" file is emptied only once no flow
  // file of any node still lists it, so the run knows every node's flow files.
  struct Line {
    ConfigLine kind;
    NodeEntry entry;
    std::string as_read;  // for the report of a malformed line
    bool last_for_destination = false;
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
  if (platform.list_directory(run.outbound_directory, &outbound_names) != FileResult::ok) return fail(OUTBOUND_ERROR);
  for (const Line& line : lines) {
    if (line.kind != ConfigLine::node) continue;
    run.flow_files.node_base_paths.push_back(node_base_path(run.home_zone, run.outbound_directory, line.entry.address));
  }
  {
    std::unordered_set<std::string_view> named_later;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      if (line->kind != ConfigLine::node) continue;
      line->last_for_destination = named_later.insert(line->entry.destination_directory).second;
    }
  }

  DeadRunTemporaries dead_runs(platform, run.outbound_directory, outbound_names);
  RunFlagFile flag_file(platform, run.outbound_directory);
  run.flag_file = &flag_file;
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
          check_node(platform, line.entry, run.flow_files.node_base_paths[node_number++],
                     run.flow_files.tosser_directory);
        } else {
          handle_node(platform, line.entry, run.flow_files.node_base_paths[node_number++], line.last_for_destination,
                      run);
        }
        break;
    }
    if (platform.stop_signal() != 0) break;
  }
  for (std::size_t node = 0; const Line& line : lines) {
    if (line.kind != ConfigLine::node || command_line.check) continue;
    dead_runs.clear_node(run.flow_files.node_base_paths[node++], line.entry.destination_directory,
                         line.entry.destination_as_written, &run.cleared_directories);
  }
  show_elapsed(platform, start_mark);
  if (platform.stop_signal() != 0) return 128 + platform.stop_signal();
  return command_line.check && bad_line ? 1 : 0;
}

}  // namespace vantrope
