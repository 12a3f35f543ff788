#include "platform/platform.h"

#include <algorithm>
#include <cstdio>

#include "platform/system_paths.h"

namespace vantrope {

Platform::Platform(Host& host) : host_(host), console_(host) {}

std::uint32_t Platform::run_clock() { return static_cast<std::uint32_t>(host_.clock_hundredths()); }

std::string parent_directory(std::string_view host_path) {
  std::string_view path = host_path;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t separator = path.find_last_of('/');
  if (separator == std::string_view::npos) return ".";
  std::string_view parent = path.substr(0, separator);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return parent.empty() ? "/" : std::string(parent);
}

namespace {

// The directory of a host path written plainly (no doubled or trailing
// slash, not in the root directory), as a view into it; empty for any other.
std::string_view plain_parent(std::string_view host_path) {
  std::size_t separator = host_path.find_last_of('/');
  if (separator == std::string_view::npos || separator == 0 || separator + 1 == host_path.size() ||
      host_path[separator - 1] == '/') {
    return {};
  }
  return host_path.substr(0, separator);
}

}  // namespace

bool Platform::keep_going() {
  if (heartbeat_) heartbeat_();
  return stop_signal() == 0;
}

FileResult Platform::written_path(const std::string& system_path, std::string* host_path) {
  if (refused()) return FileResult::other_error;
  if (!pinned_system_.empty() && system_path.compare(0, pinned_system_.size(), pinned_system_) == 0) {
    std::string_view rest = std::string_view(system_path).substr(pinned_system_.size());
    if (rest.empty() || rest[0] == '\\' || rest[0] == '/') {
      while (!rest.empty() && (rest[0] == '\\' || rest[0] == '/')) rest.remove_prefix(1);
      if (rest.find('\0') != std::string_view::npos) return FileResult::other_error;
      *host_path = pinned_host_;
      if (!rest.empty()) {
        if (host_path->back() != '/') host_path->push_back('/');
        for (char c : rest) host_path->push_back(c == '\\' ? '/' : c);
      }
      return FileResult::ok;
    }
  }
  FileResult result = translate_system_path(
      system_path, [this](char drive) { return host_.environment(std::string("VANTROPE_DRIVE_") + drive); },
      host_path);
  if (result != FileResult::ok) return result;
  return host_path->empty() ? FileResult::not_found : FileResult::ok;
}

FileResult Platform::host_path(const std::string& system_path, std::string* host_path) {
  FileResult result = written_path(system_path, host_path);
  if (result == FileResult::ok) *host_path = resolve_ignoring_case(host_, *host_path, listings_);
  return result;
}

template <typename Operation>
FileResult Platform::on_existing(const std::string& system_path, Operation operation) {
  std::string written;
  FileResult result = written_path(system_path, &written);
  if (result != FileResult::ok) return result;
  result = operation(written);
  if (result != FileResult::not_found) return result;
  // The file is not there as written: look for it ignoring letter case.
  std::string found = find_ignoring_case(host_, written, listings_);
  return found == written ? result : operation(found);
}

FileResult Platform::open_for_reading(const std::string& system_path, std::unique_ptr<HostFile>* file,
                                      std::string* found, FileInfo* info) {
  file->reset();
  return on_existing(system_path, [&](const std::string& path) {
    FileResult result = host_.open_file(path, OpenMode::read, 0, file, info);
    if (result == FileResult::ok && found != nullptr) *found = path;
    return result;
  });
}

FileResult Platform::create_new(const std::string& system_path, std::uint32_t mode,
                                std::unique_ptr<HostFile>* file) {
  file->reset();
  std::string path;
  FileResult result = host_path(system_path, &path);
  if (result != FileResult::ok) return result;
  result = host_.open_file(path, OpenMode::create_new, mode, file);
  if (result == FileResult::ok) listings_.added(path);
  return result;
}

FileResult Platform::create_temporary(const std::string& directory, std::uint32_t mode, std::string* system_path,
                                      std::unique_ptr<HostFile>* file) {
  FileResult result = FileResult::exists;
  for (int attempt = 0; attempt < 16 && result == FileResult::exists; ++attempt) {
    *system_path = inside_directory(directory, temporary_name(host_.process_id(), host_.random_number()));
    result = create_new(*system_path, mode, file);
  }
  return result;
}

FileResult Platform::remove_file(const std::string& system_path) {
  return on_existing(system_path, [&](const std::string& path) {
    FileResult result = host_.remove_file(path);
    if (result == FileResult::ok) listings_.removed(path);
    return result;
  });
}

FileResult Platform::rename(const std::string& from, const std::string& to, bool replace) {
  std::string to_path;
  FileResult result = host_path(to, &to_path);
  if (result != FileResult::ok) return result;
  return on_existing(from, [&](const std::string& from_path) { return rename_host(from_path, to_path, replace); });
}

FileResult Platform::rename_exactly(const std::string& from_host_path, const std::string& to, bool replace) {
  if (refused()) return FileResult::other_error;
  std::string to_path;
  FileResult result = host_path(to, &to_path);
  if (result != FileResult::ok) return result;
  return rename_host(from_host_path, to_path, replace);
}

FileResult Platform::rename_host(const std::string& from_path, const std::string& to_path, bool replace) {
  FileResult renamed = host_.rename(from_path, to_path, replace);
  if (renamed == FileResult::cross_device) across_.emplace(parent_directory(from_path), parent_directory(to_path));
  if (renamed == FileResult::ok) {
    listings_.removed(from_path);
    listings_.added(to_path);
    std::string_view from_directory = plain_parent(from_path);
    std::string_view to_directory = plain_parent(to_path);
    if (from_directory.empty() || to_directory.empty()) {
      note_moved_out(parent_directory(from_path), parent_directory(to_path));
    } else {
      note_moved_out(from_directory, to_directory);
    }
  }
  return renamed;
}

void Platform::note_moved_out(std::string_view from_directory, std::string_view to_directory) {
  if (from_directory == to_directory) return;
  auto from = moved_out_.find(from_directory);
  if (from == moved_out_.end()) from = moved_out_.emplace(std::string(from_directory), std::set<std::string, std::less<>>()).first;
  if (from->second.find(to_directory) == from->second.end()) from->second.emplace(to_directory);
}

bool Platform::renames_across(const std::string& from_host_path, const std::string& to) {
  std::string to_path;
  if (across_.empty() || written_path(to, &to_path) != FileResult::ok) return false;
  return across_.count({parent_directory(from_host_path), parent_directory(to_path)}) > 0;
}

FileResult Platform::link(const std::string& existing, const std::string& to, std::string* linked) {
  std::string to_path;
  FileResult result = host_path(to, &to_path);
  if (result != FileResult::ok) return result;
  result = on_existing(existing, [&](const std::string& from_path) {
    FileResult made = host_.link(from_path, to_path);
    if (made == FileResult::ok) listings_.added(to_path);
    return made;
  });
  if (result == FileResult::ok && linked != nullptr) *linked = std::move(to_path);
  return result;
}

FileResult Platform::sync_directory_of(const std::string& system_path) {
  std::string path;
  FileResult result = host_path(system_path, &path);
  if (result != FileResult::ok) return result;
  return sync_host_directory(parent_directory(path));
}

FileResult Platform::sync_directory(const std::string& directory) {
  return on_existing(directory, [&](const std::string& path) { return sync_host_directory(path); });
}

FileResult Platform::sync_host_directory(const std::string& path) {
  std::string directory = parent_directory(path + "/.");
  // A file renamed out of this directory is gone from it on disk once it is
  // synced: where the file went must be on disk first, or a power cut in
  // between would leave it in neither. Where the volume puts each rename on
  // disk whole, this one sync puts the new names there too.
  auto moved = moved_out_.find(directory);
  bool whole = moved != moved_out_.end() && renames_reach_disk_whole(directory);
  if (moved != moved_out_.end() && !whole) {
    for (const std::string& target : moved->second) {
      FileResult result = host_.sync_directory(target);
      if (result != FileResult::ok) return result;
    }
    moved_out_.erase(moved);
  }
  FileResult result = host_.sync_directory(directory);
  if (result == FileResult::ok) {
    if (whole) moved_out_.erase(moved);
    for (auto& [from, targets] : moved_out_) targets.erase(directory);
  }
  return result;
}

bool Platform::renames_reach_disk_whole(const std::string& directory) {
  FileInfo info;
  if (host_.stat(directory, &info) != FileResult::ok) return false;
  auto known = whole_renames_.find(info.device);
  if (known == whole_renames_.end()) {
    known = whole_renames_.emplace(info.device, host_.renames_reach_disk_whole(directory)).first;
  }
  return known->second;
}

FileResult Platform::info(const std::string& system_path, FileInfo* info, std::string* found) {
  return on_existing(system_path, [&](const std::string& path) {
    FileResult result = host_.stat(path, info);
    if (result == FileResult::ok && found != nullptr) *found = path;
    return result;
  });
}

FileResult Platform::link_info(const std::string& system_path, FileInfo* info) {
  return on_existing(system_path, [&](const std::string& path) { return host_.link_info(path, info); });
}

FileResult Platform::list_directory(const std::string& system_path, std::vector<std::string>* names) {
  return on_existing(system_path, [&](const std::string& path) { return listings_.names(host_, path, names); });
}

bool Platform::other_spelling_stands(const std::string& host_path) {
  if (refused()) return false;
  auto [directory, name] = split_host_path(host_path);
  refresh_listing(directory);
  std::size_t count = 0;
  std::string one;
  if (listings_.count_spellings(host_, directory, name, &count, &one) != FileResult::ok) return false;
  return count > 1 || (count == 1 && one != name);
}

void Platform::refresh_listing(const std::string& directory) {
  // A watched directory's listing, with every change noted since, is the
  // directory as it is now.
  if (watched_.count(directory) > 0 && listings_.listed(directory) && take_directory_changes()) return;
  listings_.forget(directory);
  // The watch starts before the next listing, so that no change falls between them.
  start_watch(directory);
}

void Platform::start_watch(const std::string& directory) {
  if (refused() || watches_lost_ || watched_.count(directory) > 0 || !watch_asked_.insert(directory).second) return;
  int watch = 0;
  if (host_.watch_directory(directory, &watch) == FileResult::ok) {
    watches_[watch].push_back(directory);
    watched_.insert(directory);
  }
}

void Platform::watch_from_now(const std::string& system_directory) {
  std::string directory;
  if (host_path(system_directory, &directory) != FileResult::ok || listings_.listed(directory)) return;
  start_watch(directory);
}

void Platform::done_with_directory(const std::string& system_directory) {
  if (!pinned_system_.empty() && system_directory == pinned_system_) {
    if (watched_.count(pinned_host_) == 0) listings_.forget(pinned_host_);
    return;
  }
  auto known = system_directories_.find(system_directory);
  if (known == system_directories_.end() || watched_.count(known->second) > 0) return;
  listings_.forget(known->second);
  system_directories_.erase(known);
}

bool Platform::take_directory_changes() {
  std::vector<DirectoryChange> changes;
  if (host_.directory_changes(&changes) != FileResult::ok) {
    // Some change went unnoted: from now on each directory is listed afresh.
    for (const std::string& directory : watched_) listings_.forget(directory);
    watched_.clear();
    watches_lost_ = true;
    return false;
  }
  for (const DirectoryChange& change : changes) {
    auto watch = watches_.find(change.watch);
    if (watch == watches_.end()) continue;
    for (const std::string& directory : watch->second) {
      if (change.lost) {
        listings_.forget(directory);
        watched_.erase(directory);
      } else if (change.added) {
        listings_.added_in(directory, change.name);
      } else {
        listings_.removed_in(directory, change.name);
      }
    }
  }
  return true;
}

FileResult Platform::listing_holds(const std::string& system_path, bool* holds) {
  *holds = true;
  if (refused()) return FileResult::other_error;
  // A directory met before is known by its system path, as written: the
  // name is looked up in its listing without translating anything.
  std::string_view system(system_path);
  std::size_t separator = last_separator(system);
  std::string_view system_directory = separator == std::string_view::npos ? std::string_view() : system.substr(0, separator);
  std::string_view system_name = system.substr(separator == std::string_view::npos ? 0 : separator + 1);
  bool plain = separator != std::string_view::npos && !system_name.empty() && system_name != "." &&
               system_name != ".." && system_name.find('\0') == std::string_view::npos;
  if (plain && !pinned_system_.empty() && system_directory == pinned_system_) {
    return listings_.holds_ignoring_case(host_, pinned_host_, system_name, holds);
  }
  if (plain) {
    auto known = system_directories_.find(system_directory);
    if (known != system_directories_.end()) return listings_.holds_ignoring_case(host_, known->second, system_name, holds);
  }
  std::string written;
  FileResult result = written_path(system_path, &written);
  if (result != FileResult::ok) return result;
  std::string_view path(written);
  std::size_t slash = path.find_last_of('/');
  std::string_view directory = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash == 0 ? 1 : slash);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return FileResult::other_error;
  auto found = found_directories_.find(directory);
  std::string resolved;
  if (found == found_directories_.end() && !directory.empty()) {
    resolved = resolve_ignoring_case(host_, std::string(directory), listings_);
  }
  const std::string& host_directory = found != found_directories_.end() ? found->second : resolved;
  // The directory is remembered by its system path where that is written as
  // the host directory that the path's own translation names; otherwise by
  // the host directory as written.
  std::string written_directory;
  if (plain && name == system_name &&
      written_path(std::string(system_directory), &written_directory) == FileResult::ok &&
      written_directory == directory) {
    auto known = system_directories_.emplace(std::string(system_directory), host_directory).first;
    return listings_.holds_ignoring_case(host_, known->second, name, holds);
  }
  if (found == found_directories_.end()) found = found_directories_.emplace(std::string(directory), resolved).first;
  return listings_.holds_ignoring_case(host_, found->second, name, holds);
}

