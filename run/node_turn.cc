#include "run/node_turn.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <string_view>
#include <utility>

#include "common/messages.h"
#include "outbound/addressing.h"
#include "outbound/flow_transfer.h"
#include "outbound/packet_transfer.h"

namespace vantrope {
namespace {

// Writes the node's line: "is busy" or "is free".
void write_node_line(Console& console, const NodeAddress& address, bool busy) {
  // Put together on the stack and written at once: an idle node costs little else.
  constexpr std::string_view BEFORE = "\n    ";
  constexpr std::string_view IS = " is ";
  constexpr std::string_view AFTER = "...  ";
  const std::string_view state = busy ? "busy" : "free";
  std::array<char, BEFORE.size() + std::tuple_size_v<AddressText> + IS.size() + 4 + AFTER.size()> line;
  AddressText room;
  std::string_view address_text = format_address(address, &room);
  console.set_node(address_text, busy);
  char* end = line.data();
  for (std::string_view part : {BEFORE, address_text, IS, state, AFTER}) end = std::copy(part.begin(), part.end(), end);
  console.write(std::string_view(line.data(), static_cast<std::size_t>(end - line.data())));
}

// True when a file stands under the path, looked at afresh, whether or not
// it can be read.
bool stands_afresh(Platform& platform, const std::string& path, FileInfo* info) {
  return !path.empty() && platform.look_up(path, Freshness::now, info).some();
}

// The configured flag as the sysop wrote it: looked for so first, then in
// any letter case.
const std::string& configured_flag(const NodeEntry& entry) {
  return entry.busy_flag_as_written.empty() ? entry.busy_flag_file : entry.busy_flag_as_written;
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
  return !platform.look_up(*path, Freshness::listed).none();
}

constexpr const char OUTBOUND_FLAG_ENDING[] = ".bsy";

// The endings of the node's six files and of its flag, as the outbound shows them.
constexpr std::array<const char*, 7> NODE_FILE_ENDINGS = {PACKET_FLAVOURS[0], PACKET_FLAVOURS[1], PACKET_FLAVOURS[2],
                                                          FLOW_FLAVOURS[0],   FLOW_FLAVOURS[1],   FLOW_FLAVOURS[2],
                                                          OUTBOUND_FLAG_ENDING};

}  // namespace

std::string outbound_flag_path(const std::string& node_base_path) { return node_base_path + OUTBOUND_FLAG_ENDING; }

RunState::RunState(Platform& platform, std::string outbound_directory, RunFlowFiles flow_files,
                   RunFlagFile& flag_file)
    : platform_(platform),
      outbound_directory_(std::move(outbound_directory)),
      flow_files_(std::move(flow_files)),
      flag_file_(flag_file),
      pipeline_(platform) {}

DirectoryOwner RunState::outbound_owner(const std::string& directory) {
  auto known = outbound_owners_.find(directory);
  if (known != outbound_owners_.end()) return known->second;
  // Opened once, now, and judged through that descriptor: a directory put
  // in its place later gets none of the run's steps. One that cannot be
  // opened so (a link, which stands for its owner) is looked at by its path.
  ignore_result(platform_.open_workplace(directory));
  std::optional<DirectoryOwner> owner = directory_owner(platform_, directory);
  if (!owner) return {NO_ONE, NO_ONE};
  return outbound_owners_.emplace(directory, *owner).first->second;
}

void RunState::clear_destination(const std::string& directory, Owner owner) {
  if (destinations_may_hold_leftovers_) return clear_leftovers_once(directory, owner);
  // No dead run's flag file was found: only a temporary that a run could
  // not remove after a failure may stand there. The destination is cleared
  // at each turn that works in it, and not remembered for the sweep after
  // the nodes, which looks at destinations only after a dead run.
  ActingAs as(platform_, owner.user, owner.group);
  remove_dead_temporaries(platform_, directory);
}

bool RunState::flag_directory_ready(const std::string& node_base_path, DirectoryOwner* owner) const {
  if (!ready_flag_directory_ || directory_part(node_base_path) != *ready_flag_directory_) return false;
  *owner = ready_owner_;
  return true;
}

void RunState::note_flag_directory_ready(std::string directory) {
  auto known = outbound_owners_.find(directory);
  if (known == outbound_owners_.end()) return;
  ready_owner_ = known->second;
  ready_flag_directory_ = std::move(directory);
}

void RunState::clear_leftovers_once(const std::string& directory, Owner owner, bool claims) {
  if (!cleared_directories_.insert(directory).second) return;
  ActingAs as(platform_, owner.user, owner.group);
  if (claims) return remove_dead_leftovers(platform_, directory, owner);
  remove_dead_temporaries(platform_, directory);
}

NodeTurn::PinnedDestination::~PinnedDestination() {
  if (pinned_) platform_.unpin_directory();
}

FileResult NodeTurn::PinnedDestination::pin(const std::string& system_directory, const std::string& host_directory,
                                            const FileInfo& info) {
  FileResult result = platform_.pin_directory(system_directory, host_directory, info);
  pinned_ = result == FileResult::ok;
  return result;
}

NodeTurn::NodeTurn(Platform& platform, RunState& run, const NodeEntry& entry, const std::string& node_base_path)
    : platform_(platform), run_(run), entry_(entry), base_path_(node_base_path), pinned_(platform) {}

void NodeTurn::take() {
  Console& console = platform_.console();
  // A node's flag is its own: one that a waiting node of the same files
  // still holds goes down first.
  if (run_.pipeline().holds_node(base_path_)) run_.pipeline().complete();
  if (configured_flag_stands()) return write_node_line(console, entry_.address, true);
  if (!plan()) return write_node_line(console, entry_.address, false);
  if (!judge_outbound_flag() || !prepare_destination()) return;
  deliver();
  run_.keep_destination(std::move(destination_));
}

bool NodeTurn::configured_flag_stands() {
  if (!configured_flag_stands_now()) return false;
  // It may be a waiting node's own flag, which would be down by now had
  // that node been completed at its turn.
  if (run_.pipeline().empty()) return true;
  run_.pipeline().complete();
  return configured_flag_stands_now();
}

bool NodeTurn::configured_flag_stands_now() {
  FileInfo configured;
  if (entry_.busy_flag_file.empty() || !stands_afresh(platform_, configured_flag(entry_), &configured)) return false;
  FileInfo own;
  std::string configured_host_path;
  std::string own_host_path;
  // Known by what it is, in whatever letter case either is written.
  const std::string flag_path = outbound_flag_path(base_path_);
  return !platform_.look_up(flag_path, Freshness::now, &own).some() ||
         platform_.host_path(configured_flag(entry_), &configured_host_path) != FileResult::ok ||
         platform_.host_path(flag_path, &own_host_path) != FileResult::ok ||
         platform_.file_identity(own_host_path, own) != platform_.file_identity(configured_host_path, configured);
}

bool NodeTurn::plan() {
  if (!run_.flag_directory_ready(base_path_, &outbound_owner_)) {
    std::string flag_directory = directory_of(base_path_);
    // A point's flag is raised in its node's point directory: watched before
    // its first look, it needs no second listing to be seen afresh.
    if (entry_.address.point != 0) run_.hold_point_directory(flag_directory);
    outbound_owner_ = run_.outbound_owner(flag_directory);
    run_.clear_leftovers_once(flag_directory, outbound_owner_.owner, true);
    run_.note_flag_directory_ready(std::move(flag_directory));
  }
  // A flag that stands is judged by raising ours: a killed run's is taken
  // over. Whether one stands is told by the outbound as listed: a flag of a
  // node with nothing waiting that comes or goes since changes nothing the
  // turn would do, and the judgement itself looks at the flag as it is now.
  return platform_.may_be_listed(base_path_, NODE_FILE_ENDINGS);
}

bool NodeTurn::judge_outbound_flag() {
  Console& console = platform_.console();
  // The run's flag file lies in the outbound: a killed run's goes first,
  // also where only points have mail.
  run_.clear_leftovers_once(run_.outbound_directory(), run_.outbound_owner(run_.outbound_directory()).owner, true);
  flag_ = std::make_unique<NodeBusyFlag>(platform_, base_path_, outbound_owner_.owner, &run_.flag_file());
  platform_.forget_refusal();
  FlagState flag = flag_->raise();
  const std::string reason = platform_.refusal();
  if (flag == FlagState::busy) {
    write_node_line(console, entry_.address, true);
    return false;
  }
  write_node_line(console, entry_.address, false);
  if (flag == FlagState::failed) {
    // Without the flag its sources could not be removed after delivery
    // either, and each run would deliver them again.
    console.write(tried_report("Can't create busyflag.", flag_->path(), reason));
    return false;
  }
  return flag != FlagState::no_directory;  // nothing can wait there
}

bool NodeTurn::prepare_destination() {
  // The destination is found at the node's turn, by the spelling the sysop
  // wrote first, and the directory found is the one the turn works in.
  const std::string& written =
      entry_.destination_as_written.empty() ? entry_.destination_directory : entry_.destination_as_written;
  // Where it really lies (no link on the way, no "." or ".."), so that a
  // directory named two ways is one directory to the run.
  Platform::SafeDirectory destination;
  // The owner of the node's outbound directory holds its mail already: a
  // step of theirs gives no one more.
  FileResult safe = platform_.safe_directory(written, &destination, outbound_owner_.owner.user);
  if (!destination.host_path.empty()) {
    // The directory judged is the one worked in: opened now, it must still
    // be that directory, or someone put another in its place meanwhile.
    FileResult pinned = pinned_.pin(entry_.destination_directory, destination.host_path, destination.info);
    if (pinned == FileResult::other_error) {
      platform_.console().write(tried_report("Destination path not safe.", entry_.destination_directory));
      return false;
    }
    if (pinned == FileResult::not_found && safe == FileResult::ok) safe = FileResult::not_found;
  }
  destination_ = platform_.hold(entry_.destination_directory);
  Owner owner = NO_ONE;
  if (platform_.root_run()) {
    // Its path must be safe at the node's turn; a directory missing now
    // gets no one's rights, whatever is made there later in the run.
    if (safe == FileResult::ok) {
      owner = owner_of(destination.info);
    } else if (safe != FileResult::not_found) {
      platform_.console().write(tried_report("Destination path not safe.", destination.unsafe_step.empty()
                                                                              ? entry_.destination_directory
                                                                              : destination.unsafe_step));
      return false;
    }
    destination_owner_ = owner;
  }
  run_.clear_destination(entry_.destination_directory, owner);
  return true;
}

void NodeTurn::start_delivery(std::unique_ptr<NodeDelivery>* delivery,
                              std::array<bool, FLOW_FLAVOURS.size()>* flow_waiting) {
  *delivery = std::make_unique<NodeDelivery>(platform_, entry_.destination_directory, &run_.flow_files());
  (*delivery)->set_outbound_owner(outbound_owner_);
  if (destination_owner_) (*delivery)->set_destination_owner(*destination_owner_);
  (*delivery)->set_keep_going([this] { return keep_going(); });
  (*delivery)->set_plan(run_.plan());
  std::string path;
  // Looked at with the rights that they are read with, as at every other step.
  ActingAs as(platform_, outbound_owner_.owner.user, outbound_owner_.owner.group);
  for (std::size_t i = 0; i < FLOW_FLAVOURS.size(); ++i) {
    // A line that names one of the node's own flow files names a file in use.
    FileInfo info;
    std::string host_path;
    (*flow_waiting)[i] = may_wait(platform_, base_path_, FLOW_FLAVOURS[i], &path);
    if ((*flow_waiting)[i] && platform_.info(path, &info, &host_path) == FileResult::ok) {
      (*delivery)->note_flow_file(file_key(platform_, host_path, info));
    }
  }
}

void NodeTurn::deliver() {
  // The delivery deletes each packet and flow file, and empties or deletes
  // each listed file, once what was taken from it stands on disk.
  std::unique_ptr<NodeDelivery> delivery;
  // The listing changes only by the node's own steps meanwhile, and moving
  // packets changes none of its flow files: they are looked up once.
  std::array<bool, FLOW_FLAVOURS.size()> flow_waiting{};
  start_delivery(&delivery, &flow_waiting);
  // The nodes that wait are completed first where this turn could meet
  // what they hold: a flow file may list any file, theirs too, and a
  // destination shared takes the names of their packets.
  bool flow_files = false;
  for (bool waiting : flow_waiting) flow_files |= waiting;
  if (flow_files || run_.pipeline().holds_destination(entry_.destination_directory)) run_.pipeline().complete();
  // The node's files by flavour, each named in one buffer; a flavour that
  // the run's listing of the outbound does not show costs no more.
  std::string path;
  for (const char* flavour : PACKET_FLAVOURS) {
    // What became of a packet is the delivery's to finish; one that the
    // listing does not show is passed over by the transfer itself.
    name_flavour(base_path_, flavour, &path);
    static_cast<void>(transfer_packet(platform_, path, "pkt", *delivery));
    if (!keep_going()) return;
  }
  for (std::size_t i = 0; i < FLOW_FLAVOURS.size(); ++i) {
    if (!flow_waiting[i]) continue;
    name_flavour(base_path_, FLOW_FLAVOURS[i], &path);
    // A flow file that lists more than one delivery may hold is worked
    // through in batches: each is completed, and the flow file cut down to
    // what is left, before the next is read from it. The flag stays raised.
    for (std::uint64_t start = 0;;) {
      static_cast<void>(transfer_flow_file(platform_, run_.flow_files().tosser_directory, path, *delivery, start));
      if (!keep_going()) return;
      if (!delivery->unfinished()) break;
      delivery->complete();
      // A flow file that could not be cut down keeps its rest for the next run.
      if (!delivery->resume_at()) return;
      start = *delivery->resume_at();
      start_delivery(&delivery, &flow_waiting);
    }
  }
  if (!run_.pipeline().take(&delivery, &flag_, &destination_, base_path_)) delivery->complete();
}

bool NodeTurn::keep_going() {
  if (flag_) flag_->refresh();
  run_.pipeline().refresh_flags();
  return platform_.stop_signal() == 0;
}

}  // namespace vantrope
