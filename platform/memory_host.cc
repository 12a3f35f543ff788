/*
 * Keeps a whole file tree in memory as a sorted map from full path to node; hard links are several
 * paths to one node, and a directory holds the paths that begin with its own. Creating, removing,
 * renaming and linking run alike: resolve() walks the path, the node is looked up, the acting
 * user's rights are checked, and only then is the map changed, the change noted for watches and
 * logged in "changes". The add_ methods skip the checks and tell the simulated disk, if there is
 * one, of the name at once. restart() swaps in another tree and outdates the open files.
 */
#include "platform/memory_host.h"

#include <algorithm>

#include "platform/fake_paths.h"
#include "platform/memory_file.h"
#include "platform/system_paths.h"

namespace vantrope {
namespace {

constexpr std::uint32_t READ = 4;
constexpr std::uint32_t WRITE = 2;
constexpr std::uint32_t SEARCH = 1;
constexpr int MAX_LINKS = 40;

}  // namespace

MemoryHost::MemoryHost()
    : path_steps_(*this, [this](const HostDirectory& directory, std::string* path) { return where_now(directory, path); }) {
  put_on_disk("/", make_node(FileType::directory));
  add_directory("/work");
}

std::shared_ptr<MemoryHost::Node> MemoryHost::make_node(FileType type) {
  auto node = std::make_shared<Node>();
  node->type = type;
  node->mode = type == FileType::directory ? 0755 : type == FileType::symbolic_link ? 0777 : 0644;
  node->inode = next_inode_++;
  node->modified = now;
  node->owner = acting.user;
  node->group = acting.group;
  return node;
}

// Just one set of bits counts, the first that fits of owner, group and others, even if a later one
// would grant more. With mode 0640 a member of the group gets 4; asking for WRITE, 4 & 2 is 0, so
// it is refused. User 0 passes without a look at the mode.
bool MemoryHost::may(const Node& node, std::uint32_t access) const {
  if (acting.user == 0) return true;
  std::uint32_t granted = node.mode & 07;
  if (node.owner == acting.user) {
    granted = (node.mode >> 6) & 07;
  } else if (node.group == acting.group ||
             std::find(acting.groups.begin(), acting.groups.end(), node.group) != acting.groups.end()) {
    granted = (node.mode >> 3) & 07;
  }
  return (granted & access) == access;
}

// Whether the acting user may add, remove or replace a name in the directory; a null node stands
// for a new name. In a directory with the bit 01000, such as one of mode 01777, an existing name
// can be changed only by the owner of the node or of the directory, or by user 0.
bool MemoryHost::may_change(const Node& directory, const Node* node) const {
  if (!may(directory, WRITE | SEARCH)) return false;
  if (acting.user == 0 || node == nullptr || !(directory.mode & 01000)) return true;
  return node->owner == acting.user || directory.owner == acting.user;
}

// Walks the path one component at a time, with "pending" as a stack whose back is the next one.
// The last component need not exist: ok then gives the path where it would lie, so callers must
// look the node up themselves. A missing or non-directory component before it gives not_found on
// the next round. "spelled" follows the same walk but keeps the letters that the path used.
FileResult MemoryHost::resolve(const std::string& path, bool follow_last, std::string* real, bool trusted_links_only,
                             std::string* spelled) const {
  std::vector<std::string> pending = fake_components(fake_normalize(path));
  std::reverse(pending.begin(), pending.end());
  std::string at = "/";
  std::string spelled_at = "/";
  int links = 0;
  while (!pending.empty()) {
    std::string part = pending.back();
    pending.pop_back();
    auto directory = find(at);
    if (!directory || directory->type != FileType::directory) return FileResult::not_found;
    if (!may(*directory, SEARCH)) return FileResult::other_error;
    if (part == ".") continue;
    if (part == "..") {
      at = fake_parent(at);
      spelled_at = fake_parent(spelled_at);
      continue;
    }
    std::string next = fake_join(at, part);
    auto node = find(next);
    // A volume that folds letter case finds the one name that it holds in
    // any spelling.
    if (!node && folds_letter_case) {
      for (const auto& entry : fake_entries_in(nodes_, at)) {
        // The tail of the full path is the bare name: in "/work/File" the 4 letters of the part
        // begin at 6.
        if (FoldedEqual{}(entry->first.substr(next.size() - part.size()), part)) {
          next = entry->first;
          node = entry->second;
          break;
        }
      }
    }
    if (node && node->type == FileType::symbolic_link && (!pending.empty() || follow_last)) {
      if (++links > MAX_LINKS) return FileResult::other_error;
      // A link set up by another user, neither 0 nor the acting one, is refused here; open_file
      // and open_directory ask for this when run_as is 0.
      if (trusted_links_only && node->owner != 0 && node->owner != acting.user) return FileResult::other_error;
      std::vector<std::string> target = fake_components(node->data);
      // The target is put before what is left of the path. With a link "l" to "b/c" in "/a", the
      // path "/a/l/x" goes on with b, c, x from "/a"; a target that begins with "/" goes on from
      // the root.
      pending.insert(pending.end(), target.rbegin(), target.rend());
      if (!node->data.empty() && node->data[0] == '/') {
        at.assign(1, '/');
        spelled_at.assign(1, '/');
      }
      continue;
    }
    at = next;
    spelled_at = fake_join(spelled_at, part);
  }
  *real = at;
  if (spelled != nullptr) *spelled = spelled_at;
  return FileResult::ok;
}

std::shared_ptr<MemoryHost::Node> MemoryHost::find(const std::string& normalized) const {
  auto it = nodes_.find(normalized);
  return it == nodes_.end() ? nullptr : it->second;
}

FileResult MemoryHost::parent_of(const std::string& normalized, std::shared_ptr<Node>* parent) const {
  *parent = find(fake_parent(normalized));
  if (!*parent || (*parent)->type != FileType::directory) return FileResult::not_found;
  return FileResult::ok;
}

void MemoryHost::add_directory(const std::string& path, std::uint32_t mode) {
  std::string normalized = fake_normalize(path);
  if (normalized != "/") add_directory(fake_parent(normalized));
  auto node = find(normalized);
  if (!node) {
    node = make_node(FileType::directory);
    node->owner = node->group = 0;
    put_on_disk(normalized, node);
  }
  // Passing 0755 leaves an existing directory with the mode it has, so one made 0700 stays so.
  if (mode != 0755) node->mode = mode;
}

void MemoryHost::add_file(const std::string& path, std::string contents, std::uint32_t mode) {
  std::string normalized = fake_normalize(path);
  add_directory(fake_parent(normalized));
  // An existing file is written over in place, as its open readers see it.
  auto node = find(normalized);
  if (!node || node->type != FileType::regular) {
    node = make_node(FileType::regular);
    node->owner = node->group = 0;
  }
  node->data = std::move(contents);
  node->mode = mode;
  put_on_disk(normalized, node);
}

void MemoryHost::add_symlink(const std::string& path, const std::string& target) {
  std::string normalized = fake_normalize(path);
  add_directory(fake_parent(normalized));
  auto node = make_node(FileType::symbolic_link);
  node->owner = node->group = 0;
  node->data = target;
  put_on_disk(normalized, node);
}

void MemoryHost::add_hard_link(const std::string& path, const std::string& existing) {
  std::string normalized = fake_normalize(path);
  add_directory(fake_parent(normalized));
  nodes_[normalized] = find(fake_normalize(existing));
  // Noted here, for put_on_disk notes only names that are not in nodes_ yet, and this one now is.
  note_change(normalized, true);
  put_on_disk(normalized, nodes_[normalized]);
}

void MemoryHost::add_special(const std::string& path) {
  add_file(path, "");
  find(fake_normalize(path))->type = FileType::other;
}

void MemoryHost::set_owner(const std::string& path, std::uint32_t owner, std::uint32_t group) {
  if (auto node = find(fake_normalize(path))) {
    node->owner = owner;
    node->group = group;
  }
}

void MemoryHost::set_mode(const std::string& path, std::uint32_t mode) {
  if (auto node = find(fake_normalize(path))) node->mode = mode;
}

std::optional<std::string> MemoryHost::contents(const std::string& path) const {
  auto node = find(fake_normalize(path));
  if (!node || node->type != FileType::regular) return std::nullopt;
  return node->data;
}

std::optional<std::uint32_t> MemoryHost::mode(const std::string& path) const {
  auto node = find(fake_normalize(path));
  if (!node) return std::nullopt;
  return node->mode;
}

std::optional<std::uint32_t> MemoryHost::owner(const std::string& path) const {
  auto node = find(fake_normalize(path));
  if (!node) return std::nullopt;
  return node->owner;
}

// The marks tell the types apart: "/work/" is a directory, "/work/l@" a symbolic link, and a bare
// path anything else. The root is left out.
std::vector<std::string> MemoryHost::tree() const {
  std::vector<std::string> paths;
  for (const auto& [path, node] : nodes_) {
    if (path == "/") continue;
    paths.push_back(node->type == FileType::directory       ? path + "/"
                    : node->type == FileType::symbolic_link ? path + "@"
                                                            : path);
  }
  return paths;
}

void MemoryHost::open_elsewhere(const std::string& path, Opening opening) {
  if (auto node = find(fake_normalize(path))) node->elsewhere.push_back(opening);
}

bool MemoryHost::write_locked(const std::string& path) const {
  auto node = find(fake_normalize(path));
  return node && node->write_locks > 0;
}

// When run_as is not 0 the answer is yes without a look, so a lock that depends on it is refused.
bool MemoryHost::written_elsewhere(const Node& node) const {
  if (run_as != 0) return true;
  return std::any_of(node.elsewhere.begin(), node.elsewhere.end(), [](const Opening& other) { return other.for_writing; });
}

// Only OpenMode::read follows a link in the last place. For the other modes the link itself is the
// node: the no_follow modes answer not_regular, and create_new answers exists even if the link
// leads nowhere. The descriptor limit is checked before the path, so at the limit even a missing
// file gives no_descriptors.
FileResult MemoryHost::open_file(const std::string& path, OpenMode mode, std::uint32_t create_mode,
                               std::unique_ptr<HostFile>* file, FileInfo* info) {
  file->reset();
  if (open_file_limit && open_files_ >= *open_file_limit) return FileResult::no_descriptors;
  bool follow = mode == OpenMode::read;
  std::string real;
  std::string spelled;
  if (FileResult result = resolve(path, follow, &real, run_as == 0, &spelled); result != FileResult::ok) return result;
  std::shared_ptr<Node> parent;
  if (FileResult result = parent_of(real, &parent); result != FileResult::ok) return result;
  std::shared_ptr<Node> node = find(real);
  // A path written with a trailing '/' names a directory or nothing.
  bool wants_directory = path.size() > 1 && path.back() == '/';
  switch (mode) {
    case OpenMode::read:
    case OpenMode::read_no_follow:
    case OpenMode::write_no_follow:
      if (!node) return FileResult::not_found;
      if (node->type == FileType::directory) return FileResult::is_directory;
      if (node->type != FileType::regular || wants_directory) {
        return wants_directory ? FileResult::not_found : FileResult::not_regular;
      }
      if (!may(*node, mode == OpenMode::write_no_follow ? WRITE : READ)) return FileResult::other_error;
      break;
    case OpenMode::create_new:
      if (node) return FileResult::exists;
      if (wants_directory) return FileResult::is_directory;
      if (!may_change(*parent, nullptr)) return FileResult::other_error;
      node = make_node(FileType::regular);
      // Only the nine permission bits are taken, and no mask is applied to them: 0666 stays 0666.
      node->mode = create_mode & 0777;
      // Entered directly, not through put_on_disk, so the simulated disk is not told here that the
      // name exists.
      nodes_[real] = node;
      note_change(real, true);
      changes.push_back("create " + real);
      break;
  }
  ++open_files_;
  if (info != nullptr && mode != OpenMode::create_new) *info = info_of(*node, real, spelled);
  *file = open_memory_file(*this, node, real, spelled, mode == OpenMode::write_no_follow || mode == OpenMode::create_new,
                           appending_);
  return FileResult::ok;
}

FileResult MemoryHost::open_for_appending(const std::string& path, std::uint32_t create_mode,
                                          std::unique_ptr<HostFile>* file) {
  // open_file has no parameter for this, so the flag carries it to open_memory_file and must be
  // off again before any other opening.
  appending_ = true;
  // The calls name MemoryHost so that a derived class's open_file is not called. An existing file
  // is opened with its contents kept; only not_found leads to creating one.
  FileResult result = MemoryHost::open_file(path, OpenMode::write_no_follow, 0, file);
  if (result == FileResult::not_found) result = MemoryHost::open_file(path, OpenMode::create_new, create_mode, file);
  appending_ = false;
  return result;
}

FileResult MemoryHost::look(const std::string& path, bool follow_last, FileInfo* info) {
  std::string real;
  std::string spelled;
  if (FileResult result = resolve(path, follow_last, &real, false, &spelled); result != FileResult::ok) return result;
  auto node = find(real);
  if (!node) return FileResult::not_found;
  *info = info_of(*node, real, spelled);
  return FileResult::ok;
}

FileResult MemoryHost::stat(const std::string& path, FileInfo* info) { return look(path, true, info); }

FileResult MemoryHost::link_info(const std::string& path, FileInfo* info) { return look(path, false, info); }

FileResult MemoryHost::read_link(const std::string& path, std::string* target) {
  std::string real;
  if (FileResult result = resolve(path, false, &real); result != FileResult::ok) return result;
  auto node = find(real);
  if (!node) return FileResult::not_found;
  if (node->type != FileType::symbolic_link) return FileResult::other_error;
  *target = node->data;
  return FileResult::ok;
}

// Gives the path with links followed but with the letters as the caller wrote them: on a volume
// that folds case, "/work/FILE" stays so even when the tree holds "/work/file".
FileResult MemoryHost::real_path(const std::string& path, std::string* real) {
  std::string found;
  std::string spelled;
  if (FileResult result = resolve(path, true, &found, false, &spelled); result != FileResult::ok) return result;
  if (!find(found)) return FileResult::not_found;
  *real = spelled;
  return FileResult::ok;
}

FileInfo MemoryHost::info_of(const Node& node, const std::string& normalized, const std::string& spelled) const {
  FileInfo info;
  info.type = node.type;
  info.size = node.type == FileType::regular ? node.data.size() : 0;
  info.mode = node.mode;
  info.owner = node.owner;
  info.group = node.group;
  info.device = device_of(normalized);
  info.inode = node.inode;
  info.modified = node.modified;
  // Each other spelling of a name, its own inode number.
  if (!spelled.empty() && spelled != normalized) {
    // A spelling seen before keeps its number. A new one gets the next: the first SPELLING_INODES
    // + 0, the second SPELLING_INODES + 1.
    info.inode = spelling_inodes_.emplace(spelled, SPELLING_INODES + spelling_inodes_.size()).first->second;
  }
  info.links = static_cast<std::uint64_t>(
      std::count_if(nodes_.begin(), nodes_.end(), [&node](const auto& named) { return named.second.get() == &node; }));
  return info;
}

void MemoryHost::add_mount(const std::string& path) {
  add_directory(path);
  mounts_.push_back(fake_normalize(path));
}

// The innermost mount wins. With mounts "/a" and "/a/b" added in that order, "/a/b/c" is on device
// 3 and "/a/c" on 2; "/ab" is on 1, as the added "/" keeps it from matching "/a".
std::uint64_t MemoryHost::device_of(const std::string& normalized) const {
  std::uint64_t device = 1;
  std::size_t longest = 0;
  for (std::size_t i = 0; i < mounts_.size(); ++i) {
    const std::string& mount = mounts_[i];
    bool inside = normalized == mount || normalized.rfind(mount + "/", 0) == 0;
    if (inside && mount.size() > longest) {
      longest = mount.size();
      device = i + 2;
    }
  }
  return device;
}

std::string MemoryHost::file_system_of(const std::string& normalized) const {
  std::uint64_t device = device_of(normalized);
  return device == 1 ? "/" : mounts_[device - 2];
}

FileResult MemoryHost::list_directory(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  std::string real;
  if (FileResult result = resolve(path, true, &real); result != FileResult::ok) return result;
  auto node = find(real);
  if (!node || node->type != FileType::directory) return FileResult::not_found;
  if (!may(*node, READ)) return FileResult::other_error;
  std::string prefix = real == "/" ? "/" : real + "/";
  // The map is sorted, so all that lies below the directory stands in one run. From "/work/a" and
  // "/work/a/b" under "/work/" only "a" is taken, for the second has a further "/".
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end() && it->first.rfind(prefix, 0) == 0; ++it) {
    if (it->first.find('/', prefix.size()) == std::string::npos) names->push_back(it->first.substr(prefix.size()));
  }
  // The host gives no order; tests must not rely on one.
  std::reverse(names->begin(), names->end());
  return FileResult::ok;
}