bool Platform::surely_absent(const std::string& system_path) {
  bool holds = true;
  FileResult listed = listing_holds(system_path, &holds);
  return listed == FileResult::not_found || (listed == FileResult::ok && !holds);
}

bool Platform::name_taken(const std::string& system_path) {
  bool holds = true;
  FileResult listed = listing_holds(system_path, &holds);
  if (listed == FileResult::ok) return holds;
  if (listed == FileResult::not_found) return false;
  // A directory that cannot be listed is asked for the name as written; a
  // name that cannot be looked at either is left to the claim, which never
  // replaces anything.
  FileInfo info;
  return link_info(system_path, &info) == FileResult::ok;
}

FileResult Platform::link_info_afresh(const std::string& system_path, FileInfo* info) {
  std::string written;
  FileResult result = written_path(system_path, &written);
  if (result != FileResult::ok) return result;
  result = host_.link_info(written, info);
  if (result != FileResult::not_found) return result;
  // Whatever the run listed before, the name is looked for as the directory is now.
  refresh_listing(split_host_path(written).first);
  std::string found = find_ignoring_case(host_, written, listings_);
  return found == written ? result : host_.link_info(found, info);
}

FileResult Platform::open_exactly(const std::string& host_path, OpenMode mode, std::unique_ptr<HostFile>* file) {
  file->reset();
  if (refused()) return FileResult::other_error;
  return host_.open_file(host_path, mode, 0, file);
}

