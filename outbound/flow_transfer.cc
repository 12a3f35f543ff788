#include "outbound/flow_transfer.h"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/messages.h"
#include "platform/system_paths.h"

namespace vantrope {
namespace {

constexpr const char CANT_OPEN[] = "Can't open sourcefile.";
constexpr const char NO_DESCRIPTORS[] = "Too many open files.";

EntryOutcome report(Platform& platform, const char* text, const std::string& path, EntryOutcome outcome,
                    std::string reason = {}) {
  platform.console().write(tried_report(text, path, std::move(reason)));
  return outcome;
}

EntryOutcome report_in_use(Platform& platform, const std::string& path) {
  platform.console().write(in_use_report(path));
  return EntryOutcome::kept;
}

// What waits under the destination name, looked at without being opened;
// its bytes are compared with the source's only when `compare`.
enum class Waiting { nothing, same_bytes, other_bytes, directory };

Waiting waiting_under(Platform& platform, const std::string& destination, HeldSource& source, bool compare) {
  FileInfo info;
  if (platform.look_up(destination, Freshness::listed, &info).none()) return Waiting::nothing;
  if (info.is_directory()) return Waiting::directory;
  if (!compare) return Waiting::other_bytes;
  std::string host_path;
  std::unique_ptr<HostFile> waiting;
  if (!info.is_regular() || info.size != source.info.size || platform.host_path(destination, &host_path) != FileResult::ok ||
      platform.open(HostPath(host_path), OpenMode::read_no_follow, &waiting) != FileResult::ok) {
    return Waiting::other_bytes;
  }
  return same_bytes(*source.file, *waiting) ? Waiting::same_bytes : Waiting::other_bytes;
}

// Tells the line's fate in the plan. `entry` is as copy_attached_file left it.
void tell_plan(PlanLines& plan, std::string_view text_line, const FlowEntry& entry, NodeDelivery::FlowLine::Fate fate,
               const std::string& destination_directory) {
  std::string line(text_line);
  strip_line_end(line);
  switch (fate) {
    case NodeDelivery::FlowLine::Fate::follows_ticket:
      return plan.line_handed_over(line, destination_directory + "\\" + std::string(name_in_path(entry.path)),
                                   entry.action);
    case NodeDelivery::FlowLine::Fate::drop:
      return plan.line_dropped(line);
    case NodeDelivery::FlowLine::Fate::keep:
      return plan.line_kept(line);
  }
}

}  // namespace

EntryOutcome copy_attached_file(Platform& platform, std::string& source_path, SourceAction action, Owner owner,
                                NodeDelivery& delivery, std::optional<Ticket>* ticket) {
  ticket->reset();
  std::string_view name = name_in_path(source_path);
  std::string destination;
  destination.reserve(delivery.destination_directory().size() + 1 + name.size());
  destination.append(delivery.destination_directory()).append(1, '\\').append(name);
  strip_line_end(source_path);
  strip_line_end(destination);

  HeldSource source;
  platform.forget_refusal();
  FileResult opened = hold_source(platform, source_path, owner, owner.user, &source);
  if (opened == FileResult::locked) return report_in_use(platform, source_path);
  if (opened == FileResult::no_descriptors) return EntryOutcome::deferred;
  if (opened != FileResult::ok) {
    bool missing = opened == FileResult::not_found || opened == FileResult::is_directory;
    // A plan tells a missing file on its line.
    if (missing && delivery.plan()) return EntryOutcome::dropped;
    return report(platform, CANT_OPEN, source_path, missing ? EntryOutcome::dropped : EntryOutcome::kept,
                  platform.refusal());
  }
  // A "#" file is emptied only at the size it had once it was locked: a
  // writer may have finished it between the opening and the locks.
  if (action == SourceAction::empty && source.file->info(&source.info) != FileResult::ok) {
    return report(platform, CANT_OPEN, source_path, EntryOutcome::kept);
  }
  FileIdentity key = file_key(platform, source.host_path, source.info);
  // A file that the node's packets (or an earlier line) take away is gone,
  // as far as this line goes.
  if (delivery.taken(key)) {
    if (delivery.plan()) return EntryOutcome::dropped;
    return report(platform, CANT_OPEN, source_path, EntryOutcome::dropped);
  }
  if (delivery.is_flow_file(key)) return report_in_use(platform, source_path);
  // Where the run's listing of the destination shows no such name in any
  // letter case, nothing waits there: whatever came since, no step below
  // replaces it.
  bool maybe_waiting = platform.look_up(destination, Freshness::listed).some();
  FileInfo destination_info;
  std::string destination_host_path;
  if (maybe_waiting && platform.info(destination, &destination_info) == FileResult::ok &&
      platform.host_path(destination, &destination_host_path) == FileResult::ok &&
      file_key(platform, destination_host_path, destination_info) == key) {
    // A "^" file under two names, its own and its name in the destination, is
    // one that a rename moved there and a power cut kept in both directories:
    // it is delivered, and only its old name is to go. A file of one name (on
    // a volume that folds letter case, that name in every spelling) is only
    // ever the same file.
    if (action == SourceAction::remove && source.info.links > 1 && destination_host_path != source.host_path) {
      *ticket = delivery.add_listed(std::nullopt, destination, std::move(source), action, nullptr, key);
      return EntryOutcome::handed_over;
    }
    return report(platform, "Source and destination are the same file.", destination, EntryOutcome::kept);
  }

  std::unique_ptr<HostFile> for_emptying;
  std::string emptying_refusal;
  if (action == SourceAction::empty) {
    // Opened for writing now, without following a link, so that what is
    // emptied later is the very file that was copied.
    ActingAs as(platform, owner.user, owner.group);
    platform.forget_refusal();
    FileResult opened_for_emptying =
        platform.open(HostPath(source.host_path), OpenMode::write_no_follow, &for_emptying);
    if (opened_for_emptying == FileResult::no_descriptors) return EntryOutcome::deferred;
    if (opened_for_emptying != FileResult::ok) {
      for_emptying.reset();
      emptying_refusal = platform.refusal();
    }
  }

  std::optional<TemporaryFile> copy;
  {
    ActingAs as(platform, delivery.destination_owner().user, delivery.destination_owner().group);
    Waiting waiting =
        maybe_waiting ? waiting_under(platform, destination, source, action != SourceAction::none) : Waiting::nothing;
    if (waiting == Waiting::directory) {
      return report(platform, "Can't creat destinationfile.", destination, EntryOutcome::kept);
    }
    if (action != SourceAction::none && waiting == Waiting::other_bytes) {
      return report(platform, "Destinationfile exists.", destination, EntryOutcome::kept);
    }
    if (action != SourceAction::none && waiting == Waiting::same_bytes) {
      *ticket = delivery.add_listed(std::nullopt, destination, std::move(source), action, std::move(for_emptying), key,
                                    std::move(emptying_refusal));
      return EntryOutcome::handed_over;
    }
  }
  if (action == SourceAction::remove) {
    Moved how = Moved::renamed;
    FileResult moved = move_by_rename(platform, source, destination, false, delivery.destination_owner(), &how);
    if (moved == FileResult::ok) {
      *ticket = delivery.add_moved(std::move(destination), std::move(source), action, key, how);
      return EntryOutcome::handed_over;
    }
  }
  CopyFailure failure = delivery.write_copy(source, &copy);
  if (failure == CopyFailure::stopped) return EntryOutcome::kept;
  if (failure == CopyFailure::no_descriptors) return EntryOutcome::deferred;
  if (failure != CopyFailure::none) {
    return report(platform, failure_text(failure), destination, EntryOutcome::kept, delivery.copy_refusal());
  }
  *ticket = delivery.add_listed(std::move(copy), std::move(destination), std::move(source), action,
                                std::move(for_emptying), key, std::move(emptying_refusal));
  return EntryOutcome::handed_over;
}

TransferStatus transfer_flow_file(Platform& platform, const std::string& tosser_directory,
                                  const std::string& flow_file_path, NodeDelivery& delivery, std::uint64_t start) {
  if (platform.look_up(flow_file_path, Freshness::listed).none()) return TransferStatus::kept;
  PlanLines* plan = start == 0 ? delivery.plan() : nullptr;
  HeldSource flow_file;
  FileResult opened = hold_source(platform, flow_file_path, delivery.outbound_owner(), std::nullopt, &flow_file);
  if (opened == FileResult::ok) {
    // Held for writing too while the node's turn lasts: a mailer that
    // answers the node's call, and pays no heed to its flag, skips a flow
    // file so held. One that its directory's owner may not write is held as
    // it is.
    ActingAs as(platform, flow_file.owner.user, flow_file.owner.group);
    opened = flow_file.file->lock_exclusive();
    if (opened == FileResult::unsupported) opened = FileResult::ok;
  }
  if (opened == FileResult::locked) platform.console().write(in_use_report(flow_file_path));
  if (opened != FileResult::ok) {
    if (plan) plan->flow_file_kept(flow_file_path, opened == FileResult::locked ? "in use" : "can't open");
    return TransferStatus::kept;
  }
  std::string text;
  // An empty flow file is a mailer's poll request: it stays as it is.
  FlowFileRead read = flow_file.info.size == 0 ? FlowFileRead::failed
                                               : read_flow_text(*flow_file.file, flow_file.info.size, &text);
  if (read == FlowFileRead::too_large) platform.console().write(tried_report("Flowfile too large.", flow_file_path));
  if (read != FlowFileRead::whole) {
    if (plan) {
      plan->flow_file_kept(flow_file_path, flow_file.info.size == 0         ? "empty, a poll request"
                                           : read == FlowFileRead::too_large ? "too large"
                                                                             : "can't open");
    }
    delivery.hold(std::move(flow_file));
    return TransferStatus::kept;
  }

  if (plan) plan->flow_file(flow_file_path);
  Owner owner = flow_line_owner(flow_file.info, delivery.outbound_directory_owner());
  // Only the lines that may stay are kept in memory, runs of kept lines as
  // one: what is dropped leaves the flow file when it is cut down.
  std::vector<NodeDelivery::FlowLine> lines;
  std::size_t at = 0;
  // What an earlier batch left stays as it stands.
  if (start > 0 && start <= text.size() && text[start - 1] == '\n') {
    at = static_cast<std::size_t>(start);
    lines.push_back({text.substr(0, at), NodeDelivery::FlowLine::Fate::keep, std::nullopt});
  }
  std::size_t line_start = at;
  bool unfinished = false;
  for (std::string_view text_line; !(text_line = next_line(text, &at)).empty(); line_start = at) {
    if (!is_entry(text_line)) continue;
    if (delivery.full()) {
      unfinished = true;
      break;
    }
    FlowEntry entry = parse_flow_line(text_line, tosser_directory);
    NodeDelivery::FlowLine line;
    EntryOutcome outcome = copy_attached_file(platform, entry.path, entry.action, owner, delivery, &line.ticket);
    if (outcome == EntryOutcome::deferred) {
      // With nothing handed over, a batch of its own would fare no better:
      // the rest waits for the next run.
      unfinished = !delivery.empty();
      if (!unfinished) platform.console().write(tried_report(NO_DESCRIPTORS, entry.path));
      break;
    }
    switch (outcome) {
      case EntryOutcome::handed_over:
        line.fate = NodeDelivery::FlowLine::Fate::follows_ticket;
        break;
      case EntryOutcome::kept:
        line.fate = NodeDelivery::FlowLine::Fate::keep;
        break;
      case EntryOutcome::dropped:
      case EntryOutcome::deferred:
        line.fate = NodeDelivery::FlowLine::Fate::drop;
        break;
    }
    // Stopped halfway: the node's delivery is abandoned, and every line stays.
    if (platform.stop_signal() != 0) return TransferStatus::kept;
    if (delivery.plan()) tell_plan(*delivery.plan(), text_line, entry, line.fate, delivery.destination_directory());
    if (line.fate == NodeDelivery::FlowLine::Fate::drop) continue;
    if (line.fate == NodeDelivery::FlowLine::Fate::keep && !lines.empty() &&
        lines.back().fate == NodeDelivery::FlowLine::Fate::keep) {
      lines.back().text.append(text_line);
      continue;
    }
    line.text = text_line;
    lines.push_back(std::move(line));
  }
  std::uint64_t size_read = text.size();
  if (line_start < text.size()) {
    // The rest, in the text's own memory: a long flow file is not held twice.
    text.erase(0, line_start);
    lines.push_back({std::move(text), NodeDelivery::FlowLine::Fate::keep, std::nullopt});
  }
  delivery.add_flow_file(std::move(flow_file), std::move(lines), size_read, unfinished);
  return TransferStatus::completed;
}

}  // namespace vantrope
