#include "run/node_pipeline.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

namespace vantrope {

bool NodePipeline::holds_node(const std::string& node_base_path) const {
  for (const Waiting& waiting : waiting_) {
    if (waiting.base_path == node_base_path) return true;
  }
  return false;
}

bool NodePipeline::holds_destination(const std::string& destination) const {
  if (waiting_.empty()) return false;
  Platform::Pin now = platform_.pinned_directory();
  for (const Waiting& waiting : waiting_) {
    if (waiting.pin.system == destination || (!now.host.empty() && waiting.pin.host == now.host)) return true;
  }
  return false;
}

bool NodePipeline::take(std::unique_ptr<NodeDelivery>* delivery, std::unique_ptr<NodeBusyFlag>* flag,
                        DirectoryView::Hold* destination, const std::string& node_base_path) {
  if (!(*delivery)->may_wait_for_syncs()) return false;
  std::size_t files = (*delivery)->open_files();
  std::uint64_t bytes = (*delivery)->bytes_copied();
  if (!waiting_.empty() && (open_files_ + files > file_budget_.value_or(FILES_PER_BATCH) || bytes_ + bytes > BYTES_PER_BATCH)) complete();
  if (!file_budget_) {
    // Asked once a run, at its first batch: the pipeline is empty between
    // batches, so what the run holds open besides changes little.
    std::optional<std::size_t> left = platform_.files_left_to_open();
    file_budget_ = left ? std::min(FILES_PER_BATCH, (*left + files) / 2) : FILES_PER_BATCH;
  }
  if (files > *file_budget_ || bytes > BYTES_PER_BATCH) return false;
  Console& console = platform_.console();
  Waiting& waiting = waiting_.emplace_back();
  // The node's line so far was shown, or held back after the nodes before.
  waiting.part = after_ ? *after_ : console.open_part();
  after_ = console.open_part();
  waiting.delivery = std::move(*delivery);
  waiting.delivery->set_keep_going([this] { return platform_.stop_signal() == 0; });
  waiting.flag = std::move(*flag);
  waiting.destination = std::move(*destination);
  waiting.pin = platform_.pinned_directory();
  waiting.base_path = node_base_path;
  open_files_ += files;
  bytes_ += bytes;
  if (waiting_.size() >= NODES_PER_BATCH) complete();
  return true;
}

void NodePipeline::complete() {
  if (waiting_.empty()) return;
  Console& console = platform_.console();
  Platform::Pin before = platform_.pinned_directory();
  // Each step for every node before the next step for any: the first sync
  // of the copies, and of the destinations, waits for one commit that puts
  // the others' on disk too.
  for (void (NodeDelivery::*step)() :
       {&NodeDelivery::sync_copies, &NodeDelivery::name_copies, &NodeDelivery::sync_destination,
        &NodeDelivery::finish}) {
    for (Waiting& waiting : waiting_) {
      console.write_to(waiting.part);
      platform_.repin_directory(waiting.pin);
      ((*waiting.delivery).*step)();
    }
  }
  // The nodes share the outbound: one sync puts all their removals on disk.
  std::set<std::string> synced;
  for (Waiting& waiting : waiting_) {
    platform_.repin_directory(waiting.pin);
    waiting.delivery->sync_removals(&synced);
  }
  for (Waiting& waiting : waiting_) {
    platform_.repin_directory(waiting.pin);
    waiting.delivery.reset();
    // Let go of while it is still pinned, as at the end of a turn.
    waiting.destination = {};
    waiting.flag.reset();
    console.close_part(waiting.part);
  }
  console.write_to(*after_);
  console.close_part(*after_);
  after_.reset();
  waiting_.clear();
  open_files_ = 0;
  bytes_ = 0;
  platform_.repin_directory(before);
}

void NodePipeline::refresh_flags() {
  for (Waiting& waiting : waiting_) waiting.flag->refresh();
}

}  // namespace vantrope
