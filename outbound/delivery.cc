#include "outbound/delivery.h"

#include <algorithm>
#include <set>
#include <vector>

#include "common/messages.h"
#include "outbound/busy_flag.h"
#include "outbound/copy.h"
#include "platform/system_paths.h"

namespace vantrope {
namespace {

constexpr const char WRITE_FAILED[] = "Can't write destinationfile.";
constexpr const char EXISTS[] = "Destinationfile exists.";
// A delivered file never carries set-user-ID, set-group-ID or sticky bits.
constexpr std::uint32_t PERMISSION_BITS = 0777;
// Below this many files held, a delivery does not ask how many more the run
// may open: a node with few files costs no look.
constexpr std::size_t FILES_HELD_UNASKED = 16;
// What one more entry may hold open: its source, its copy, and the source
// opened for emptying.
constexpr std::size_t FILES_PER_ENTRY = 3;
// Left over for what the run opens besides: the flow files, a file compared
// with a copy, a flow file written anew, the listings and flags.
constexpr std::size_t FILES_IN_RESERVE = 16;

bool equal_ignoring_case(const std::string& a, const std::string& b) { return FoldedEqual{}(a, b); }

}  // namespace

Owner owner_of(const FileInfo& info) { return {info.owner, info.group}; }

Owner writers_of(const FileInfo& info, Owner alone) {
  if (info.mode & 0002) return NO_ONE;
  if (info.mode & 0020) return {NOBODY, info.group};
  return alone;
}

std::optional<DirectoryOwner> directory_owner(Platform& platform, const std::string& directory) {
  if (!platform.root_run()) return DirectoryOwner{};
  FileInfo info;
  if (!platform.look_up(directory, Freshness::listed, &info).some()) return std::nullopt;
  if (info.type != FileType::symbolic_link) return DirectoryOwner{owner_of(info), writers_of(info, owner_of(info))};
  const Owner link_owner = owner_of(info);
  if (platform.info(directory, &info) != FileResult::ok) {
    if (link_owner.user == 0) return std::nullopt;
    return DirectoryOwner{link_owner, NO_ONE};
  }
  const Owner owner = link_owner.user != 0 ? link_owner : owner_of(info);
  return DirectoryOwner{owner, writers_of(info, owner)};
}

namespace {

// The rights that two sets of writers share: a group's members alone
// rather than any one user's, and no one's where two groups or all users
// may write.
Owner shared_rights(Owner a, Owner b) {
  auto no_one = [](Owner rights) { return rights.user == NOBODY && rights.group == NO_ONE.group; };
  if (no_one(a) || no_one(b)) return NO_ONE;
  if (a.user == NOBODY && b.user == NOBODY) return a.group == b.group ? a : NO_ONE;
  return b.user == NOBODY ? b : a;
}

}  // namespace

Owner flow_line_owner(const FileInfo& flow_file, const DirectoryOwner& directory) {
  Owner owner = owner_of(flow_file);
  if (flow_file.links > 1) {
    owner = directory.owner.user == 0 ? NO_ONE : directory.owner;
  } else if (flow_file.owner == 0 && directory.owner.user != 0) {
    owner = directory.owner;
  }
  return shared_rights(shared_rights(owner, writers_of(flow_file, owner)), directory.writers);
}

FileResult hold_source(Platform& platform, const std::string& path, Owner owner,
                       std::optional<std::uint32_t> linked_owner, HeldSource* source) {
  ActingAs as(platform, owner.user, owner.group);
  source->path = path;
  source->owner = owner;
  // What it is, as opened: the locks change nothing of it.
  FileResult result = platform.open_for_reading(path, &source->file, &source->host_path, &source->info);
  if (result == FileResult::ok && linked_owner && platform.root_run() && source->info.links > 1 &&
      source->info.owner != *linked_owner) {
    result = FileResult::other_error;
  }
  if (result == FileResult::ok) result = source->file->lock_shared();
  if (result != FileResult::ok) source->file.reset();
  return result;
}

const char* failure_text(CopyFailure failure) {
  if (failure == CopyFailure::no_descriptors) return "Too many open files.";
  return failure == CopyFailure::create_failed ? "Can't creat destinationfile." : WRITE_FAILED;
}

NodeDelivery::NodeDelivery(Platform& platform, std::string destination_directory,
                           const RunFlowFiles* run_flow_files)
    : platform_(platform), destination_directory_(std::move(destination_directory)), run_flow_files_(run_flow_files) {}

Owner NodeDelivery::destination_owner() {
  if (!destination_owner_) {
    // Only a run as root takes anyone's rights.
    if (!platform_.root_run()) return Owner{};
    FileInfo directory;
    destination_owner_ = platform_.info(destination_directory_, &directory) == FileResult::ok ? owner_of(directory) : Owner{};
  }
  return *destination_owner_;
}

NodeDelivery::~NodeDelivery() {
  if (completed_ || items_.empty()) return;
  ActingAs as(platform_, destination_owner().user, destination_owner().group);
  for (Item& item : items_) item.copy.reset();
}

bool NodeDelivery::promised(const std::string& candidate) const {
  for (const Item& item : items_) {
    if (item.packet && !item.failed() && equal_ignoring_case(item.packet->candidate(), candidate)) return true;
  }
  return false;
}

CopyFailure NodeDelivery::write_copy(HeldSource& source, std::optional<TemporaryFile>* copy) {
  ActingAs as(platform_, destination_owner().user, destination_owner().group);
  copy->emplace(platform_);
  platform_.forget_refusal();
  if (FileResult created = (*copy)->create(destination_directory_, 0600); created != FileResult::ok) {
    copy_refusal_ = platform_.refusal();
    copy->reset();
    return created == FileResult::no_descriptors ? CopyFailure::no_descriptors : CopyFailure::create_failed;
  }
  bool whole = copy_with_progress(*source.file, (*copy)->file(), platform_.console(), keep_going_);
  FileResult moded = (*copy)->file().set_mode(source.info.mode & PERMISSION_BITS);
  whole = whole && (moded == FileResult::ok || moded == FileResult::unsupported);
  // The node's copies are synced together later: the first sync then puts
  // the journal of all of them on disk at once.
  if (whole) (*copy)->file().start_writeback();
  if (!whole) {
    // Taken before the half-written copy goes, which may be refused too.
    copy_refusal_ = platform_.refusal();
    copy->reset();
    return platform_.stop_signal() != 0 ? CopyFailure::stopped : CopyFailure::write_failed;
  }
  return CopyFailure::none;
}

Ticket NodeDelivery::add(Item item) {
  count_open(item);
  items_.push_back(std::move(item));
  return Ticket{items_.size() - 1};
}

void NodeDelivery::count_open(const Item& item) {
  open_files_ += (item.copy ? 1 : 0) + (item.source.file ? 1 : 0) + (item.for_emptying ? 1 : 0);
}

bool NodeDelivery::full() {
  if (items_.empty()) return false;
  if (items_.size() >= ITEMS_PER_BATCH) return true;
  if (open_files_ < FILES_HELD_UNASKED) return false;
  if (!open_file_budget_) {
    std::optional<std::size_t> left = platform_.files_left_to_open();
    open_file_budget_ = !left ? SIZE_MAX : open_files_ + (*left > FILES_IN_RESERVE ? *left - FILES_IN_RESERVE : 0);
  }
  return open_files_ + FILES_PER_ENTRY > *open_file_budget_;
}

Ticket NodeDelivery::add_packet_copy(TemporaryFile copy, PacketName name, HeldSource source) {
  Item item;
  item.copy.emplace(std::move(copy));
  item.packet = std::make_unique<PacketName>(std::move(name));
  taken_.insert(file_key(platform_, source.host_path, source.info));
  item.source = std::move(source);
  item.action = SourceAction::remove;
  return add(std::move(item));
}

Ticket NodeDelivery::add_listed(std::optional<TemporaryFile> copy, std::string final_name, HeldSource source,
                                SourceAction action, std::unique_ptr<HostFile> for_emptying, const FileIdentity& key,
                                std::string emptying_refusal) {
  Item item;
  item.copy = std::move(copy);
  item.final_name = std::move(final_name);
  if (action == SourceAction::remove) taken_.insert(key);
  item.source = std::move(source);
  item.action = action;
  item.for_emptying = std::move(for_emptying);
  item.emptying_refusal = std::move(emptying_refusal);
  return add(std::move(item));
}

Ticket NodeDelivery::add_moved(std::string final_name, HeldSource source, SourceAction action,
                               const FileIdentity& key, Moved moved) {
  if (action == SourceAction::remove) taken_.insert(key);
  Item item;
  item.final_name = std::move(final_name);
  if (moved == Moved::linked) {
    item.action = action;
    item.state = State::named;
  } else {
    // Only what it was, for the journal: the file itself is not held.
    source.file.reset();
  }
  item.source = std::move(source);
  return add(std::move(item));
}

void NodeDelivery::hold(HeldSource source) {
  ++open_files_;
  held_.push_back(std::move(source));
}

void NodeDelivery::add_flow_file(HeldSource flow_file, std::vector<FlowLine> lines, std::uint64_t size_read,
                                 bool unfinished) {
  ++open_files_;
  unfinished_ |= unfinished;
  flow_files_.push_back({std::move(flow_file), std::move(lines), size_read, false, unfinished});
}

bool NodeDelivery::delivered(Ticket ticket) const {
  auto index = static_cast<std::size_t>(ticket);
  return index < items_.size() && items_[index].delivered();
}

const std::string& NodeDelivery::final_name(const Item& item) const {
  return item.packet ? item.packet->candidate() : item.final_name;
}

void NodeDelivery::fail(Item& item, const char* text, const std::string& path, std::string reason) {
  {
    ActingAs as(platform_, destination_owner().user, destination_owner().group);
    item.copy.reset();
  }
  item.state = State::failed;
  platform_.console().write(tried_report(text, path, std::move(reason)));
}

void NodeDelivery::complete() {
  completed_ = true;
  if (items_.empty() && flow_files_.empty()) return;
  sync_copies();
  name_copies();
  sync_destination();
  finish();
  sync_removals();
}

void NodeDelivery::finish() {
  act_on_sources();
  keep_lines_of_unsure_emptyings();
  finish_flow_files();
  empty_listed_files();
  held_.clear();
  flow_files_.clear();
}

bool NodeDelivery::may_wait_for_syncs() const {
  if (!flow_files_.empty() || unfinished_) return false;
  for (const Item& item : items_) {
    if (item.copy && item.state == State::handed_over) return true;
    // Linked into place: its name is put on disk with the copies'.
    if (!item.copy && item.state == State::named) return true;
  }
  return false;
}

std::uint64_t NodeDelivery::bytes_copied() const {
  std::uint64_t bytes = 0;
  for (const Item& item : items_) bytes += item.copy ? item.source.info.size : 0;
  return bytes;
}

void NodeDelivery::sync_copies() {
  completed_ = true;
  // Each copy's data is on disk before it is named: only the run's own files
  // are synced, never another program's data on the same disk.
  for (Item& item : items_) {
    if (!item.copy || item.failed()) continue;
    platform_.forget_refusal();
    if (item.copy->sync() != FileResult::ok) fail(item, WRITE_FAILED, final_name(item), platform_.refusal());
  }
}

void NodeDelivery::name_copies() {
  ActingAs as(platform_, destination_owner().user, destination_owner().group);
  for (Item& item : items_) {
    if (item.copy && !item.failed()) claim(item);
  }
}

void NodeDelivery::claim(Item& item) {
  if (item.packet) {
    // A packet never replaces anything: a name taken since the search counts
    // as taken, exactly as in the search.
    auto promised_to_others = [&](const std::string& candidate) {
      for (const Item& other : items_) {
        if (&other != &item && other.packet && !other.failed() && other.copy &&
            equal_ignoring_case(other.packet->candidate(), candidate)) {
          return true;
        }
      }
      return false;
    };
    platform_.forget_refusal();
    FileResult claimed = item.packet->claim(
        promised_to_others, [&](const std::string& candidate) { return item.copy->commit(candidate, Existing::stays); });
    if (claimed == FileResult::exists) return fail(item, "No free packet name.", item.packet->first());
    if (claimed != FileResult::ok) return fail(item, WRITE_FAILED, item.packet->candidate(), platform_.refusal());
    item.state = State::named;
    if (plan_) plan_->packet(item.source.path, item.packet->candidate());
    return;
  }
  // A file waiting under the name is replaced only by a line without a
  // prefix; a "#" or "^" file is delivered over nothing but its own bytes.
  Existing existing = item.action == SourceAction::none ? Existing::replaced : Existing::stays;
  platform_.forget_refusal();
  FileResult placed = item.copy->commit(item.final_name, existing);
  if (placed == FileResult::exists && already_there(item)) {
    item.copy.reset();
    return;
  }
  if (placed == FileResult::exists) return fail(item, EXISTS, item.final_name);
  if (placed == FileResult::is_directory) {
    return fail(item, "Can't creat destinationfile.", item.final_name, platform_.refusal());
  }
  if (placed != FileResult::ok) return fail(item, WRITE_FAILED, item.final_name, platform_.refusal());
  item.state = State::named;
}

bool NodeDelivery::already_there(Item& item) {
  std::string host_path;
  std::unique_ptr<HostFile> waiting;
  std::unique_ptr<HostFile> copy;
  return platform_.host_path(item.final_name, &host_path) == FileResult::ok &&
         platform_.open(HostPath(host_path), OpenMode::read_no_follow, &waiting) == FileResult::ok &&
         platform_.open_for_reading(item.copy->path(), &copy) == FileResult::ok && same_bytes(*copy, *waiting);
}

void NodeDelivery::sync_destination() {
  bool named = false;
  for (const Item& item : items_) named |= item.state == State::named;
  ActingAs as(platform_, destination_owner().user, destination_owner().group);
  // A file renamed out of the outbound needs no sync here: should the rename
  // not survive a power cut, the file is back where the next run finds it,
  // and the platform syncs this directory before any sync of the outbound
  // could keep only the file's removal.
  platform_.forget_refusal();
  if (named && platform_.sync_directory(destination_directory_) != FileResult::ok) {
    // The names may not survive a crash: the sources stay, so a crash can
    // cost a duplicate, never the mail.
    const std::string reason = platform_.refusal();
    for (Item& item : items_) {
      if (!item.failed() && item.source.file) {
        item.state = State::failed;
        platform_.console().write(tried_report(WRITE_FAILED, final_name(item), reason));
      }
    }
  }
  for (Item& item : items_) {
    if (!item.failed()) item.state = State::delivered;
  }
  for (const Item& item : items_) {
    if (!platform_.console().tells_deliveries()) break;
    std::string destination;
    if (item.delivered() && platform_.host_path(final_name(item), &destination) == FileResult::ok) {
      platform_.console().delivered(item.source.host_path, destination, item.source.info.size);
    }
  }
}

void NodeDelivery::act_on_sources() {
  for (Item& item : items_) {
    if (!item.delivered() || item.action != SourceAction::remove || !item.source.file) continue;
    ActingAs as(platform_, item.source.owner.user, item.source.owner.group);
    platform_.forget_refusal();
    FileResult removed = platform_.remove_if_same(item.source.host_path, item.source.info);
    if (removed == FileResult::ok) continue;
    // Its line stays, so that the next run tries again and finds the copy
    // already there.
    item.keep_line();
    platform_.console().write(tried_report("Can't delete sourcefile.", item.source.path, platform_.refusal()));
  }
  for (Item& item : items_) {
    if (item.delivered() && item.action == SourceAction::empty && !item.for_emptying) {
      item.keep_line();
      platform_.console().write(tried_report("Can't empty sourcefile.", item.source.path, item.emptying_refusal));
    }
  }
}

bool NodeDelivery::may_free_before_writing(std::uint64_t device, const std::string& host_path) {
  // Asked of the file's directory: a volume's facts are looked up by a
  // directory of the run's, never by a file's name.
  return !platform_.renames_reach_disk_whole(device, parent_directory(host_path));
}

bool NodeDelivery::line_stays(const FlowLine& line) const {
  switch (line.fate) {
    case FlowLine::Fate::keep:
      return true;
    case FlowLine::Fate::drop:
      return false;
    case FlowLine::Fate::follows_ticket:
      return !line.ticket || !delivered(*line.ticket) ||
             items_[static_cast<std::size_t>(*line.ticket)].state == State::delivered_line_kept;
  }
  return true;
}

void NodeDelivery::finish_flow_files() {
  bool to_empty = false;
  for (const Item& item : items_) to_empty |= item.for_emptying != nullptr;
  for (FlowFile& flow_file : flow_files_) {
    ActingAs as(platform_, outbound_owner_.owner.user, outbound_owner_.owner.group);
    flow_file.finished = finish(flow_file);
    // What the flow files no longer list must be off them on disk before
    // any "#" file is emptied: after a power cut no line may send it out
    // empty. A flow file removed is held until its removal is on disk, for
    // the reason that sync_removals() gives.
    if (flow_file.finished && (to_empty || (flow_file.removed && may_free_before_writing(flow_file.file.info.device,
                                                                                          flow_file.file.host_path)))) {
      synced_.insert(parent_directory(flow_file.file.host_path));
    }
  }
  for (const std::string& directory : synced_) {
    ActingAs as(platform_, outbound_owner_.owner.user, outbound_owner_.owner.group);
    if (platform_.sync_directory(HostPath(directory)) == FileResult::ok) continue;
    for (Item& item : items_) item.for_emptying.reset();
  }
}

void NodeDelivery::sync_removals(std::set<std::string>* synced) {
  // Where the volume writes inodes and directories in no order (as without
  // a journal), a source closed while its removed name may still come back
  // after a power cut frees its inode for another program's file, which
  // the next run would then deliver under the old name: the removal is put
  // on disk while the source is still held.
  for (const Item& item : items_) {
    if (item.state != State::delivered || item.action != SourceAction::remove || !item.source.file ||
        !may_free_before_writing(item.source.info.device, item.source.host_path)) {
      continue;
    }
    std::string directory = parent_directory(item.source.host_path);
    if (!synced_.insert(directory).second || (synced != nullptr && !synced->insert(directory).second)) continue;
    ActingAs as(platform_, outbound_owner_.owner.user, outbound_owner_.owner.group);
    ignore_result(platform_.sync_directory(HostPath(directory)));  // unsynced, it stands as a power cut leaves it
  }
}

bool NodeDelivery::finish(FlowFile& flow_file) {
  std::string kept;
  // Where the rest left for the next batch begins.
  std::uint64_t rest_at = 0;
  for (const FlowLine& line : flow_file.lines) {
    rest_at = kept.size();
    if (line_stays(line)) kept += line.text;
  }
  // Only what was read is taken out: lines that a writer appended meanwhile
  // stay for the next run.
  std::string appended;
  std::size_t got = 0;
  char block[4096];
  while (flow_file.file.file->read(block, sizeof block, &got) == FileResult::ok && got > 0) appended.append(block, got);
  FileInfo now;
  if (flow_file.file.file->info(&now) != FileResult::ok || now.size != flow_file.size_read + appended.size()) {
    return false;
  }
  kept += appended;
  // The flow file is changed only while its name still leads to the file read.
  if (platform_.leads_to(flow_file.file.host_path, flow_file.file.info, Platform::Links::themselves) != FileResult::ok) {
    return false;
  }
  if (kept.empty()) {
    flow_file.removed = platform_.remove_if_same(flow_file.file.host_path, flow_file.file.info) == FileResult::ok;
    return flow_file.removed;
  }
  if (appended.empty() && kept.size() == flow_file.size_read) {
    if (flow_file.unfinished) resume_at_ = rest_at;
    return false;
  }
  // Where the volume may put the file read's release on disk before its new
  // name (inodes and directory blocks written in no order, as without a
  // journal), the file read keeps a temporary name of its own until the new
  // text stands on disk under the flow file's name: a power cut leaves one
  // of the two whole.
  std::string aside;
  if (may_free_before_writing(flow_file.file.info.device, flow_file.file.host_path)) {
    aside = inside_directory(directory_of(flow_file.file.path),
                             temporary_name(platform_.process_id(), platform_.random_number()));
    if (platform_.link(HostPath(flow_file.file.host_path), aside) != FileResult::ok) aside.clear();
  }
  // The flow file stays its owner's: its mailer and tosser go on reading it
  // and appending to it.
  bool written = write_file_in_place(platform_, flow_file.file.path, kept, flow_file.file.info.mode & PERMISSION_BITS,
                                     owner_of(flow_file.file.info), Existing::replaced, false) == FileResult::ok;
  // Where the new name cannot be put on disk, the old file keeps its
  // temporary name, which the next run clears.
  if (!aside.empty() && (!written || platform_.sync_directory_of(flow_file.file.path) == FileResult::ok)) {
    ignore_result(platform_.remove_file(aside));
  }
  if (written && flow_file.unfinished) resume_at_ = rest_at;
  return written;
}

std::vector<NodeDelivery::Item*> NodeDelivery::items_to_empty() {
  std::vector<Item*> to_empty;
  for (Item& item : items_) {
    if (item.state == State::delivered && item.for_emptying) to_empty.push_back(&item);
  }
  return to_empty;
}

bool NodeDelivery::flow_files_list(std::set<FileIdentity>* keys) const {
  if (run_flow_files_ != nullptr) return keys_listed(platform_, *run_flow_files_, keys);
  RunFlowFiles own;
  for (const FlowFile& flow_file : flow_files_) own.paths.push_back(flow_file.file.path);
  return keys_listed(platform_, own, keys);
}

void NodeDelivery::report_not_emptied(const std::vector<Item*>& items) {
  for (Item* item : items) platform_.console().write(tried_report("Can't empty sourcefile.", item->source.path));
}

void NodeDelivery::keep_lines_of_unsure_emptyings() {
  std::vector<Item*> to_empty = items_to_empty();
  if (to_empty.empty()) return;
  // A flow file that cannot be read may list any file: emptied now, a "#"
  // file would go out again, its first part twice once its tosser adds to
  // it. Its line stays instead, and the next run finds the copy there.
  // Which lines stay is looked at later, once the node's own dropped lines
  // are off its flow files.
  if (flow_files_list(nullptr)) return;
  for (Item* item : to_empty) item->keep_line();
  report_not_emptied(to_empty);
}

void NodeDelivery::empty_listed_files() {
  std::vector<Item*> to_empty = items_to_empty();
  if (to_empty.empty()) return;
  // A "#" file is emptied only once no line of any flow file names it, in
  // whatever spelling: the next run must never send it out empty over its
  // own copy.
  std::set<FileIdentity> listed;
  // A flow file that could not be read now, though it could a moment ago,
  // may list it: it stays full, and says so.
  if (!flow_files_list(&listed)) return report_not_emptied(to_empty);
  for (Item* item : to_empty) {
    // Listed still, or listed twice and emptied already.
    if (!listed.insert(file_key(platform_, item->source.host_path, item->source.info)).second) continue;
    // Only while its name still leads to the file that was copied: one that
    // was taken away meanwhile (by a "^" line of its own, say) is not ours
    // to empty any more.
    {
      ActingAs as(platform_, item->source.owner.user, item->source.owner.group);
      if (platform_.leads_to(item->source.host_path, item->source.info) != FileResult::ok) {
        continue;
      }
    }
    FileInfo opened;
    platform_.forget_refusal();
    if (item->for_emptying->info(&opened) == FileResult::ok && opened.same_file(item->source.info) &&
        opened.size == item->source.info.size && item->for_emptying->truncate() == FileResult::ok) {
      // Where the volume writes inodes and blocks in no order (as without a
      // journal), the blocks that the emptying freed may be handed to
      // another file and written before the file's new length: it is put on
      // disk at once, so that the file never reads back another's bytes
      // (where that fails, it stands as a power cut would leave it anyway).
      if (may_free_before_writing(opened.device, item->source.host_path)) {
        ignore_result(platform_.sync_file(*item->for_emptying, HostPath(item->source.host_path)));
      }
      continue;
    }
    platform_.console().write(tried_report("Can't empty sourcefile.", item->source.path, platform_.refusal()));
  }
}

FileResult move_by_rename(Platform& platform, HeldSource& source, const std::string& final_name, bool replace,
                          Owner destination_owner, Moved* moved) {
  // One user's rights must do both: take the file out of its directory and
  // name it in the destination.
  if (platform.root_run() && source.owner.user != destination_owner.user) return FileResult::other_error;
  if (platform.renames_across(source.host_path, final_name)) return FileResult::cross_device;
  ActingAs as(platform, source.owner.user, source.owner.group);
  if (platform.leads_to(source.host_path, source.info, Platform::Links::themselves) != FileResult::ok) {
    return FileResult::other_error;
  }
  *moved = platform.renames_reach_disk_whole(source.info.device, parent_directory(source.host_path)) ? Moved::renamed
                                                                                                      : Moved::linked;
  if (*moved == Moved::linked && replace) return FileResult::unsupported;
  FileResult result = *moved == Moved::renamed ? platform.rename(HostPath(source.host_path), final_name, replace)
                                               : platform.link(HostPath(source.host_path), final_name);
  if (result != FileResult::ok) return result;
  // Delivered, it never carries a set-id or sticky bit, whoever owns it (a
  // file system that cannot hold a mode holds none of those bits either).
  if (source.info.mode & ~PERMISSION_BITS) ignore_result(source.file->set_mode(source.info.mode & PERMISSION_BITS));
  ProgressWheel(platform.console(), source.info.size).passed(source.info.size);
  return FileResult::ok;
}

DeadRunTemporaries::DeadRunTemporaries(Platform& platform, std::string outbound,
                                       const std::vector<std::string>& outbound_names)
    : platform_(platform), outbound_(std::move(outbound)) {
  for (const std::string& name : outbound_names) {
    if (dead_run_seen_) break;
    dead_run_seen_ = temporary_of_dead_run(platform_, outbound_, name);
  }
}

void DeadRunTemporaries::clear_node(const std::string& node_base_path, const std::string& destination,
                                    const std::string& destination_as_written,
                                    std::unordered_set<std::string>* cleared) {
  auto first_time = [&](const std::string& directory) {
    return platform_.stop_signal() == 0 && cleared->insert(directory).second;
  };
  auto clear_outbound_directory = [&](const std::string& directory) {
    if (!first_time(directory)) return;
    std::optional<DirectoryOwner> owner = directory_owner(platform_, directory);
    if (!owner) return;
    ActingAs as(platform_, owner->owner.user, owner->owner.group);
    remove_dead_leftovers(platform_, directory, owner->owner);
  };
  // Nodes in a row share the outbound and mostly a directory: each is
  // looked up in `cleared` once while it stays the same.
  if (!outbound_cleared_) {
    clear_outbound_directory(outbound_);
    outbound_cleared_ = cleared->count(outbound_) > 0;
  }
  std::string_view directory = directory_part(node_base_path);
  if (!last_node_directory_ || directory != *last_node_directory_) {
    last_node_directory_ = std::string(directory);
    clear_outbound_directory(*last_node_directory_);
    if (cleared->count(*last_node_directory_) == 0) last_node_directory_.reset();
  }
  if (!dead_run_seen_ || !first_time(destination)) return;
  Owner owner;
  if (platform_.root_run()) {
    Platform::SafeDirectory safe;
    const std::string& written = destination_as_written.empty() ? destination : destination_as_written;
    // The owner of the node's outbound directory holds its mail already.
    std::optional<std::uint32_t> mail_user;
    if (auto mail = directory_owner(platform_, std::string(directory))) mail_user = mail->owner.user;
    if (platform_.safe_directory(written, &safe, mail_user) != FileResult::ok) return;
    owner = owner_of(safe.info);
  }
  ActingAs as(platform_, owner.user, owner.group);
  remove_dead_temporaries(platform_, destination);
}

}  // namespace vantrope
