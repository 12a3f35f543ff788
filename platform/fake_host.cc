#include "platform/fake_host.h"

#include <algorithm>

namespace vantrope {
namespace {

constexpr std::uint32_t READ = 4;
constexpr std::uint32_t WRITE = 2;
constexpr std::uint32_t SEARCH = 1;
constexpr int MAX_LINKS = 40;

std::string parent_path(const std::string& normalized) {
  std::size_t slash = normalized.rfind('/');
  return slash == 0 ? "/" : normalized.substr(0, slash);
}

std::string join(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

std::vector<std::string> components_of(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The entries of `tree` that lie directly in `directory`.
template <typename Tree>
auto entries_in(Tree& tree, const std::string& directory) {
  std::string prefix = directory == "/" ? "/" : directory + "/";
  auto begin = tree.lower_bound(prefix);
  auto end = begin;
  std::vector<decltype(begin)> entries;
  for (; end != tree.end() && end->first.rfind(prefix, 0) == 0; ++end) {
    if (end->first.find('/', prefix.size()) == std::string::npos) entries.push_back(end);
  }
  return entries;
}

class FakeFile : public HostFile {
 public:
  // Opened either for reading or for writing, never both.
  // `spelled`: the path as the opening spelled it, which a volume that folds
  // letter case itself tells by an inode number of its own.
  FakeFile(FakeHost& host, std::shared_ptr<FakeHost::Node> node, std::string path, std::string spelled, bool writing)
      : host_(host),
        node_(std::move(node)),
        path_(std::move(path)),
        spelled_(std::move(spelled)),
        writing_(writing),
        boot_(host.boot()) {}
  ~FakeFile() override { release(); }

  FileResult read(char* buffer, std::size_t capacity, std::size_t* got) override {
    *got = 0;
    if (writing_ || !alive()) return FileResult::other_error;
    if (FileResult fault = host_.check(FakeHost::Op::read, path_); fault != FileResult::ok) return fault;
    if (position_ < node_->data.size()) {
      *got = std::min(capacity, node_->data.size() - position_);
      node_->data.copy(buffer, *got, position_);
      position_ += *got;
    }
    return FileResult::ok;
  }

  FileResult write(const char* data, std::size_t size) override {
    if (!writing_ || !alive()) return FileResult::other_error;
    if (FileResult fault = host_.check(FakeHost::Op::write, path_); fault != FileResult::ok) return fault;
    std::size_t granted = 0;
    FileResult result = host_.take_space(size, &granted);
    node_->data.replace(position_, granted, data, granted);
    position_ += granted;
    return result;
  }

  FileResult copy_from(HostFile& source, std::size_t count, std::size_t* copied) override {
    *copied = 0;
    if (!writing_) return FileResult::other_error;
    std::string block(std::min<std::size_t>(count, 1 << 16), '\0');
    std::size_t got = 0;
    FileResult result = source.read(block.data(), block.size(), &got);
    if (result != FileResult::ok || got == 0) return result;
    if (!alive()) return FileResult::other_error;
    if (FileResult fault = host_.check(FakeHost::Op::write, path_); fault != FileResult::ok) return fault;
    result = host_.take_space(got, copied);
    node_->data.replace(position_, *copied, block, 0, *copied);
    position_ += *copied;
    return result;
  }

  FileResult info(FileInfo* info) override {
    *info = host_.info_of(*node_, path_, spelled_);
    return FileResult::ok;
  }

  FileResult set_mode(std::uint32_t mode) override {
    if (!alive()) return FileResult::other_error;
    if (FileResult fault = host_.check(FakeHost::Op::set_mode, path_); fault != FileResult::ok) return fault;
    node_->mode = mode & 07777;
    return FileResult::ok;
  }

  FileResult set_owner(std::uint32_t owner, std::uint32_t group) override {
    if (!alive() || host_.powered_off()) return FileResult::other_error;
    if (host_.acting.user != 0 && owner != node_->owner) return FileResult::other_error;
    node_->owner = owner;
    node_->group = group;
    return FileResult::ok;
  }

  FileResult truncate() override {
    if (!writing_ || !alive()) return FileResult::other_error;
    if (FileResult fault = host_.check(FakeHost::Op::truncate, path_); fault != FileResult::ok) return fault;
    node_->data.clear();
    node_->emptied_since_sync = true;
    host_.changes.push_back("empty " + path_);
    return FileResult::ok;
  }

  FileResult touch() override {
    if (!alive() || host_.powered_off()) return FileResult::other_error;
    host_.changes.push_back("touch " + path_);
    return FileResult::ok;
  }

  FileResult sync() override {
    if (!alive()) return FileResult::other_error;
    FileResult result = host_.check(FakeHost::Op::sync, path_);
    if (result != FileResult::ok) return result;
    if (!host_.file_syncs_put_nothing_on_disk) {
      node_->synced_data = node_->data;
      node_->emptied_since_sync = false;
    }
    host_.changes.push_back("sync " + path_);
    return result;
  }

  FileResult lock_shared() override {
    // A reader's record lock wants a file open for reading.
    if (writing_ || !alive()) return FileResult::other_error;
    if (FileResult fault = host_.check(FakeHost::Op::lock, path_); fault != FileResult::ok) return fault;
    bool whole_file_locked = false;
    for (const FakeHost::Opening& other : node_->elsewhere) {
      if (other.write_lock) return FileResult::locked;
      whole_file_locked |= other.whole_file_lock;
    }
    // A whole-file lock can be taken on a file opened only for reading.
    if (whole_file_locked && host_.written_elsewhere(*node_)) return FileResult::locked;
    if (!locked_) ++node_->shared_locks;
    locked_ = true;
    return FileResult::ok;
  }

  FileResult lock_exclusive() override {
    if (!alive()) return FileResult::other_error;
    if (FileResult fault = host_.check(FakeHost::Op::lock, path_); fault != FileResult::ok) return fault;
    // Taken through a second opening, for writing, with the rights in force.
    if (!host_.may(*node_, WRITE)) return FileResult::unsupported;
    bool read_locked = false;
    for (const FakeHost::Opening& other : node_->elsewhere) {
      if (other.write_lock) return FileResult::locked;
      read_locked |= other.read_lock;
    }
    if (read_locked && host_.written_elsewhere(*node_)) return FileResult::locked;
    if (!write_locked_) ++node_->write_locks;
    write_locked_ = true;
    return FileResult::ok;
  }

  FileResult close() override {
    FileResult fault = host_.check(FakeHost::Op::close, path_);
    release();
    return fault;
  }

 private:
  // A file opened before a crash is gone with its lock.
  bool alive() const { return boot_ == host_.boot(); }

  void release() {
    if (!node_) return;
    if (alive()) {
      if (locked_) --node_->shared_locks;
      if (write_locked_) --node_->write_locks;
      host_.file_closed();
    }
    node_.reset();
  }

  FakeHost& host_;
  std::shared_ptr<FakeHost::Node> node_;
  std::string path_;
  std::string spelled_;
  std::size_t position_ = 0;
  bool writing_;
  bool locked_ = false;
  bool write_locked_ = false;
  std::uint64_t boot_;
};

}  // namespace

FakeHost::FakeHost() {
  put_on_disk("/", make_node(FileType::directory));
  add_directory("/work");
}

std::shared_ptr<FakeHost::Node> FakeHost::make_node(FileType type) {
  auto node = std::make_shared<Node>();
  node->type = type;
  node->mode = type == FileType::directory ? 0755 : type == FileType::symbolic_link ? 0777 : 0644;
  node->inode = next_inode_++;
  node->owner = acting.user;
  node->group = acting.group;
  return node;
}

std::string FakeHost::normalize(const std::string& path) const {
  std::string full = (!path.empty() && path[0] == '/') ? path : "/work/" + path;
  std::vector<std::string> parts;
  for (const std::string& part : components_of(full)) {
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (part != ".") {
      parts.push_back(part);
    }
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

bool FakeHost::may(const Node& node, std::uint32_t access) const {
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

bool FakeHost::may_change(const Node& directory, const Node* node) const {
  if (!may(directory, WRITE | SEARCH)) return false;
  if (acting.user == 0 || node == nullptr || !(directory.mode & 01000)) return true;
  return node->owner == acting.user || directory.owner == acting.user;
}

FileResult FakeHost::resolve(const std::string& path, bool follow_last, std::string* real, bool trusted_links_only,
                             std::string* spelled) const {
  std::vector<std::string> pending = components_of(normalize(path));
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
      at = parent_path(at);
      spelled_at = parent_path(spelled_at);
      continue;
    }
    std::string next = join(at, part);
    auto node = find(next);
    // A volume that folds letter case finds the one name that it holds in
    // any spelling.
    if (!node && folds_letter_case) {
      for (const auto& entry : entries_in(nodes_, at)) {
        if (FoldedEqual{}(entry->first.substr(next.size() - part.size()), part)) {
          next = entry->first;
          node = entry->second;
          break;
        }
      }
    }
    if (node && node->type == FileType::symbolic_link && (!pending.empty() || follow_last)) {
      if (++links > MAX_LINKS) return FileResult::other_error;
      if (trusted_links_only && node->owner != 0 && node->owner != acting.user) return FileResult::other_error;
      std::vector<std::string> target = components_of(node->data);
      pending.insert(pending.end(), target.rbegin(), target.rend());
      if (!node->data.empty() && node->data[0] == '/') at = spelled_at = "/";
      continue;
    }
    at = next;
    spelled_at = join(spelled_at, part);
  }
  *real = at;
  if (spelled != nullptr) *spelled = spelled_at;
  return FileResult::ok;
}

std::shared_ptr<FakeHost::Node> FakeHost::find(const std::string& normalized) const {
  auto it = nodes_.find(normalized);
  return it == nodes_.end() ? nullptr : it->second;
}

FileResult FakeHost::parent_of(const std::string& normalized, std::shared_ptr<Node>* parent) const {
  *parent = find(parent_path(normalized));
  if (!*parent || (*parent)->type != FileType::directory) return FileResult::not_found;
  return FileResult::ok;
}

void FakeHost::add_directory(const std::string& path, std::uint32_t mode) {
  std::string normalized = normalize(path);
  if (normalized != "/") add_directory(parent_path(normalized));
  auto node = find(normalized);
  if (!node) {
    node = make_node(FileType::directory);
    node->owner = node->group = 0;
    put_on_disk(normalized, node);
  }
  if (mode != 0755) node->mode = mode;
}

void FakeHost::add_file(const std::string& path, std::string contents, std::uint32_t mode) {
  std::string normalized = normalize(path);
  add_directory(parent_path(normalized));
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

void FakeHost::add_symlink(const std::string& path, const std::string& target) {
  std::string normalized = normalize(path);
  add_directory(parent_path(normalized));
  auto node = make_node(FileType::symbolic_link);
  node->owner = node->group = 0;
  node->data = target;
  put_on_disk(normalized, node);
}

void FakeHost::add_hard_link(const std::string& path, const std::string& existing) {
  std::string normalized = normalize(path);
  add_directory(parent_path(normalized));
  nodes_[normalized] = find(normalize(existing));
  note_change(normalized, true);
  put_on_disk(normalized, nodes_[normalized]);
}

void FakeHost::add_special(const std::string& path) {
  add_file(path, "");
  find(normalize(path))->type = FileType::other;
}

void FakeHost::set_owner(const std::string& path, std::uint32_t owner, std::uint32_t group) {
  if (auto node = find(normalize(path))) {
    node->owner = owner;
    node->group = group;
  }
}

void FakeHost::set_mode(const std::string& path, std::uint32_t mode) {
  if (auto node = find(normalize(path))) node->mode = mode;
}

std::optional<std::string> FakeHost::contents(const std::string& path) const {
  auto node = find(normalize(path));
  if (!node || node->type != FileType::regular) return std::nullopt;
  return node->data;
}

std::optional<std::uint32_t> FakeHost::mode(const std::string& path) const {
  auto node = find(normalize(path));
  if (!node) return std::nullopt;
  return node->mode;
}

std::optional<std::uint32_t> FakeHost::owner(const std::string& path) const {
  auto node = find(normalize(path));
  if (!node) return std::nullopt;
  return node->owner;
}

std::vector<std::string> FakeHost::tree() const {
  std::vector<std::string> paths;
  for (const auto& [path, node] : nodes_) {
    if (path == "/") continue;
    paths.push_back(node->type == FileType::directory       ? path + "/"
                    : node->type == FileType::symbolic_link ? path + "@"
                                                            : path);
  }
  return paths;
}

void FakeHost::open_elsewhere(const std::string& path, Opening opening) {
  if (auto node = find(normalize(path))) node->elsewhere.push_back(opening);
}

bool FakeHost::write_locked(const std::string& path) const {
  auto node = find(normalize(path));
  return node && node->write_locks > 0;
}

bool FakeHost::written_elsewhere(const Node& node) const {
  if (run_as != 0) return true;
  return std::any_of(node.elsewhere.begin(), node.elsewhere.end(), [](const Opening& other) { return other.for_writing; });
}

void FakeHost::fail(Op op, const std::string& path_part, FileResult result, int skip, int times) {
  faults_.push_back({op, path_part, result, skip, times});
}

FileResult FakeHost::check(Op op, const std::string& path) {
  if (powered_off()) return FileResult::other_error;
  if (before) before(op, path);
  for (Fault& fault : faults_) {
    if (fault.op != op || path.find(fault.path_part) == std::string::npos) continue;
    if (fault.skip > 0) {
      --fault.skip;
      continue;
    }
    if (fault.times == 0) continue;
    if (fault.times > 0) --fault.times;
    return fault.result;
  }
  return FileResult::ok;
}

FileResult FakeHost::take_space(std::size_t wanted, std::size_t* granted) {
  *granted = wanted;
  if (!space_left) return FileResult::ok;
  *granted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, *space_left));
  *space_left -= *granted;
  return *granted == wanted ? FileResult::ok : FileResult::no_space;
}

FileResult FakeHost::open_file(const std::string& path, OpenMode mode, std::uint32_t create_mode,
                               std::unique_ptr<HostFile>* file, FileInfo* info) {
  file->reset();
  Op op = mode == OpenMode::create_new ? Op::create : Op::open_read;
  if (FileResult fault = check(op, normalize(path)); fault != FileResult::ok) return fault;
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
      node->mode = create_mode & 0777;
      nodes_[real] = node;
      note_change(real, true);
      changes.push_back("create " + real);
      break;
  }
  ++open_files_;
  if (info != nullptr && mode != OpenMode::create_new) *info = info_of(*node, real, spelled);
  *file = std::make_unique<FakeFile>(*this, node, real, spelled,
                                     mode == OpenMode::write_no_follow || mode == OpenMode::create_new);
  return FileResult::ok;
}

FileResult FakeHost::look(const std::string& path, bool follow_last, FileInfo* info) {
  std::string real;
  if (FileResult result = check(Op::look, normalize(path)); result != FileResult::ok) return result;
  std::string spelled;
  if (FileResult result = resolve(path, follow_last, &real, false, &spelled); result != FileResult::ok) return result;
  auto node = find(real);
  if (!node) return FileResult::not_found;
  *info = info_of(*node, real, spelled);
  return FileResult::ok;
}

FileResult FakeHost::stat(const std::string& path, FileInfo* info) { return look(path, true, info); }

FileResult FakeHost::link_info(const std::string& path, FileInfo* info) { return look(path, false, info); }

FileResult FakeHost::read_link(const std::string& path, std::string* target) {
  std::string real;
  if (FileResult result = resolve(path, false, &real); result != FileResult::ok) return result;
  auto node = find(real);
  if (!node) return FileResult::not_found;
  if (node->type != FileType::symbolic_link) return FileResult::other_error;
  *target = node->data;
  return FileResult::ok;
}

FileResult FakeHost::real_path(const std::string& path, std::string* real) {
  std::string found;
  std::string spelled;
  if (FileResult result = resolve(path, true, &found, false, &spelled); result != FileResult::ok) return result;
  if (!find(found)) return FileResult::not_found;
  *real = spelled;
  return FileResult::ok;
}

FileInfo FakeHost::info_of(const Node& node, const std::string& normalized, const std::string& spelled) const {
  FileInfo info;
  info.type = node.type;
  info.size = node.type == FileType::regular ? node.data.size() : 0;
  info.mode = node.mode;
  info.owner = node.owner;
  info.group = node.group;
  info.device = device_of(normalized);
  info.inode = node.inode;
  // Each other spelling of a name, its own inode number.
  if (!spelled.empty() && spelled != normalized) {
    info.inode = spelling_inodes_.emplace(spelled, SPELLING_INODES + spelling_inodes_.size()).first->second;
  }
  info.links = static_cast<std::uint64_t>(
      std::count_if(nodes_.begin(), nodes_.end(), [&node](const auto& named) { return named.second.get() == &node; }));
  return info;
}

void FakeHost::add_mount(const std::string& path) {
  add_directory(path);
  mounts_.push_back(normalize(path));
}

std::uint64_t FakeHost::device_of(const std::string& normalized) const {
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

std::string FakeHost::file_system_of(const std::string& normalized) const {
  std::uint64_t device = device_of(normalized);
  return device == 1 ? "/" : mounts_[device - 2];
}

FileResult FakeHost::list_directory(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  std::string real;
  if (FileResult fault = check(Op::list, normalize(path)); fault != FileResult::ok) return fault;
  if (FileResult result = resolve(path, true, &real); result != FileResult::ok) return result;
  auto node = find(real);
  if (!node || node->type != FileType::directory) return FileResult::not_found;
  if (!may(*node, READ)) return FileResult::other_error;
  std::string prefix = real == "/" ? "/" : real + "/";
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end() && it->first.rfind(prefix, 0) == 0; ++it) {
    if (it->first.find('/', prefix.size()) == std::string::npos) names->push_back(it->first.substr(prefix.size()));
  }
  // The host gives no order; tests must not rely on one.
  std::reverse(names->begin(), names->end());
  return FileResult::ok;
}

FileResult FakeHost::remove_file(const std::string& path) {
  std::string real;
  if (FileResult fault = check(Op::remove, normalize(path)); fault != FileResult::ok) return fault;
  if (FileResult result = resolve(path, false, &real); result != FileResult::ok) return result;
  auto node = find(real);
  if (!node) return FileResult::not_found;
  if (node->type == FileType::directory) return FileResult::is_directory;
  std::shared_ptr<Node> parent;
  if (FileResult result = parent_of(real, &parent); result != FileResult::ok) return result;
  if (!may_change(*parent, node.get())) return FileResult::other_error;
  nodes_.erase(real);
  note_change(real, false);
  changes.push_back("remove " + real);
  return FileResult::ok;
}

FileResult FakeHost::source_and_target(Op op, const std::string& from, const std::string& to, std::string* source,
                                       std::string* target, std::shared_ptr<Node>* node) {
  if (FileResult fault = check(op, normalize(to)); fault != FileResult::ok) return fault;
  if (FileResult result = resolve(from, false, source); result != FileResult::ok) return result;
  if (FileResult result = resolve(to, false, target); result != FileResult::ok) return result;
  *node = find(*source);
  return *node ? FileResult::ok : FileResult::not_found;
}

FileResult FakeHost::rename(const std::string& from, const std::string& to, bool replace) {
  std::string source;
  std::string target;
  std::shared_ptr<Node> node;
  if (FileResult result = source_and_target(Op::rename, from, to, &source, &target, &node); result != FileResult::ok) {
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
    ignore_result(resolve(from, false, &found, false, &from_spelled));
    ignore_result(resolve(to, false, &found, false, &to_spelled));
    auto spelled_as = spelling_inodes_.find(from_spelled);
    std::uint64_t inode = spelled_as == spelling_inodes_.end() || from_spelled == source ? node->inode : spelled_as->second;
    if (to_spelled != target) spelling_inodes_[to_spelled] = inode;
  }
  nodes_.erase(source);
  nodes_[target] = node;
  note_change(source, false);
  note_change(target, true);
  changes.push_back("rename " + target);
  return FileResult::ok;
}

FileResult FakeHost::link(const std::string& existing, const std::string& path) {
  if (!hard_links) return FileResult::unsupported;
  std::string source;
  std::string target;
  std::shared_ptr<Node> node;
  if (FileResult result = source_and_target(Op::link, existing, path, &source, &target, &node);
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

FileResult FakeHost::sync_directory(const std::string& path) {
  std::string real;
  if (FileResult fault = check(Op::sync_directory, normalize(path)); fault != FileResult::ok) return fault;
  if (FileResult result = resolve(path, true, &real); result != FileResult::ok) return result;
  auto node = find(real);
  if (!node || node->type != FileType::directory) return FileResult::not_found;
  if (!directory_syncs_put_nothing_on_disk && journals_renames.count(file_system_of(real)) > 0) {
    commit(file_system_of(real));
  } else if (!directory_syncs_put_nothing_on_disk) {
    commit_entries(real);
  }
  changes.push_back("sync_directory " + real);
  return FileResult::ok;
}

bool FakeHost::renames_reach_disk_whole(const std::string& path) {
  std::string real;
  return resolve(path, true, &real) == FileResult::ok && journals_renames.count(file_system_of(real)) > 0;
}

void FakeHost::put_on_disk(const std::string& normalized, const std::shared_ptr<Node>& node) {
  node->synced_data = node->data;
  node->emptied_since_sync = false;
  if (nodes_.count(normalized) == 0) note_change(normalized, true);
  nodes_[normalized] = node;
  on_disk_[normalized] = node;
}

void FakeHost::note_change(const std::string& normalized, bool added) {
  for (const auto& [directory, watch] : watched_) {
    if (directory == normalized) noted_.push_back({watch, "", false, true});
  }
  auto parent = watched_.find(parent_path(normalized));
  if (parent != watched_.end()) noted_.push_back({parent->second, normalized.substr(normalized.rfind('/') + 1), added});
}

FileResult FakeHost::watch_directory(const std::string& path, int* watch) {
  if (!watches_directories) return FileResult::unsupported;
  std::string real;
  if (powered_off()) return FileResult::other_error;
  if (FileResult result = resolve(path, true, &real); result != FileResult::ok) return result;
  auto node = find(real);
  if (!node || node->type != FileType::directory) return FileResult::not_found;
  if (!may(*node, READ)) return FileResult::other_error;
  // One watch per directory, however it was named.
  auto known = watched_.emplace(real, static_cast<int>(watched_.size()) + 1).first;
  *watch = known->second;
  return FileResult::ok;
}

FileResult FakeHost::directory_changes(std::vector<DirectoryChange>* taken) {
  taken->clear();
  if (watch_overflows) {
    watch_overflows = false;
    noted_.clear();
    return FileResult::other_error;
  }
  taken->swap(noted_);
  return FileResult::ok;
}

void FakeHost::commit_entries(const std::string& directory) {
  for (auto entry : entries_in(on_disk_, directory)) on_disk_.erase(entry);
  for (auto entry : entries_in(nodes_, directory)) on_disk_[entry->first] = entry->second;
}

void FakeHost::commit(const std::string& path) {
  std::string top = normalize(path);
  std::uint64_t device = device_of(top);
  for (const auto& [at, node] : nodes_) {
    bool below = top == "/" || at == top || at.rfind(top + "/", 0) == 0;
    if (!below || device_of(at) != device) continue;
    if (node->type == FileType::directory) commit_entries(at);
    if (node->emptied_since_sync) {
      node->synced_data.clear();
      node->emptied_since_sync = false;
    }
  }
}

void FakeHost::crash() {
  power_cut_after.reset();
  ++boot_;
  open_files_ = 0;
  nodes_ = on_disk_;
  // The run's watches ended with it.
  watched_.clear();
  noted_.clear();
  for (const auto& [path, node] : nodes_) {
    node->data = node->synced_data;
    node->emptied_since_sync = false;
    node->shared_locks = 0;
    node->write_locks = 0;
    node->elsewhere.clear();
  }
  other_processes.clear();
  // Never a process id of a run before the crash.
  pid += 1000;
  stop = 0;
}

std::optional<std::string> FakeHost::environment(const std::string& name) {
  auto it = environment_.find(name);
  if (it == environment_.end()) return std::nullopt;
  return it->second;
}

std::optional<Identity> FakeHost::identity_of(std::uint32_t user) {
  auto it = users.find(user);
  if (it == users.end()) return std::nullopt;
  return it->second;
}

FileResult FakeHost::act_as(const Identity& identity) {
  if (run_as != 0) return FileResult::other_error;
  acting = identity;
  return FileResult::ok;
}

}  // namespace vantrope
