#include "outbound/delivery.h"

#include <set>
#include <vector>

#include "common/messages.h"
#include "outbound/copy.h"
#include "platform/system_paths.h"

namespace vantrope {
namespace {

constexpr const char WRITE_FAILED[] = "Can't write destinationfile.";

bool equal_ignoring_case(const std::string& a, const std::string& b) { return lower_case(a) == lower_case(b); }

}  // namespace

NodeDelivery::NodeDelivery(Platform& platform, std::string destination_directory)
    : platform_(platform), destination_directory_(std::move(destination_directory)) {}

NodeDelivery::~NodeDelivery() {
  if (completed_) return;
  for (const Item& item : items_) {
    if (!item.temporary.empty()) platform_.remove_file(item.temporary);
  }
}

bool NodeDelivery::promised(const std::string& candidate) const {
  for (const Item& item : items_) {
    if (item.packet && !item.failed && equal_ignoring_case(item.packet->candidate(), candidate)) return true;
  }
  return false;
}

int NodeDelivery::add_packet_copy(std::string temporary, PacketName name, std::string source_path) {
  Item item;
  item.temporary = std::move(temporary);
  item.packet = std::move(name);
  item.source_path = std::move(source_path);
  item.action = SourceAction::remove;
  items_.push_back(std::move(item));
  return static_cast<int>(items_.size() - 1);
}

int NodeDelivery::add_listed_copy(std::string temporary, std::string final_name, std::string source_path,
                                  SourceAction action) {
  Item item;
  item.temporary = std::move(temporary);
  item.final_name = std::move(final_name);
  item.source_path = std::move(source_path);
  item.action = action;
  items_.push_back(std::move(item));
  return static_cast<int>(items_.size() - 1);
}

int NodeDelivery::add_moved(std::string final_name) {
  Item item;
  item.final_name = std::move(final_name);
  items_.push_back(std::move(item));
  return static_cast<int>(items_.size() - 1);
}

void NodeDelivery::add_flow_file(std::string path, std::vector<std::string> lines, std::vector<int> tickets,
                                 std::vector<std::string> sources) {
  flow_files_.push_back({std::move(path), std::move(lines), std::move(tickets), std::move(sources)});
}

bool NodeDelivery::delivered(int ticket) const {
  return ticket >= 0 && static_cast<std::size_t>(ticket) < items_.size() && items_[ticket].delivered;
}

const std::string& NodeDelivery::final_name(const Item& item) const {
  return item.packet ? item.packet->candidate() : item.final_name;
}

void NodeDelivery::fail(Item& item, const char* text, const std::string& path) {
  if (!item.temporary.empty()) platform_.remove_file(item.temporary);
  item.temporary.clear();
  item.failed = true;
  platform_.console().write(tried_report(text, path));
}

void NodeDelivery::claim(Item& item) {
  if (!item.packet) {
    if (platform_.rename(item.temporary, item.final_name, true) != FileResult::ok) {
      fail(item, WRITE_FAILED, item.final_name);
    }
    return;
  }
  // A packet never replaces anything: a name taken since the search counts
  // as taken, exactly as in the search.
  auto promised_to_others = [&](const std::string& candidate) {
    for (const Item& other : items_) {
      if (&other != &item && other.packet && !other.failed && !other.temporary.empty() &&
          equal_ignoring_case(other.packet->candidate(), candidate)) {
        return true;
      }
    }
    return false;
  };
  for (;;) {
    FileResult claimed = platform_.rename(item.temporary, item.packet->candidate(), false);
    if (claimed == FileResult::ok) return;
    if (claimed != FileResult::exists) return fail(item, WRITE_FAILED, item.packet->candidate());
    if (!item.packet->step() || !item.packet->find_free(promised_to_others)) {
      return fail(item, "No free packet name.", item.packet->first());
    }
  }
}

void NodeDelivery::complete() {
  completed_ = true;
  bool copies = false;
  for (const Item& item : items_) copies |= !item.temporary.empty();
  // One sync puts every copy's data on disk before any of them is named.
  if (copies && platform_.sync_file_system(destination_directory_) != FileResult::ok) {
    for (Item& item : items_) {
      if (!item.temporary.empty()) fail(item, WRITE_FAILED, final_name(item));
    }
  }
  bool named = false;
  for (Item& item : items_) {
    if (item.failed) continue;
    if (!item.temporary.empty()) {
      claim(item);
      item.temporary.clear();
    }
    named |= !item.failed;
  }
  if (named && platform_.sync_directory(destination_directory_) != FileResult::ok) {
    // The names may not survive a crash: the sources stay, so a crash can
    // cost a duplicate, never the mail. What was moved has no source left.
    for (Item& item : items_) {
      if (!item.failed && !item.source_path.empty()) {
        item.failed = true;
        platform_.console().write(tried_report(WRITE_FAILED, final_name(item)));
      }
    }
  }
  for (Item& item : items_) {
    item.delivered = !item.failed;
    if (item.delivered && item.action == SourceAction::remove) platform_.remove_file(item.source_path);
  }
  // A "#" file is emptied only once no line of the node's flow files names
  // it any more (in any letter case): a run killed in between, or a line
  // kept for the next run, must never send the emptied file over its copy.
  // (A deleted "^" file is harmless in a flow file: the next run drops it.)
  std::set<std::string> still_listed;
  std::vector<const Item*> to_empty;
  for (const FlowFile& flow_file : flow_files_) {
    bool cut_down = finish(flow_file);
    for (std::size_t i = 0; i < flow_file.lines.size(); ++i) {
      int ticket = flow_file.tickets[i];
      if (!cut_down || stays(ticket)) {
        still_listed.insert(lower_case(flow_file.sources[i]));
      } else if (ticket >= 0 && items_[ticket].action == SourceAction::empty && !hold_back_emptying_) {
        to_empty.push_back(&items_[ticket]);
      }
    }
  }
  for (const Item* item : to_empty) {
    if (still_listed.count(lower_case(item->source_path)) == 0) platform_.empty_file(item->source_path);
  }
}

bool NodeDelivery::stays(int ticket) const { return ticket == KEEP_LINE || (ticket >= 0 && !delivered(ticket)); }

bool NodeDelivery::finish(const FlowFile& flow_file) {
  std::string kept;
  for (std::size_t i = 0; i < flow_file.lines.size(); ++i) {
    if (stays(flow_file.tickets[i])) kept += flow_file.lines[i];
  }
  return kept.empty() ? platform_.remove_file(flow_file.path) == FileResult::ok
                      : rewrite_file(platform_, flow_file.path, kept);
}

const char* failure_text(Delivery failure) {
  return failure == Delivery::create_failed ? "Can't creat destinationfile." : WRITE_FAILED;
}

Delivery write_temporary_copy(Platform& platform, HostFile& source, const std::string& destination_directory,
                              std::string* temporary_path) {
  FileInfo source_info;
  if (source.info(&source_info) != FileResult::ok) source_info.mode = 0644;
  std::unique_ptr<HostFile> temporary;
  if (platform.create_temporary(destination_directory, 0600, temporary_path, &temporary) != FileResult::ok) {
    return Delivery::create_failed;
  }
  bool whole = copy_with_progress(source, *temporary, platform.console());
  whole = whole && temporary->set_mode(source_info.mode) == FileResult::ok;
  whole = temporary->close() == FileResult::ok && whole;
  if (!whole) {
    platform.remove_file(*temporary_path);
    return Delivery::write_failed;
  }
  return Delivery::written;
}

FileResult move_by_rename(Platform& platform, HostFile& source, const std::string& source_path,
                          const std::string& final_name, bool replace) {
  FileInfo opened;
  FileInfo named;
  if (source.info(&opened) != FileResult::ok || platform.link_info(source_path, &named) != FileResult::ok ||
      opened.device != named.device || opened.inode != named.inode) {
    return FileResult::other_error;
  }
  FileResult result = platform.rename(source_path, final_name, replace);
  if (result != FileResult::ok) return result;
  ProgressWheel(platform.console(), opened.size).passed(opened.size);
  return FileResult::ok;
}

void remove_leftover_temporaries(Platform& platform, const std::string& directory) {
  std::vector<std::string> names;
  if (platform.list_directory(directory, &names) != FileResult::ok) return;
  for (const std::string& name : names) {
    long pid = temporary_name_process(name);
    if (pid > 0 && !platform.host().process_running(pid)) platform.remove_file(inside_directory(directory, name));
  }
}

bool rewrite_file(Platform& platform, const std::string& path, const std::string& text) {
  FileInfo info;
  std::uint32_t mode = platform.info(path, &info) == FileResult::ok ? info.mode : 0644;
  std::string temporary;
  std::unique_ptr<HostFile> file;
  if (platform.create_temporary(directory_of(path), mode, &temporary, &file) != FileResult::ok) return false;
  bool written = file->write(text.data(), text.size()) == FileResult::ok && file->set_mode(mode) == FileResult::ok &&
                 file->sync() == FileResult::ok;
  written = file->close() == FileResult::ok && written;
  if (written && platform.rename(temporary, path, true) == FileResult::ok) {
    platform.sync_directory_of(path);
    return true;
  }
  platform.remove_file(temporary);
  return false;
}

}  // namespace vantrope