FileResult MemoryHost::remove_file(const std::string& path) {
  std::string real;
  if (FileResult result = resolve(path, false, &real); result != FileResult::ok) return result;
  auto node = find(real);
  if (!node) return FileResult::not_found;
  if (node->type == FileType::directory) return FileResult::is_directory;
  std::shared_ptr<Node> parent;
  if (FileResult result = parent_of(real, &parent); result != FileResult::ok) return result;
  if (!may_change(*parent, node.get())) return FileResult::other_error;
  // The name must go before release_if_unnamed looks for names. "node" still holds the file, and
  // so does each opening of it, so open files can be read on.
  nodes_.erase(real);
  note_change(real, false);
  changes.push_back("remove " + real);
  release_if_unnamed(node);
  return FileResult::ok;
}

// Neither last link is followed, so a link is itself renamed or linked. Only the source must
// exist; whether the target does is left to the caller.
FileResult MemoryHost::source_and_target(const std::string& from, const std::string& to, std::string* source,
                                       std::string* target, std::shared_ptr<Node>* node) {
  if (FileResult result = resolve(from, false, source); result != FileResult::ok) return result;
  if (FileResult result = resolve(to, false, target); result != FileResult::ok) return result;
  *node = find(*source);
  return *node ? FileResult::ok : FileResult::not_found;
}

