#include "platform/platform.h"

#include <algorithm>

#include "platform/system_paths.h"

namespace vantrope {

Platform::Platform(Host& host) : steps_(host), host_(steps_), console_(host), view_(steps_) {}

std::uint32_t Platform::run_clock() { return static_cast<std::uint32_t>(host_.clock_hundredths()); }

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

// Notes in *standing where one of the names of `name` in the host
// directory stands (`one`) and whether another spelling stands.
void note_spellings(const std::string& directory, std::string_view name, const std::string& one,
                    Platform::Standing* standing) {
  standing->other_spelling = standing->spellings > 1 || (standing->spellings == 1 && one != name);
  if (standing->spellings == 0) return;
  standing->found.reserve(directory.size() + 1 + one.size());
  standing->found.assign(directory);
  if (directory.empty() || directory.back() != '/') standing->found.push_back('/');
  standing->found.append(one);
}

}  // namespace

FileResult Platform::written_path(const std::string& system_path, std::string* host_path) {
  if (refused()) return FileResult::other_error;
  if (!pinned_system_.empty() && system_path.compare(0, pinned_system_.size(), pinned_system_) == 0) {
    std::string_view rest = std::string_view(system_path).substr(pinned_system_.size());
    if (rest.empty() || rest[0] == '\\' || rest[0] == '/') {
      while (!rest.empty() && (rest[0] == '\\' || rest[0] == '/')) rest.remove_prefix(1);
      if (rest.find('\0') != std::string_view::npos) return FileResult::other_error;
      host_path->reserve(pinned_host_.size() + 1 + rest.size());
      host_path->assign(pinned_host_);
      if (!rest.empty()) {
        if (host_path->back() != '/') host_path->push_back('/');
        std::size_t from = host_path->size();
        host_path->append(rest);
        std::replace(host_path->begin() + static_cast<std::ptrdiff_t>(from), host_path->end(), '\\', '/');
      }
      return FileResult::ok;
    }
  }
  if (!workplace_systems_.empty()) {
    // In one of the outbound's directories opened for the run: its name as
    // written is looked up there, never its directory again.
    std::string_view system(system_path);
    std::size_t separator = last_separator(system);
    if (separator != std::string_view::npos && separator + 1 < system.size()) {
      std::string_view directory = system.substr(0, separator);
      // The nodes in a row use one directory.
      const std::string* kept = nullptr;
      if (last_workplace_system_ != nullptr && directory == last_workplace_system_->first) {
        kept = &last_workplace_system_->second;
      } else if (auto found = workplace_systems_.find(directory); found != workplace_systems_.end()) {
        last_workplace_system_ = &*found;
        kept = &found->second;
      }
      if (kept != nullptr) {
        std::string_view name = system.substr(separator + 1);
        if (name.find('\0') != std::string_view::npos) return FileResult::other_error;
        host_path->reserve(kept->size() + 1 + name.size());
        host_path->assign(*kept);
        if (host_path->back() != '/') host_path->push_back('/');
        host_path->append(name);
        return FileResult::ok;
      }
    }
    if (auto kept = workplace_systems_.find(system); kept != workplace_systems_.end()) {
      *host_path = kept->second;
      return FileResult::ok;
    }
  }
  FileResult result = translate_system_path(
      system_path, [this](char drive) { return host_.environment(std::string("VANTROPE_DRIVE_") + drive); },
      host_path);
  if (result != FileResult::ok) {
    host_.forget_refusal();  // decided here: no call was refused
    return result;
  }
  if (!host_path->empty()) return FileResult::ok;
  // An empty path is the working directory (an outbound given as ""), never
  // the root; one of spaces alone names nothing.
  if (!system_path.empty()) return FileResult::not_found;
  host_path->push_back('.');  // empty until now
  return FileResult::ok;
}