FileResult Platform::link_info_exactly(const std::string& host_path, FileInfo* info) {
  if (refused()) return FileResult::other_error;
  return host_.link_info(host_path, info);
}

FileResult Platform::leads_to(const std::string& host_path, const FileInfo& expected) {
  if (refused()) return FileResult::other_error;
  FileInfo named;
  FileResult result = host_.stat(host_path, &named);
  if (result != FileResult::ok) return result;
  return named.same_file(expected) ? FileResult::ok : FileResult::not_found;
}

FileResult Platform::remove_if_same(const std::string& host_path, const FileInfo& expected) {
  FileResult result = leads_to(host_path, expected);
  if (result != FileResult::ok) return result;
  result = host_.remove_file(host_path);
  if (result == FileResult::ok) listings_.removed(host_path);
  return result;
}

void Platform::pin_directory(const std::string& system_directory, const std::string& host_directory) {
  unpin_directory();
  // What the run remembered of the system directory may name another.
  system_directories_.erase(system_directory);
  pinned_system_ = system_directory;
  pinned_host_ = host_directory;
}

void Platform::unpin_directory() {
  if (pinned_system_.empty()) return;
  system_directories_.erase(pinned_system_);
  pinned_system_.clear();
  pinned_host_.clear();
}

bool Platform::root_run() {
  if (!root_run_) root_run_ = host_.effective_user() == 0;
  return *root_run_;
}