// The refusals come before the first change, so a rename that fails leaves the tree as it was. An
// existing directory is not replaced, even with "replace" set.
FileResult MemoryHost::rename(const std::string& from, const std::string& to, bool replace) {
  std::string source;
  std::string target;
  std::shared_ptr<Node> node;
  if (FileResult result = source_and_target(from, to, &source, &target, &node); result != FileResult::ok) {
    return result;
  }
  std::shared_ptr<Node> from_parent;
  std::shared_ptr<Node> parent;
  if (FileResult result = parent_of(source, &from_parent); result != FileResult::ok) return result;
  if (FileResult result = parent_of(target, &parent); result != FileResult::ok) return result;
  if (device_of(source) != device_of(target)) return FileResult::cross_device;
  auto existing = find(target);
  if (existing) {
    if (!replace) return FileResult::exists;
    if (existing->type == FileType::directory) return FileResult::is_directory;
  }
  if (!may_change(*from_parent, node.get()) || !may_change(*parent, existing.get())) return FileResult::other_error;
  if (folds_letter_case) {
    // The file keeps the inode number that it had as the rename spelled it,
    // under its new name as the rename spelled that.
    std::string found;
    std::string from_spelled;
    std::string to_spelled;
    // Both paths resolved a moment ago and nothing has changed since, so only the spellings are
    // wanted here.
    ignore_result(resolve(from, false, &found, false, &from_spelled));
    ignore_result(resolve(to, false, &found, false, &to_spelled));
    auto spelled_as = spelling_inodes_.find(from_spelled);
    std::uint64_t inode = spelled_as == spelling_inodes_.end() || from_spelled == source ? node->inode : spelled_as->second;
    if (to_spelled != target) spelling_inodes_[to_spelled] = inode;
  }
  // Erased first: if source and target are one path, the other order would lose the file.
  nodes_.erase(source);
  nodes_[target] = node;
  if (node->type == FileType::directory) {
    // Everything below a directory goes with it.
    std::string below = source + "/";
    // Collected first and entered afterwards, so that the walk does not meet names it has just
    // added. In a rename from "/a" to "/b", "/a/x/y" keeps its tail "/x/y" and becomes "/b/x/y".
    std::vector<std::pair<std::string, std::shared_ptr<Node>>> moved;
    for (auto it = nodes_.lower_bound(below); it != nodes_.end() && it->first.rfind(below, 0) == 0;) {
      moved.emplace_back(target + it->first.substr(source.size()), it->second);
      it = nodes_.erase(it);
    }
    for (auto& [name, named] : moved) nodes_[name] = std::move(named);
  }
  note_change(source, false);
  note_change(target, true);
  changes.push_back("rename " + target);
  if (existing) release_if_unnamed(existing);
  return FileResult::ok;
}

