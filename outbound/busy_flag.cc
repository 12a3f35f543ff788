#include "outbound/busy_flag.h"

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

// Makes a flag file of ours under a temporary name in `directory`: its text
// and FLAG_MODE, and *info its identity. Not synced: a power cut may leave
// its names empty, and their mode, which the file system keeps with them,
// then tells that they were ours.
FileResult make_flag_file(Platform& platform, const std::string& directory, TemporaryFile* flag, FileInfo* info) {
  std::string text = busy_flag_text(platform.host().process_id());
  FileResult result = flag->create(directory, FLAG_MODE);
  if (result == FileResult::ok) result = flag->file().set_mode(FLAG_MODE);
  if (result == FileResult::unsupported) result = FileResult::ok;
  if (result == FileResult::ok) result = flag->file().write(text.data(), text.size());
  if (result == FileResult::ok) result = flag->file().info(info);
  return result;
}

}  // namespace

std::string busy_flag_text(long pid) { return std::to_string(pid) + std::string(FLAG_SUFFIX); }

RunFlagFile::~RunFlagFile() {
  for (auto& [user, made] : made_) {
    ActingAs as(platform_, made.owner.user, made.owner.group);
    made.file.reset();
  }
}

RunFlagFile::Made* RunFlagFile::file_of(Owner owner) {
  auto [known, fresh] = made_.try_emplace(owner.user);
  Made& made = known->second;
  if (!fresh) return made.file ? &made : nullptr;
  made.owner = owner;
  made.file.emplace(platform_);
  if (make_flag_file(platform_, directory_, &*made.file, &made.info) != FileResult::ok) {
    made.file.reset();
    return nullptr;
  }
  made.refreshed = platform_.host().clock_hundredths();
  return &made;
}

FileResult RunFlagFile::link(const std::string& path, Owner owner, HostFile** file, FileInfo* info,
                             std::uint64_t** refreshed, std::string* host_path) {
  Made* made = file_of(owner);
  if (made == nullptr) return FileResult::unsupported;
  // A flag appears with a fresh time, however long ago the file was made.
  std::uint64_t now = platform_.host().clock_hundredths();
  if (now - made->refreshed >= FLAG_REFRESH && made->file->file().touch() == FileResult::ok) made->refreshed = now;
  FileResult result = platform_.link(made->file->path(), path, host_path);
  if (result == FileResult::cross_device) result = FileResult::unsupported;
  if (result != FileResult::ok) return result;
  *file = &made->file->file();
  *info = made->info;
  *refreshed = &made->refreshed;
  return FileResult::ok;
}

NodeBusyFlag::NodeBusyFlag(Platform& platform, std::string node_base_path, Owner owner, RunFlagFile* run_file)
    : platform_(platform), path_(std::move(node_base_path) + ".bsy"), owner_(owner), run_file_(run_file) {}

NodeBusyFlag::~NodeBusyFlag() {
  if (!file_) return;
  ActingAs as(platform_, owner_.user, owner_.group);
  // A flag that another program removed or replaced meanwhile is theirs now.
  ignore_result(platform_.remove_if_same(host_path_, info_));
}

FlagState NodeBusyFlag::raise() {
  ActingAs as(platform_, owner_.user, owner_.group);
  FileResult result = place_flag();
  for (int attempt = 0; attempt < 3 && result == FileResult::exists && take_over_stale_flag(); ++attempt) {
    result = place_flag();
  }
  if (result == FileResult::exists) return FlagState::busy;
  if (result == FileResult::not_found) return FlagState::no_directory;
  if (result != FileResult::ok) return FlagState::failed;
  // A link made names its host path; a file of its own is looked up.
  if (host_path_.empty() && platform_.host_path(path_, &host_path_) != FileResult::ok) {
    file_ = nullptr;  // left for the next run, which takes it over
    return FlagState::failed;
  }
  if (another_spelling_stands()) {
    ignore_result(platform_.remove_if_same(host_path_, info_));  // ours, made a moment ago
    file_ = nullptr;
    return FlagState::busy;
  }
  return FlagState::raised;
}

FileResult NodeBusyFlag::place_flag() {
  host_path_.clear();
  if (run_file_ != nullptr) {
    FileResult linked = run_file_->link(path_, owner_, &file_, &info_, &refreshed_, &host_path_);
    if (linked != FileResult::unsupported) return linked;
  }
  // A file of its own is written under a temporary name and then given its
  // name without replacing anything, so a killed run never leaves a flag
  // without its text.
  TemporaryFile flag(platform_);
  FileResult result = make_flag_file(platform_, directory_of(path_), &flag, &info_);
  if (result == FileResult::ok) result = flag.place(path_, false);
  if (result != FileResult::ok) return result;
  own_file_ = flag.take_file();
  file_ = own_file_.get();
  refreshed_ = &own_refreshed_;
  *refreshed_ = platform_.host().clock_hundredths();
  return FileResult::ok;
}

bool NodeBusyFlag::another_spelling_stands() { return platform_.other_spelling_stands(host_path_); }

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
  if (now - *refreshed_ < FLAG_REFRESH) return;
  *refreshed_ = now;
  // A time that cannot be set only makes the flag look older to a mailer.
  ignore_result(file_->touch());
}

}  // namespace vantrope