void Platform::act_as(std::uint32_t user, std::uint32_t group) {
  if (!root_run()) return;
  auto known = identities_.find(user);
  if (known == identities_.end()) {
    known = identities_.emplace(user, user == 0 ? std::optional<Identity>(Identity{}) : host_.identity_of(user)).first;
  }
  const std::uint32_t wanted_user = known->second ? known->second->user : user;
  const std::uint32_t wanted_group = known->second ? known->second->group : group;
  if (!identity_failed_ && wanted_user == acting_.user && wanted_group == acting_.group) return;
  Identity wanted = known->second ? *known->second : Identity{user, group, {}};
  identity_failed_ = host_.act_as(wanted) != FileResult::ok;
  acting_ = std::move(wanted);
}

ActingAs::ActingAs(Platform& platform, std::uint32_t user, std::uint32_t group)
    : platform_(platform), previous_user_(platform.acting_user()), previous_group_(platform.acting_group()) {
  platform_.act_as(user, group);
}

ActingAs::~ActingAs() { platform_.act_as(previous_user_, previous_group_); }

namespace {

// Adds the components of a path to the end of `pending`, last first, so
// that the first component is taken from the back first.
void push_components_reversed(const std::string& path, std::vector<std::string>* pending) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  pending->insert(pending->end(), parts.rbegin(), parts.rend());
}