FileResult MemoryHost::link(const std::string& existing, const std::string& path) {
  if (!hard_links) return FileResult::unsupported;
  std::string source;
  std::string target;
  std::shared_ptr<Node> node;
  if (FileResult result = source_and_target(existing, path, &source, &target, &node);
      result != FileResult::ok) {
    return result;
  }
  std::shared_ptr<Node> parent;
  if (FileResult result = parent_of(target, &parent); result != FileResult::ok) return result;
  if (find(target)) return FileResult::exists;
  if (node->type == FileType::directory) return FileResult::unsupported;
  if (device_of(source) != device_of(target)) return FileResult::cross_device;
  // As with fs.protected_hardlinks: only a file of one's own, or one that
  // one may read and write.
  if (acting.user != 0 && node->owner != acting.user && !may(*node, READ | WRITE)) return FileResult::unsupported;
  if (!may_change(*parent, nullptr)) return FileResult::other_error;
  nodes_[target] = node;
  note_change(target, true);
  changes.push_back("link " + target);
  return FileResult::ok;
}

FileResult MemoryHost::sync_directory(const std::string& path) {
  std::string real;
  if (FileResult result = resolve(path, true, &real); result != FileResult::ok) return result;
  auto node = find(real);
  if (!node || node->type != FileType::directory) return FileResult::not_found;
  if (disk_ != nullptr) disk_->directory_synced(real);
  changes.push_back("sync_directory " + real);
  return FileResult::ok;
}