FileResult Platform::host_path(const std::string& system_path, std::string* host_path) {
  FileResult result = written_path(system_path, host_path);
  if (result == FileResult::ok) *host_path = resolve_ignoring_case(host_, std::move(*host_path), view_.listings());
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
  bool ambiguous = false;
  std::string found = find_ignoring_case(host_, written, view_.listings(), &ambiguous);
  // Several names that differ only in letter case name no file, but the
  // one meant may be among them: a failure, not a missing file, and no
  // refused call is behind it.
  if (!ambiguous && found == written) return result;
  host_.forget_refusal();  // the name as written was only the first look
  return ambiguous ? FileResult::other_error : operation(found);
}

FileResult Platform::open_for_reading(const std::string& system_path, std::unique_ptr<HostFile>* file,
                                      std::string* found, FileInfo* info) {
  file->reset();
  return on_existing(system_path, [&](std::string& path) {
    FileResult result = host_.open_file(path, OpenMode::read, 0, file, info);
    if (result == FileResult::ok && found != nullptr) *found = std::move(path);
    return result;
  });
}

FileResult Platform::open_for_appending(const std::string& system_path, std::uint32_t create_mode,
                                        std::unique_ptr<HostFile>* file) {
  file->reset();
  std::string path;
  FileResult result = host_path(system_path, &path);
  if (result != FileResult::ok) return result;
  return host_.open_for_appending(path, create_mode, file);
}

FileResult Platform::create_new(const std::string& system_path, std::uint32_t mode,
                                std::unique_ptr<HostFile>* file) {
  file->reset();
  std::string path;
  FileResult result = host_path(system_path, &path);
  if (result != FileResult::ok) return result;
  result = host_.open_file(path, OpenMode::create_new, mode, file);
  if (result == FileResult::ok) view_.listings().added(path);
  return result;
}

FileResult Platform::remove_file(const std::string& system_path) {
  return on_existing(system_path, [&](const std::string& path) {
    FileResult result = host_.remove_file(path);
    if (result == FileResult::ok) view_.listings().removed(path);
    return result;
  });
}

FileResult Platform::rename(const std::string& from, const std::string& to, bool replace) {
  std::string to_path;
  FileResult result = host_path(to, &to_path);
  if (result != FileResult::ok) return result;
  return on_existing(from, [&](const std::string& from_path) { return rename_host(from_path, to_path, replace); });
}

FileResult Platform::rename(const HostPath& from, const std::string& to, bool replace) {
  if (refused()) return FileResult::other_error;
  std::string to_path;
  FileResult result = host_path(to, &to_path);
  if (result != FileResult::ok) return result;
  return rename_host(from.text(), to_path, replace);
}

