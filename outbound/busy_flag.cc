#include "outbound/busy_flag.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/system_paths.h"

namespace vantrope {
namespace {

constexpr std::string_view FLAG_SUFFIX = " vantrope\n";

// Makes a flag file of ours under a temporary name in `directory`: its text
// and FLAG_MODE, and *info its identity. Not synced: a power cut may leave
// its names empty, and their mode, which the file system keeps with them,
// then tells that they were ours.
FileResult make_flag_file(Platform& platform, const std::string& directory, TemporaryFile* flag, FileInfo* info) {
  std::string text = busy_flag_text(platform.process_id(), platform.boot_id());
  FileResult result = flag->create(directory, FLAG_MODE);
  if (result == FileResult::ok) result = flag->file().set_mode(FLAG_MODE);
  if (result == FileResult::unsupported) result = FileResult::ok;
  if (result == FileResult::ok) result = flag->file().write(text.data(), text.size());
  if (result == FileResult::ok) result = flag->file().info(info);
  return result;
}

constexpr std::string_view CLAIM_SUFFIX = ".tko";

// How many claims deep a takeover goes: each level needs a run killed while
// it held the claim above.
constexpr int MAX_CLAIMS = 2;

// The name of the claim on the flag under `path` with identity `info`: a dot
// file, so that no mailer takes it for anything of its own.
std::string claim_name(const std::string& path, const FileInfo& info) {
  std::size_t separator = path.find_last_of("\\/");
  std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
  char inode[24];
  std::snprintf(inode, sizeof inode, "%llx", static_cast<unsigned long long>(info.inode));
  return "." + name + "." + inode + std::string(CLAIM_SUFFIX);
}

}  // namespace

std::string busy_flag_text(long pid, std::string_view boot_id) {
  std::string text = std::to_string(pid) + std::string(FLAG_SUFFIX);
  if (!boot_id.empty()) text.append(boot_id).append(1, '\n');
  return text;
}

long flag_process(std::string_view text, std::string_view* boot_id) {
  std::size_t first_end = text.find('\n');
  if (first_end == std::string_view::npos) return -1;
  std::string_view rest = text.substr(first_end + 1);
  text = text.substr(0, first_end + 1);
  if (text.size() <= FLAG_SUFFIX.size() || text.substr(text.size() - FLAG_SUFFIX.size()) != FLAG_SUFFIX) return -1;
  text.remove_suffix(FLAG_SUFFIX.size());
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  // A flag of an older run holds its first line alone; anything else after
  // it is no flag of ours.
  if (!rest.empty() && (rest.back() != '\n' || rest.find('\n') != rest.size() - 1 || rest.size() > 64)) return -1;
  if (boot_id != nullptr) *boot_id = rest.empty() ? rest : rest.substr(0, rest.size() - 1);
  return std::stol(std::string(text));
}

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
  // Its name on disk before any copy of the run: a run that finds it after
  // a power cut looks for the dead run's temporaries in every destination.
  // One that cannot be put there costs no node its flag.
  ignore_result(platform_.sync_directory(directory_));
  made.refreshed = platform_.clock_hundredths();
  return &made;
}

FileResult RunFlagFile::link(const std::string& path, Owner owner, HostFile** file, FileInfo* info,
                             std::uint64_t** refreshed, std::string* host_path) {
  Made* made = file_of(owner);
  if (made == nullptr) return FileResult::unsupported;
  // A flag appears with a fresh time, however long ago the file was made.
  std::uint64_t now = platform_.clock_hundredths();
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
  if (!flag_.file) return;
  ActingAs as(platform_, owner_.user, owner_.group);
  // A flag that another program removed or replaced meanwhile is theirs now.
  ignore_result(platform_.remove_if_same(flag_.host_path, flag_.info));
}

FlagState NodeBusyFlag::raise() {
  ActingAs as(platform_, owner_.user, owner_.group);
  FileResult result = place(path_, &flag_);
  for (int attempt = 0; attempt < 3 && result == FileResult::exists && take_over(path_, 0); ++attempt) {
    result = place(path_, &flag_);
  }
  if (result == FileResult::exists) return FlagState::busy;
  if (result == FileResult::not_found) return FlagState::no_directory;
  if (result != FileResult::ok) return FlagState::failed;
  if (another_spelling_stands()) {
    ignore_result(platform_.remove_if_same(flag_.host_path, flag_.info));  // ours, made a moment ago
    flag_.file = nullptr;
    return FlagState::busy;
  }
  return FlagState::raised;
}