std::optional<std::int64_t> MemoryHost::process_start_time(long other) {
  if (!process_running(other)) return std::nullopt;
  // A running process with no start time on record counts as started at 0; nullopt is kept for one
  // that does not run.
  auto started = process_started.find(other);
  return started == process_started.end() ? 0 : started->second;
}

// A file lives on as long as it has a name or an opening. This is called when either goes, from
// remove_file, rename and MemoryFile, and tells the disk only when the last of both is gone.
void MemoryHost::release_if_unnamed(const std::shared_ptr<Node>& node) {
  if (disk_ == nullptr || node->openings > 0) return;
  for (const auto& [path, named] : nodes_) {
    if (named == node) return;
  }
  disk_->file_released(node);
}

// False as well when the path does not resolve. The last component may be missing, so it can be
// asked for a file not made yet.
bool MemoryHost::renames_reach_disk_whole(const std::string& path) {
  std::string real;
  return resolve(path, true, &real) == FileResult::ok && journals_renames.count(file_system_of(real)) > 0;
}

// For setting up the tree: the name is in the live tree and on the simulated disk at once. A watch
// hears of it here only if the name is new.
void MemoryHost::put_on_disk(const std::string& normalized, const std::shared_ptr<Node>& node) {
  if (nodes_.count(normalized) == 0) note_change(normalized, true);
  nodes_[normalized] = node;
  if (disk_ != nullptr) disk_->stands(normalized, node);
}

