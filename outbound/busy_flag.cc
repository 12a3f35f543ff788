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
  // A stale flag stays locked by us until our own flag stands.
  std::unique_ptr<HostFile> stale;
  for (int attempt = 0; attempt < 3; ++attempt) {
    FileResult result = platform_.create_new(path_, 0644, &file_);
    if (result == FileResult::ok) {
      // Locked before its text is written: a flag of ours that holds the
      // text but no lock can only be one whose run has ended.
      file_->lock(true);
      std::string text = busy_flag_text(platform_.host().process_id());
      file_->write(text.data(), text.size());
      return FlagState::raised;
    }
    if (result != FileResult::exists) return FlagState::not_raised;
    if (!remove_stale_flag(&stale)) return FlagState::busy;
  }
  return FlagState::busy;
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
