#include "outbound/busy_flag.h"

#include <set>
#include <string_view>

#include "platform/system_paths.h"

namespace vantrope {
namespace {

constexpr std::string_view FLAG_SUFFIX = " vantrope\n";

// The process named by a flag of ours, or -1 for any other text.
long flag_process(std::string_view text) {
  if (text.size() <= FLAG_SUFFIX.size() || text.substr(text.size() - FLAG_SUFFIX.size()) != FLAG_SUFFIX) return -1;
  text.remove_suffix(FLAG_SUFFIX.size());
  if (text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  return std::stol(std::string(text));
}

}  // namespace

std::string busy_flag_text(long pid) { return std::to_string(pid) + std::string(FLAG_SUFFIX); }

NodeBusyFlag::NodeBusyFlag(Platform& platform, std::string node_base_path, Owner owner)
    : platform_(platform), path_(std::move(node_base_path) + ".bsy"), owner_(owner) {}

NodeBusyFlag::~NodeBusyFlag() {
  if (!file_) return;
  ActingAs as(platform_, owner_.user, owner_.group);
  // A flag that another program removed or replaced meanwhile is theirs now.
  ignore_result(platform_.remove_if_same(host_path_, info_));
}

FlagState NodeBusyFlag::raise() {
  ActingAs as(platform_, owner_.user, owner_.group);
  // The flag is written under a temporary name and then given its name
  // without replacing anything, so a killed run never leaves a flag without
  // its text. It is not synced: a power cut can leave it empty, and its
  // mode, which the file system keeps with its name, then tells that it
  // was ours.
  std::string text = busy_flag_text(platform_.host().process_id());
  TemporaryFile flag(platform_);
  FileResult result = flag.create(directory_of(path_), FLAG_MODE);
  if (result == FileResult::ok) result = flag.file().set_mode(FLAG_MODE);
  if (result == FileResult::unsupported) result = FileResult::ok;
  if (result == FileResult::ok) result = flag.file().write(text.data(), text.size());
  for (int attempt = 0; attempt < 3 && result == FileResult::ok; ++attempt) {
    result = flag.place(path_, false);
    if (result != FileResult::exists || !take_over_stale_flag()) break;
    result = FileResult::ok;
  }
  if (result == FileResult::exists) return FlagState::busy;
  if (result == FileResult::not_found) return FlagState::no_directory;
  if (result != FileResult::ok) return FlagState::failed;
  file_ = flag.take_file();
  if (platform_.host_path(path_, &host_path_) != FileResult::ok || file_->info(&info_) != FileResult::ok) {
    return FlagState::failed;
  }
  refreshed_ = platform_.host().clock_hundredths();
  if (another_spelling_stands()) {
    ignore_result(platform_.remove_if_same(host_path_, info_));  // ours, made a moment ago
    file_.reset();
    return FlagState::busy;
  }
  return FlagState::raised;
}

bool NodeBusyFlag::another_spelling_stands() {
  std::set<std::string> names;
  if (platform_.spellings_afresh(path_, &names) != FileResult::ok) return false;
  return names.size() > 1 || (names.size() == 1 && *names.begin() != name_in_path(host_path_));
}

bool NodeBusyFlag::take_over_stale_flag() {
  std::unique_ptr<HostFile> stale;
  std::string stale_path;
  FileResult result = platform_.open_for_reading(path_, &stale, &stale_path);
  if (result == FileResult::not_found) return true;  // lowered meanwhile: try again
  char text[64];
  std::size_t got = 0;
  FileInfo held;
  if (result != FileResult::ok || stale->read(text, sizeof text, &got) != FileResult::ok ||
      stale->info(&held) != FileResult::ok) {
    return false;
  }
  long pid = flag_process(std::string_view(text, got));
  // A flag of ours whose text never reached the disk was cut off by a power
  // cut: while its run lives, its text is there to read.
  bool unwritten = std::string_view(text, got).find_first_not_of('\0') == std::string_view::npos &&
                   (held.mode & 07777) == FLAG_MODE;
  if (!unwritten && (pid <= 0 || platform_.host().process_running(pid))) return false;
  // Two runs may find the same stale flag: each first moves it out of the
  // way under a name of its own, and only the one that moved the very file
  // it read removes it; a flag that another run raised meanwhile goes back.
  std::string aside = inside_directory(directory_of(path_),
                                       temporary_name(platform_.host().process_id(), platform_.host().random_number()));
  if (platform_.rename(path_, aside, false) != FileResult::ok) return false;
  FileInfo moved;
  if (platform_.link_info(aside, &moved) == FileResult::ok && moved.same_file(held)) {
    return platform_.remove_file(aside) == FileResult::ok;
  }
  // Should the name have been taken once more meanwhile, the moved flag
  // stays aside, where the next run clears it away once its process is gone.
  ignore_result(platform_.rename(aside, path_, false));
  return false;
}

void NodeBusyFlag::refresh() {
  if (!file_) return;
  std::uint64_t now = platform_.host().clock_hundredths();
  if (now - refreshed_ < FLAG_REFRESH) return;
  refreshed_ = now;
  // A time that cannot be set only makes the flag look older to a mailer.
  ignore_result(file_->touch());
}

}  // namespace vantrope