// Reports to two watches: that on the path itself gets an entry with an empty name and the last
// flag set, that on its parent gets the bare name, "a" for "/work/a".
void MemoryHost::note_change(const std::string& normalized, bool added) {
  for (const auto& [directory, watch] : watched_) {
    if (directory == normalized) noted_.push_back({watch, "", false, true});
  }
  auto parent = watched_.find(fake_parent(normalized));
  if (parent != watched_.end()) noted_.push_back({parent->second, normalized.substr(normalized.rfind('/') + 1), added});
}

FileResult MemoryHost::watch_directory(const std::string& path, int* watch) {
  if (!watches_directories) return FileResult::unsupported;
  std::string real;
  if (FileResult result = resolve(path, true, &real); result != FileResult::ok) return result;
  auto node = find(real);
  if (!node || node->type != FileType::directory) return FileResult::not_found;
  if (!may(*node, READ)) return FileResult::other_error;
  // One watch per directory, however it was named.
  auto known = watched_.emplace(real, static_cast<int>(watched_.size()) + 1).first;
  *watch = known->second;
  return FileResult::ok;
}

FileResult MemoryHost::directory_changes(std::vector<DirectoryChange>* taken) {
  taken->clear();
  // An overflow is told once: the noted changes are dropped with it, so the caller cannot learn
  // from here what changed, and the next call works again.
  if (watch_overflows) {
    watch_overflows = false;
    noted_.clear();
    return FileResult::other_error;
  }
  taken->swap(noted_);
  return FileResult::ok;
}

// Starts the machine anew with the given tree. The raised boot number makes a MemoryFile opened
// earlier fail its reads and writes, and keeps its release from counting down the numbers that are
// set to 0 here.
void MemoryHost::restart(Nodes names) {
  ++boot_;
  open_files_ = 0;
  nodes_ = std::move(names);
  // The run's watches ended with it.
  watched_.clear();
  noted_.clear();
  for (const auto& [path, node] : nodes_) {
    node->shared_locks = 0;
    node->write_locks = 0;
    node->openings = 0;
    node->elsewhere.clear();
  }
  other_processes.clear();
  // Never a process id of a run before the restart.
  pid += 1000;
  stop = 0;
}

