#include "outbound/busy_flag.h"

#include <string_view>

namespace vantrope {
namespace {

constexpr std::string_view FLAG_SUFFIX = " vantrope\n";

bool is_our_flag_text(std::string_view text) {
  if (text.size() <= FLAG_SUFFIX.size() || text.substr(text.size() - FLAG_SUFFIX.size()) != FLAG_SUFFIX) return false;
  text.remove_suffix(FLAG_SUFFIX.size());
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string busy_flag_text(long pid) { return std::to_string(pid) + std::string(FLAG_SUFFIX); }

NodeBusyFlag::NodeBusyFlag(Platform& platform, std::string node_base_path)
    : platform_(platform), path_(std::move(node_base_path) + ".bsy") {}

NodeBusyFlag::~NodeBusyFlag() {
  if (!file_) return;
  platform_.remove_file(path_);
  file_->close();
}

FlagState NodeBusyFlag::raise() {
  // The flag is written and locked under a temporary name and then given its
  // name, so a flag of ours always holds its text, and holds our lock for as
  // long as we run: one whose lock is free can only be a killed run's.
  std::string temporary;
  std::unique_ptr<HostFile> flag;
  if (platform_.create_temporary(directory_of(path_), 0644, &temporary, &flag) != FileResult::ok) {
    return FlagState::not_raised;
  }
  std::string text = busy_flag_text(platform_.host().process_id());
  if (flag->lock(true) != FileResult::ok || flag->write(text.data(), text.size()) != FileResult::ok) {
    platform_.remove_file(temporary);
    return FlagState::not_raised;
  }
  // A stale flag stays locked by us until our own flag stands.
  std::unique_ptr<HostFile> stale;
  FileResult result = FileResult::exists;
  for (int attempt = 0; attempt < 3 && result == FileResult::exists; ++attempt) {
    result = platform_.rename(temporary, path_, false);
    if (result == FileResult::ok) {
      file_ = std::move(flag);
      return FlagState::raised;
    }
    if (result == FileResult::exists && !remove_stale_flag(&stale)) break;
  }
  platform_.remove_file(temporary);
  return result == FileResult::exists ? FlagState::busy : FlagState::not_raised;
}

bool NodeBusyFlag::remove_stale_flag(std::unique_ptr<HostFile>* stale) {
  FileResult result = platform_.open_for_reading(path_, stale);
  if (result == FileResult::not_found) return true;  // lowered meanwhile: try again
  if (result != FileResult::ok || (*stale)->lock(false) != FileResult::ok) return false;

  char text[64];
  std::size_t got = 0;
  if ((*stale)->read(text, sizeof text, &got) != FileResult::ok || !is_our_flag_text(std::string_view(text, got))) {
    return false;
  }
  // Another run may have taken the flag over between our open and our lock:
  // only the file we hold locked may be removed.
  FileInfo held;
  FileInfo named;
  if ((*stale)->info(&held) != FileResult::ok || platform_.info(path_, &named) != FileResult::ok ||
      held.device != named.device || held.inode != named.inode) {
    return false;
  }
  return platform_.remove_file(path_) == FileResult::ok;
}

}  // namespace vantrope