// A directory that someone besides its owner and root may change: one that
// its group or all users may write (for the destination itself, only all
// users: its group's names are guarded one by one), unless it is a sticky
// one of root's.
bool others_may_change(const FileInfo& info, bool destination) {
  std::uint32_t writers = destination ? 0002 : 0022;
  return (info.mode & writers) && !(info.owner == 0 && (info.mode & 01000));
}

// A directory of root's that only root can change, or a sticky one of root's.
bool root_keeps(const FileInfo& info) {
  return info.owner == 0 && info.type == FileType::directory && !others_may_change(info, false);
}

std::string joined(const std::string& directory, std::string_view name) {
  std::string path = directory == "/" ? std::string("/") : directory + "/";
  path += name;
  return path;
}

}  // namespace

FileResult Platform::look_at_step(const std::string& directory, std::string_view name, std::string* path,
                                  FileInfo* info) {
  *path = joined(directory, name);
  FileResult result = host_.link_info(*path, info);
  if (result != FileResult::not_found || name == "..") return result;
  // Not there as written: the one name that differs from it only in letter
  // case, as the directory is now.
  refresh_listing(directory);
  std::size_t count = 0;
  std::string spelling;
  if ((result = listings_.count_spellings(host_, directory, name, &count, &spelling)) != FileResult::ok) return result;
  if (count == 0) return FileResult::not_found;
  if (count > 1) return FileResult::exists;
  *path = joined(directory, spelling);
  return host_.link_info(*path, info);
}