FileResult NodeBusyFlag::place(const std::string& path, Placed* placed) {
  *placed = Placed();
  if (run_file_ != nullptr) {
    FileResult linked = run_file_->link(path, owner_, &placed->file, &placed->info, &placed->run_refreshed,
                                        &placed->host_path);
    if (linked != FileResult::unsupported) return linked;
  }
  // A file of its own is written under a temporary name and then given its
  // name without replacing anything, so a killed run never leaves a flag
  // without its text.
  TemporaryFile flag(platform_);
  FileResult result = make_flag_file(platform_, directory_of(path), &flag, &placed->info);
  if (result == FileResult::ok) result = flag.commit(path, Existing::stays);
  if (result != FileResult::ok) return result;
  placed->own_file = flag.take_file();
  placed->own_refreshed = platform_.clock_hundredths();
  // Where it cannot be found again, it is left for the next run, which takes it over.
  if (platform_.host_path(path, &placed->host_path) != FileResult::ok) return FileResult::other_error;
  placed->file = placed->own_file.get();
  return FileResult::ok;
}

bool NodeBusyFlag::another_spelling_stands() {
  return platform_.look_up(HostPath(flag_.host_path), Freshness::now).other_spelling;
}

FileResult NodeBusyFlag::judge(const std::string& path, Found* found) {
  std::unique_ptr<HostFile> file;
  FileResult result = platform_.open_for_reading(path, &file, &found->host_path);
  if (result != FileResult::ok) return result;
  char text[128];
  std::size_t got = 0;
  if ((result = file->read(text, sizeof text, &got)) != FileResult::ok) return result;
  if ((result = file->info(&found->info)) != FileResult::ok) return result;
  found->text.assign(text, got);
  std::string_view boot;
  long pid = flag_process(found->text, &boot);
  // A flag of ours whose text never reached the disk was cut off by a power
  // cut: while its run lives, its text is there to read.
  bool unwritten = found->text.find_first_not_of('\0') == std::string::npos && (found->info.mode & 07777) == FLAG_MODE;
  found->dead = unwritten || (pid > 0 && platform_.run_gone(pid, found->info.modified, boot));
  return FileResult::ok;
}

bool NodeBusyFlag::take_over(const std::string& path, int depth) {
  Found judged;
  FileResult result = judge(path, &judged);
  if (result == FileResult::not_found) return true;  // lowered meanwhile: try again
  if (result != FileResult::ok || !judged.dead) return false;
  // Every run that judged this very file dead contends for one name made
  // from its identity, and only the one that creates it goes on. While a
  // dead flag stands under its name, nothing but that claim's holder changes
  // the name: fresh flags find it taken, and a living holder lowers only its
  // own. A claim is a flag of this run's: one whose run was killed is taken
  // over in the same way.
  std::string claim = inside_directory(directory_of(path), claim_name(path, judged.info));
  Placed claimed;
  result = place(claim, &claimed);
  for (int attempt = 0; attempt < 2 && result == FileResult::exists && depth < MAX_CLAIMS && take_over(claim, depth + 1);
       ++attempt) {
    result = place(claim, &claimed);
  }
  if (result != FileResult::ok) return false;
  // The winner makes sure that the name still holds the dead flag it judged.
  Found now;
  FileResult again = judge(path, &now);
  bool same = again == FileResult::ok && now.dead && now.host_path == judged.host_path &&
              now.info.same_file(judged.info) && now.text == judged.text;
  if (same) again = platform_.remove_if_same(now.host_path, now.info);
  ignore_result(platform_.remove_if_same(claimed.host_path, claimed.info));  // ours, made a moment ago
  return same ? again == FileResult::ok : again == FileResult::not_found;
}

bool NodeBusyFlag::clear_if_dead(const std::string& path) {
  ActingAs as(platform_, owner_.user, owner_.group);
  return take_over(path, 1);
}

void remove_dead_leftovers(Platform& platform, const std::string& directory, Owner owner) {
  // Both are dot files: one listing for both.
  std::vector<std::string> names;
  if (platform.list_directory(directory, &names, ".") != FileResult::ok) return;
  remove_dead_temporaries(platform, directory, names);
  for (const std::string& name : names) {
    if (!name.ends_with(CLAIM_SUFFIX) || platform.stop_signal() != 0) continue;
    std::string path = inside_directory(directory, name);
    NodeBusyFlag claim(platform, path, owner);
    // One that is not a dead run's stays.
    static_cast<void>(claim.clear_if_dead(path));
  }
}

void NodeBusyFlag::refresh() {
  if (!flag_.file) return;
  std::uint64_t now = platform_.clock_hundredths();
  std::uint64_t& refreshed = flag_.run_refreshed != nullptr ? *flag_.run_refreshed : flag_.own_refreshed;
  if (now - refreshed < FLAG_REFRESH) return;
  refreshed = now;
  // A time that cannot be set only makes the flag look older to a mailer.
  ignore_result(flag_.file->touch());
}

}  // namespace vantrope