std::optional<std::string> MemoryHost::environment(const std::string& name) {
  auto it = environment_.find(name);
  if (it == environment_.end()) return std::nullopt;
  return it->second;
}

std::optional<Identity> MemoryHost::identity_of(std::uint32_t user) {
  auto it = users.find(user);
  if (it == users.end()) return std::nullopt;
  return it->second;
}

// Checks run_as, which stays as it is, not the acting user: a run started as 0 can take on one
// user and later another.
FileResult MemoryHost::act_as(const Identity& identity) {
  if (run_as != 0) return FileResult::other_error;
  acting = identity;
  return FileResult::ok;
}

namespace {

// A directory of the tree, known by the node it is, not by its path.
class MemoryDirectory : public HostDirectory {
 public:
  MemoryDirectory(std::shared_ptr<MemoryHost::Node> node, std::string path)
      : node_(std::move(node)), path_(std::move(path)) {}
  const std::string& shown_path() const override { return path_; }
  const MemoryHost::Node* node() const { return node_.get(); }

 private:
  // Holding the node keeps its address from being used again after the directory is removed;
  // where_now compares addresses.
  std::shared_ptr<MemoryHost::Node> node_;
  std::string path_;
};

}  // namespace

// The handle is tied to the node; the path is kept as the caller wrote it, for showing only. A
// path to something other than a directory gives not_regular.
FileResult MemoryHost::open_directory(const std::string& path, std::unique_ptr<HostDirectory>* directory,
                                      FileInfo* info) {
  directory->reset();
  std::string real;
  std::string spelled;
  if (FileResult result = resolve(path, true, &real, run_as == 0, &spelled); result != FileResult::ok) return result;
  std::shared_ptr<Node> node = find(real);
  if (!node) return FileResult::not_found;
  if (node->type != FileType::directory) return FileResult::not_regular;
  if (!may(*node, READ)) return FileResult::other_error;
  if (info != nullptr) *info = info_of(*node, real, spelled);
  *directory = std::make_unique<MemoryDirectory>(node, path);
  return FileResult::ok;
}

// Searches the whole tree for the node, so a directory opened as "/a" and renamed to "/b" gives
// "/b", and a removed one not_found. The handle must come from this host's open_directory, since
// the cast assumes a MemoryDirectory.
FileResult MemoryHost::where_now(const HostDirectory& directory, std::string* path) const {
  const Node* node = static_cast<const MemoryDirectory&>(directory).node();
  // A directory has one name at most: the node is found wherever it went.
  for (const auto& [name, named] : nodes_) {
    if (named.get() == node) {
      *path = name;
      return FileResult::ok;
    }
  }
  return FileResult::not_found;
}

// The calls on handles go to path_steps_, which the constructor gave this host and where_now to
// work with, so they need no code of their own for the tree.
FileResult MemoryHost::open_file_at(HostDirectory& directory, const std::string& name, OpenMode mode,
                                    std::uint32_t create_mode, std::unique_ptr<HostFile>* file, FileInfo* info) {
  return path_steps_.open_file_at(directory, name, mode, create_mode, file, info);
}

FileResult MemoryHost::link_info_at(HostDirectory& directory, const std::string& name, FileInfo* info) {
  return path_steps_.link_info_at(directory, name, info);
}

FileResult MemoryHost::list_directory_at(HostDirectory& directory, std::vector<std::string>* names) {
  return path_steps_.list_directory_at(directory, names);
}

FileResult MemoryHost::remove_file_at(HostDirectory& directory, const std::string& name) {
  return path_steps_.remove_file_at(directory, name);
}

FileResult MemoryHost::rename_at(HostDirectory* from_directory, const std::string& from, HostDirectory* to_directory,
                                 const std::string& to, bool replace) {
  return path_steps_.rename_at(from_directory, from, to_directory, to, replace);
}

FileResult MemoryHost::link_at(HostDirectory* from_directory, const std::string& existing,
                               HostDirectory* to_directory, const std::string& path) {
  return path_steps_.link_at(from_directory, existing, to_directory, path);
}

FileResult MemoryHost::sync_directory_at(HostDirectory& directory) { return path_steps_.sync_directory_at(directory); }

}  // namespace vantrope