FileResult Platform::safe_directory(const std::string& system_path, SafeDirectory* safe) {
  std::string path;
  FileResult result = written_path(system_path, &path);
  if (result != FileResult::ok) return result;
  std::vector<std::string> pending;
  push_components_reversed(path, &pending);
  std::string at = path[0] != '/' ? "." : "/";
  // Every step looked at, with its path: the directories and links on the way.
  std::vector<std::pair<FileInfo, std::string>> steps;
  FileInfo info;
  // A directory that only root can change, on a way that only root can
  // change, stays so for the run: it costs no second look.
  bool root_keeps_the_way = safe_steps_.count(at) > 0;
  if (!root_keeps_the_way) {
    if ((result = host_.link_info(at, &info)) != FileResult::ok) return result;
    root_keeps_the_way = root_keeps(info);
    if (root_keeps_the_way) safe_steps_.insert(at);
    steps.emplace_back(info, at);
  }
  for (int links = 0; !pending.empty();) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    std::string next;
    if (!pending.empty() && root_keeps_the_way && safe_steps_.count(joined(at, part)) > 0) {
      at = joined(at, part);
      continue;
    }
    result = look_at_step(at, part, &next, &info);
    if (result == FileResult::exists) {
      // Two names that differ only in letter case, neither as written:
      // anyone who made the second could have made it to be taken.
      safe->unsafe_step = joined(at, part);
      return FileResult::other_error;
    }
    if (result != FileResult::ok) return result;
    steps.emplace_back(info, next);
    if (info.type == FileType::symbolic_link) {
      std::string target;
      if (++links > 40 || (result = host_.read_link(next, &target)) != FileResult::ok) return FileResult::other_error;
      push_components_reversed(target, &pending);
      if (!target.empty() && target[0] == '/') at.assign(1, '/');
      root_keeps_the_way = root_keeps_the_way && info.owner == 0;
      continue;
    }
    if (info.type != FileType::directory) return FileResult::not_found;
    at = std::move(next);
    root_keeps_the_way = root_keeps_the_way && root_keeps(info);
    if (!pending.empty() && root_keeps_the_way) safe_steps_.insert(at);
  }
  // The directory itself is always looked at, even where the path ends in
  // "." or ".." after steps found safe before.
  if (steps.empty() || steps.back().second != at) {
    if ((result = host_.link_info(at, &info)) != FileResult::ok) return result;
    if (info.type != FileType::directory) return FileResult::not_found;
    steps.emplace_back(info, at);
  }
  safe->info = steps.back().first;
  safe->host_path = at;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& [step, step_path] = steps[i];
    bool destination = i + 1 == steps.size();
    if ((step.owner != 0 && step.owner != safe->info.owner) ||
        (step.type == FileType::directory && others_may_change(step, destination))) {
      safe->unsafe_step = step_path;
      return FileResult::other_error;
    }
  }
  return FileResult::ok;
}

std::string inside_directory(const std::string& directory, const std::string& name) {
  return directory.empty() ? name : directory + "\\" + name;
}

std::string directory_of(const std::string& system_path) {
  std::size_t separator = last_separator(system_path);
  return separator == std::string::npos ? std::string() : system_path.substr(0, separator);
}

std::string temporary_name(long pid, std::uint64_t random) {
  char name[64];
  std::snprintf(name, sizeof name, ".vantrope-%ld-%016llx.tmp", pid, static_cast<unsigned long long>(random));
  return name;
}

long temporary_name_process(const std::string& name) {
  long pid = -1;
  unsigned long long random = 0;
  if (std::sscanf(name.c_str(), ".vantrope-%ld-%16llx.tmp", &pid, &random) != 2 || pid <= 0) return -1;
  // Only a name written exactly as we write it is ours.
  return temporary_name(pid, random) == name ? pid : -1;
}

}  // namespace vantrope