FileResult Platform::rename_host(const std::string& from_path, const std::string& to_path, bool replace) {
  FileResult renamed = host_.rename(from_path, to_path, replace);
  if (renamed == FileResult::cross_device) view_.note_renamed_across(parent_directory(from_path), parent_directory(to_path));
  if (renamed == FileResult::ok) {
    view_.listings().removed(from_path);
    view_.listings().added(to_path);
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
  if (last_moved_from_ == nullptr || from_directory != last_moved_from_directory_) {
    auto from = moved_out_.find(from_directory);
    if (from == moved_out_.end()) {
      std::string directory(from_directory);
      bool whole = renames_reach_disk_whole(directory);
      from = moved_out_.emplace(std::move(directory), MovedOut{whole, {}}).first;
    }
    last_moved_from_directory_.assign(from_directory);
    last_moved_from_ = &from->second;
  }
  if (!last_moved_from_->whole && last_moved_from_->targets.find(to_directory) == last_moved_from_->targets.end()) {
    last_moved_from_->targets.emplace(to_directory);
  }
}

bool Platform::renames_across(const std::string& from_host_path, const std::string& to) {
  // Looked up as the rename that failed was noted: by the directories found.
  std::string to_path;
  if (!view_.knows_renames_across() || host_path(to, &to_path) != FileResult::ok) return false;
  return view_.renames_across(parent_directory(from_host_path), parent_directory(to_path));
}

FileResult Platform::link(const std::string& existing, const std::string& to, std::string* linked) {
  std::string to_path;
  FileResult result = host_path(to, &to_path);
  if (result != FileResult::ok) return result;
  result = on_existing(existing, [&](const std::string& from_path) {
    FileResult made = host_.link(from_path, to_path);
    if (made == FileResult::ok) view_.listings().added(to_path);
    return made;
  });
  if (result == FileResult::ok && linked != nullptr) *linked = std::move(to_path);
  return result;
}

FileResult Platform::link(const HostPath& existing, const std::string& to) {
  if (refused()) return FileResult::other_error;
  std::string to_path;
  FileResult result = host_path(to, &to_path);
  if (result != FileResult::ok) return result;
  result = host_.link(existing.text(), to_path);
  if (result == FileResult::cross_device) view_.note_renamed_across(parent_directory(existing.text()), parent_directory(to_path));
  if (result == FileResult::ok) view_.listings().added(to_path);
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

bool Platform::run_gone(long pid, std::int64_t made, std::string_view boot) {
  if (!boot.empty() && !boot_id().empty() && boot != boot_id()) return true;
  if (!host_.process_running(pid)) return true;
  if (pid == host_.process_id()) return false;
  std::optional<std::int64_t> started = host_.process_start_time(pid);
  return started && *started > made + PROCESS_START_SLACK;
}

const std::string& Platform::boot_id() {
  if (!boot_id_) boot_id_ = host_.boot_id();
  return *boot_id_;
}

FileResult Platform::sync_directory(const HostPath& directory) {
  if (refused()) return FileResult::other_error;
  return sync_host_directory(directory.text());
}

FileResult Platform::sync_file(HostFile& file, const std::string& system_path) {
  std::string path;
  FileResult result = host_path(system_path, &path);
  if (result != FileResult::ok) return result;
  return sync_file(file, HostPath(std::move(path)));
}

FileResult Platform::sync_file(HostFile& file, const HostPath& path) {
  // Where the volume does not put renames on disk whole, a sync of a file
  // new in its directory may write the directory's entries with it (ext4
  // without a journal does): for the order of syncs it counts as a sync of
  // the directory.
  FileResult result = sync_moved_out_of(parent_directory(path.text()));
  if (result != FileResult::ok) return result;
  return file.sync();
}

FileResult Platform::sync_moved_out_of(const std::string& directory) {
  // A file renamed out of this directory is gone from it on disk once it is
  // synced: where the file went must be on disk first, or a power cut in
  // between would leave it in neither. Where the volume puts each rename on
  // disk whole, the directory's own sync puts the new names there too, and
  // nothing is kept here.
  auto moved = moved_out_.find(directory);
  if (moved == moved_out_.end()) return FileResult::ok;
  for (const std::string& target : moved->second.targets) {
    FileResult result = host_.sync_directory(target);
    if (result != FileResult::ok) return result;
  }
  moved->second.targets.clear();
  return FileResult::ok;
}

FileResult Platform::sync_host_directory(const std::string& path) {
  std::string directory = parent_directory(path + "/.");
  FileResult result = sync_moved_out_of(directory);
  if (result != FileResult::ok) return result;
  result = host_.sync_directory(directory);
  if (result == FileResult::ok) {
    for (auto& [from, moved_from] : moved_out_) moved_from.targets.erase(directory);
  }
  return result;
}

bool Platform::renames_reach_disk_whole(const std::string& directory) {
  FileInfo info;
  if (host_.stat(directory, &info) != FileResult::ok) return false;
  return renames_reach_disk_whole(info.device, directory);
}

bool Platform::renames_reach_disk_whole(std::uint64_t device, const std::string& host_path) {
  auto known = whole_renames_.find(device);
  if (known == whole_renames_.end()) {
    known = whole_renames_.emplace(device, host_.renames_reach_disk_whole(host_path)).first;
  }
  return known->second;
}

FileResult Platform::info(const std::string& system_path, FileInfo* info, std::string* found) {
  return on_existing(system_path, [&](std::string& path) {
    FileResult result = host_.stat(path, info);
    if (result == FileResult::ok && found != nullptr) *found = std::move(path);
    return result;
  });
}

FileResult Platform::list_directory(const std::string& system_path, std::vector<std::string>* names,
                                    std::string_view prefix) {
  return on_existing(system_path,
                     [&](const std::string& path) { return view_.listings().names(host_, path, names, prefix); });
}

DirectoryView::Hold Platform::hold(const std::string& system_directory, Watch watch) {
  std::string directory;
  if (!pinned_system_.empty() && system_directory == pinned_system_) {
    directory = pinned_host_;
  } else if (refused() || host_path(system_directory, &directory) != FileResult::ok) {
    return {};
  }
  return view_.hold(directory, system_directory, watch == Watch::from_now);
}

const std::string* Platform::met_directory(std::string_view system_directory) {
  if (!pinned_system_.empty() && system_directory == pinned_system_) return &pinned_host_;
  return view_.found(DirectoryView::Spelling::system, system_directory);
}

FileResult Platform::listed_spellings(const std::string& system_path, Standing* standing) {
  if (refused()) return FileResult::other_error;
  auto count = [&](const std::string& directory, std::string_view name) {
    std::string one;
    FileResult counted = view_.listings().count_spellings(host_, directory, name, &standing->spellings, &one);
    if (counted == FileResult::ok) note_spellings(directory, name, one, standing);
    return counted;
  };
  // A directory met before is known by its system path, as written: the
  // name is looked up in its listing without translating anything.
  std::string_view system(system_path);
  std::size_t separator = last_separator(system);
  std::string_view system_directory = separator == std::string_view::npos ? std::string_view() : system.substr(0, separator);
  std::string_view system_name = system.substr(separator == std::string_view::npos ? 0 : separator + 1);
  bool plain = separator != std::string_view::npos && !system_name.empty() && system_name != "." &&
               system_name != ".." && system_name.find('\0') == std::string_view::npos;
  if (plain) {
    const std::string* known = met_directory(system_directory);
    if (known != nullptr) return count(*known, system_name);
  }
  std::string written;
  FileResult result = written_path(system_path, &written);
  if (result != FileResult::ok) return result;
  std::string_view path(written);
  std::size_t slash = path.find_last_of('/');
  std::string_view directory = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash == 0 ? 1 : slash);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return FileResult::other_error;
  const std::string* found = view_.found(DirectoryView::Spelling::host, directory);
  std::string resolved;
  if (found == nullptr && !directory.empty()) {
    resolved = resolve_ignoring_case(host_, std::string(directory), view_.listings());
  }
  const std::string& host_directory = found != nullptr ? *found : resolved;
  // The directory is remembered by its system path where that is written as
  // the host directory that the path's own translation names; otherwise by
  // the host directory as written.
  std::string written_directory;
  if (plain && name == system_name &&
      written_path(std::string(system_directory), &written_directory) == FileResult::ok &&
      written_directory == directory) {
    const std::string& known = view_.remember(DirectoryView::Spelling::system, system_directory, host_directory);
    return count(known, name);
  }
  if (found == nullptr) found = &view_.remember(DirectoryView::Spelling::host, directory, resolved);
  return count(*found, name);
}

FileResult Platform::spellings_now(const std::string& directory, const std::string& name, Standing* standing) {
  std::string one;
  FileResult counted = view_.spellings(directory, name, Freshness::now, &standing->spellings, &one);
  if (counted == FileResult::ok) note_spellings(directory, name, one, standing);
  return counted;
}

Platform::Standing Platform::look_up(const std::string& system_path, Freshness freshness, FileInfo* info) {
  Standing standing;
  std::string written;
  // A name asked of its listing alone is translated only where the listing
  // cannot answer: a directory met before answers without it.
  bool translated = freshness != Freshness::listed || info != nullptr;
  if (translated && (standing.result = written_path(system_path, &written)) != FileResult::ok) return standing;
  if (info != nullptr) {
    // The name as written first: one step where it stands so.
    standing.result = host_.link_info(written, info);
    if (standing.result != FileResult::not_found) {
      if (standing.result == FileResult::ok) {
        standing.spellings = 1;
        standing.found = written;
      }
      return standing;
    }
  }
  if (freshness == Freshness::now) {
    // Whatever the run listed before, the name is looked for as the
    // directory is now: the directory found, in whatever letter case it
    // was written.
    auto [directory, name] = split_host_path(written);
    if (!view_.listings().listed(directory)) directory = resolve_ignoring_case(host_, std::move(directory), view_.listings());
    standing.result = spellings_now(directory, name, &standing);
  } else {
    standing.result = listed_spellings(system_path, &standing);
  }
  if (standing.result != FileResult::ok && !translated) {
    FileResult result = written_path(system_path, &written);
    if (result != FileResult::ok) {
      standing = Standing();
      standing.result = result;
      return standing;
    }
  }
  if (standing.result == FileResult::not_found || (standing.result != FileResult::ok && info != nullptr)) {
    // A missing directory holds no name; nor, as far as can be seen, one
    // that cannot be listed where the name as written is not there.
    standing = Standing();
  } else if (standing.result != FileResult::ok) {
    // A directory that cannot be listed is asked for the name as written;
    // a name that cannot be looked at either is left untold.
    FileInfo named;
    if (host_.link_info(written, &named) == FileResult::ok) {
      standing = Standing();
      standing.spellings = 1;
      standing.found = written;
    }
    return standing;
  }
  if (info != nullptr && standing.some()) {
    standing.result = host_.link_info(standing.found, info);
    if (standing.result == FileResult::not_found) standing = Standing();
  }
  return standing;
}

bool Platform::may_be_listed(const std::string& system_base, std::span<const char* const> suffixes) {
  std::string_view system(system_base);
  std::size_t separator = last_separator(system);
  if (!refused() && separator != std::string_view::npos && separator + 1 < system.size() &&
      system.find('\0', separator) == std::string_view::npos) {
    const std::string* known = met_directory(system.substr(0, separator));
    if (known != nullptr) {
      std::optional<bool> holds = view_.listings().holds_any_listed(*known, system.substr(separator + 1), suffixes);
      if (holds) return *holds;
    }
  }
  std::string path;
  for (const char* suffix : suffixes) {
    path.assign(system_base).append(suffix);
    if (!look_up(path, Freshness::listed).none()) return true;
  }
  return false;
}

Platform::Standing Platform::look_up(const HostPath& path, Freshness freshness) {
  Standing standing;
  if (refused()) {
    standing.result = FileResult::other_error;
    return standing;
  }
  auto [directory, name] = split_host_path(path.text());
  if (freshness == Freshness::now) {
    standing.result = spellings_now(directory, name, &standing);
  } else {
    std::string one;
    standing.result = view_.listings().count_spellings(host_, directory, name, &standing.spellings, &one);
    if (standing.result == FileResult::ok) note_spellings(directory, name, one, &standing);
  }
  return standing;
}

FileResult Platform::open(const HostPath& path, OpenMode mode, std::unique_ptr<HostFile>* file) {
  file->reset();
  if (refused()) return FileResult::other_error;
  return host_.open_file(path.text(), mode, 0, file);
}

FileResult Platform::link_info(const HostPath& path, FileInfo* info) {
  if (refused()) return FileResult::other_error;
  return host_.link_info(path.text(), info);
}

FileResult Platform::open_workplace(const std::string& system_directory) {
  std::string path;
  FileResult result = host_path(system_directory, &path);
  if (result != FileResult::ok) return result;
  if (steps_.keeps(path)) return FileResult::ok;
  FileInfo named;
  if ((result = host_.link_info(path, &named)) != FileResult::ok) return result;
  if (named.type == FileType::symbolic_link) return FileResult::unsupported;
  std::unique_ptr<HostDirectory> directory;
  FileInfo opened;
  if ((result = host_.open_directory(path, &directory, &opened)) != FileResult::ok) return result;
  // What was opened is what the name was looked at as: no link came between.
  if (!opened.same_file(named)) return FileResult::other_error;
  workplace_systems_.emplace(system_directory, path);
  steps_.keep({std::move(directory), std::move(path)});
  return FileResult::ok;
}

FileResult Platform::pin_directory(const std::string& system_directory, const std::string& host_directory,
                                   const FileInfo& info) {
  unpin_directory();
  if (refused()) return FileResult::other_error;
  std::shared_ptr<HostDirectory> opened;
  {
    std::unique_ptr<HostDirectory> directory;
    FileInfo there;
    FileResult result = host_.open_directory(host_directory, &directory, &there);
    if (result == FileResult::not_found) return result;
    if (result == FileResult::ok && !there.same_file(info)) return FileResult::other_error;
    opened = std::move(directory);
  }
  // What the run remembered of the system directory may name another.
  view_.forget(system_directory);
  pinned_system_ = system_directory;
  pinned_host_ = host_directory;
  FileIdentity identity = file_identity(host_directory, info);
  const std::string* known = view_.spelled(identity);
  if (known == nullptr || *known == host_directory) {
    view_.note_spelled(identity, host_directory);
  } else {
    // The spelling met first is taken while it still leads to the directory
    // as it is (never through a link); else this one is from now on.
    FileInfo there;
    if (host_.link_info(*known, &there) == FileResult::ok && file_identity(*known, there) == identity) {
      pinned_host_ = *known;
    } else {
      view_.note_spelled(identity, host_directory);
    }
  }
  if (opened) steps_.enter({std::move(opened), pinned_host_});
  return FileResult::ok;
}

void Platform::unpin_directory() {
  steps_.enter({});
  if (pinned_system_.empty()) return;
  view_.forget(pinned_system_);
  pinned_system_.clear();
  pinned_host_.clear();
}

void Platform::repin_directory(const Pin& pin) {
  if (pin.system == pinned_system_ && pin.host == pinned_host_ && pin.directory == steps_.workplace().directory) return;
  unpin_directory();
  if (pin.system.empty()) return;
  view_.forget(pin.system);
  pinned_system_ = pin.system;
  pinned_host_ = pin.host;
  if (pin.directory) steps_.enter({pin.directory, pin.host});
}

bool Platform::root_run() {
  if (!root_run_) root_run_ = host_.effective_user() == 0;
  return *root_run_;
}

void Platform::act_as(std::uint32_t user, std::uint32_t group) {
  if (!root_run()) return;
  const std::pair<std::uint32_t, std::uint32_t> asked(user, group);
  if (!identity_failed_ && asked_ == asked) return;
  auto known = identities_.find(user);
  if (known == identities_.end()) {
    known = identities_.emplace(user, user == 0 ? std::optional<Identity>(Identity{}) : host_.identity_of(user)).first;
  }
  asked_ = asked;
  const std::uint32_t wanted_user = known->second ? known->second->user : user;
  const std::uint32_t wanted_group = known->second && user != NOBODY ? known->second->group : group;
  if (!identity_failed_ && wanted_user == acting_.user && wanted_group == acting_.group) return;
  Identity wanted = known->second && user != NOBODY ? *known->second : Identity{user, group, {}};
  identity_failed_ = host_.act_as(wanted) != FileResult::ok;
  acting_ = std::move(wanted);
}

ActingAs::ActingAs(Platform& platform, std::uint32_t user, std::uint32_t group)
    : platform_(platform), previous_user_(platform.acting_user()), previous_group_(platform.acting_group()) {
  platform_.act_as(user, group);
}

ActingAs::~ActingAs() { platform_.act_as(previous_user_, previous_group_); }


}  // namespace vantrope
