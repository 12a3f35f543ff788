#include "platform/fake_host.h"

#include <algorithm>

namespace vantrope {
namespace {

std::string parent_path(const std::string& normalized) {
  std::size_t slash = normalized.rfind('/');
  return slash == 0 ? "/" : normalized.substr(0, slash);
}

class FakeFile : public HostFile {
 public:
  FakeFile(FakeHost& host, std::shared_ptr<FakeHost::Node> node, std::string path)
      : host_(host), node_(std::move(node)), path_(std::move(path)) {}
  ~FakeFile() override { release(); }

  FileResult read(char* buffer, std::size_t capacity, std::size_t* got) override {
    *got = 0;
    if (FileResult fault = host_.check(FakeHost::Op::read, path_); fault != FileResult::ok) return fault;
    if (position_ < node_->data.size()) {
      *got = std::min(capacity, node_->data.size() - position_);
      node_->data.copy(buffer, *got, position_);
      position_ += *got;
    }
    return FileResult::ok;
  }

  FileResult write(const char* data, std::size_t size) override {
    if (FileResult fault = host_.check(FakeHost::Op::write, path_); fault != FileResult::ok) return fault;
    std::size_t granted = 0;
    FileResult result = host_.take_space(size, &granted);
    node_->data.replace(position_, granted, data, granted);
    position_ += granted;
    return result;
  }

  FileResult copy_from(HostFile& source, std::size_t count, std::size_t* copied) override {
    *copied = 0;
    std::string block(std::min<std::size_t>(count, 1 << 16), '\0');
    std::size_t got = 0;
    FileResult result = source.read(block.data(), block.size(), &got);
    if (result != FileResult::ok || got == 0) return result;
    if (FileResult fault = host_.check(FakeHost::Op::write, path_); fault != FileResult::ok) return fault;
    result = host_.take_space(got, copied);
    node_->data.replace(position_, *copied, block, 0, *copied);
    position_ += *copied;
    return result;
  }

  FileResult info(FileInfo* info) override {
    *info = host_.info_of(*node_, path_);
    return FileResult::ok;
  }

  FileResult set_mode(std::uint32_t mode) override {
    node_->mode = mode;
    return FileResult::ok;
  }

  FileResult sync() override { return host_.check(FakeHost::Op::sync, path_); }

  FileResult lock(bool /*wait*/) override {
    // Like flock: another open file of the same process conflicts too.
    if (node_->locked_elsewhere || (node_->locks > 0 && !locked_)) return FileResult::exists;
    if (!locked_) ++node_->locks;
    locked_ = true;
    return FileResult::ok;
  }

  FileResult close() override {
    FileResult fault = host_.check(FakeHost::Op::close, path_);
    release();
    return fault;
  }

 private:
  void release() {
    if (!node_) return;
    if (locked_) --node_->locks;
    node_.reset();
    host_.file_closed();
  }

  FakeHost& host_;
  std::shared_ptr<FakeHost::Node> node_;
  std::string path_;
  std::size_t position_ = 0;
  bool locked_ = false;
};

}  // namespace

FakeHost::FakeHost() {
  nodes_["/"] = make_node(true);
  add_directory("/work");
}

std::shared_ptr<FakeHost::Node> FakeHost::make_node(bool is_directory) {
  auto node = std::make_shared<Node>();
  node->is_directory = is_directory;
  node->mode = is_directory ? 0755 : 0644;
  node->inode = next_inode_++;
  return node;
}

std::string FakeHost::normalize(const std::string& path) const {
  std::string full = (!path.empty() && path[0] == '/') ? path : "/work/" + path;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= full.size()) {
    std::size_t end = std::min(full.find('/', start), full.size());
    std::string part = full.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::shared_ptr<FakeHost::Node> FakeHost::find(const std::string& normalized) const {
  auto it = nodes_.find(normalized);
  return it == nodes_.end() ? nullptr : it->second;
}

FileResult FakeHost::parent_of(const std::string& normalized, std::shared_ptr<Node>* parent) const {
  *parent = find(parent_path(normalized));
  if (!*parent || !(*parent)->is_directory) return FileResult::not_found;
  return FileResult::ok;
}

void FakeHost::add_directory(const std::string& path) {
  std::string normalized = normalize(path);
  if (normalized != "/") add_directory(parent_path(normalized));
  if (!find(normalized)) nodes_[normalized] = make_node(true);
}

void FakeHost::add_file(const std::string& path, std::string contents, std::uint32_t mode) {
  std::string normalized = normalize(path);
  add_directory(parent_path(normalized));
  // An existing file is written over in place, as its open readers see it.
  auto node = find(normalized);
  if (!node || node->is_directory) {
    node = make_node(false);
    nodes_[normalized] = node;
  }
  node->data = std::move(contents);
  node->mode = mode;
}

std::optional<std::string> FakeHost::contents(const std::string& path) const {
  auto node = find(normalize(path));
  if (!node || node->is_directory) return std::nullopt;
  return node->data;
}

std::optional<std::uint32_t> FakeHost::mode(const std::string& path) const {
  auto node = find(normalize(path));
  if (!node) return std::nullopt;
  return node->mode;
}

std::vector<std::string> FakeHost::tree() const {
  std::vector<std::string> paths;
  for (const auto& [path, node] : nodes_) {
    if (path != "/") paths.push_back(node->is_directory ? path + "/" : path);
  }
  return paths;
}

void FakeHost::lock_elsewhere(const std::string& path) {
  if (auto node = find(normalize(path))) node->locked_elsewhere = true;
}

void FakeHost::fail(Op op, const std::string& path_part, FileResult result, int skip, int times) {
  faults_.push_back({op, path_part, result, skip, times});
}

FileResult FakeHost::check(Op op, const std::string& path) {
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
                               std::unique_ptr<HostFile>* file) {
  file->reset();
  std::string normalized = normalize(path);
  Op op = mode == OpenMode::read ? Op::open_read : Op::create;
  if (FileResult fault = check(op, normalized); fault != FileResult::ok) return fault;
  std::shared_ptr<Node> parent;
  if (FileResult result = parent_of(normalized, &parent); result != FileResult::ok) return result;
  std::shared_ptr<Node> node = find(normalized);
  // A path written with a trailing '/' names a directory or nothing.
  bool wants_directory = path.size() > 1 && path.back() == '/';
  switch (mode) {
    case OpenMode::read:
      if (!node) return FileResult::not_found;
      if (node->is_directory) return FileResult::is_directory;
      if (wants_directory) return FileResult::not_found;
      break;
    case OpenMode::create_new:
      if (node) return FileResult::exists;
      if (wants_directory) return FileResult::is_directory;
      node = make_node(false);
      node->mode = create_mode & 0777;
      nodes_[normalized] = node;
      changes.push_back("create " + normalized);
      break;
    case OpenMode::truncate:
      if (!node) return FileResult::not_found;
      if (node->is_directory) return FileResult::is_directory;
      node->data.clear();
      changes.push_back("empty " + normalized);
      break;
  }
  ++open_files_;
  *file = std::make_unique<FakeFile>(*this, node, normalized);
  return FileResult::ok;
}

FileResult FakeHost::stat(const std::string& path, FileInfo* info) {
  std::string normalized = normalize(path);
  auto node = find(normalized);
  if (!node) return FileResult::not_found;
  *info = info_of(*node, normalized);
  return FileResult::ok;
}

FileInfo FakeHost::info_of(const Node& node, const std::string& normalized) const {
  FileInfo info;
  info.is_directory = node.is_directory;
  info.size = node.data.size();
  info.mode = node.mode;
  info.device = device_of(normalized);
  info.inode = node.inode;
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

FileResult FakeHost::list_directory(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  std::string normalized = normalize(path);
  if (FileResult fault = check(Op::list, normalized); fault != FileResult::ok) return fault;
  auto node = find(normalized);
  if (!node) return FileResult::not_found;
  if (!node->is_directory) return FileResult::not_found;
  std::string prefix = normalized == "/" ? "/" : normalized + "/";
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end() && it->first.rfind(prefix, 0) == 0; ++it) {
    if (it->first.find('/', prefix.size()) == std::string::npos) names->push_back(it->first.substr(prefix.size()));
  }
  // The host gives no order; tests must not rely on one.
  std::reverse(names->begin(), names->end());
  return FileResult::ok;
}

FileResult FakeHost::remove_file(const std::string& path) {
  std::string normalized = normalize(path);
  if (FileResult fault = check(Op::remove, normalized); fault != FileResult::ok) return fault;
  auto node = find(normalized);
  if (!node) return FileResult::not_found;
  if (node->is_directory) return FileResult::is_directory;
  nodes_.erase(normalized);
  changes.push_back("remove " + normalized);
  return FileResult::ok;
}

FileResult FakeHost::rename(const std::string& from, const std::string& to, bool replace) {
  std::string source = normalize(from);
  std::string target = normalize(to);
  if (FileResult fault = check(Op::rename, target); fault != FileResult::ok) return fault;
  auto node = find(source);
  if (!node) return FileResult::not_found;
  std::shared_ptr<Node> parent;
  if (FileResult result = parent_of(target, &parent); result != FileResult::ok) return result;
  if (device_of(source) != device_of(target)) return FileResult::cross_device;
  if (auto existing = find(target)) {
    if (!replace) return FileResult::exists;
    if (existing->is_directory) return FileResult::is_directory;
  }
  nodes_.erase(source);
  nodes_[target] = node;
  changes.push_back("rename " + target);
  return FileResult::ok;
}

FileResult FakeHost::sync_directory(const std::string& path) {
  std::string normalized = normalize(path);
  if (FileResult fault = check(Op::sync_directory, normalized); fault != FileResult::ok) return fault;
  auto node = find(normalized);
  if (!node) return FileResult::not_found;
  changes.push_back("sync_directory " + normalized);
  return FileResult::ok;
}

FileResult FakeHost::sync_file_system(const std::string& path) {
  std::string normalized = normalize(path);
  if (FileResult fault = check(Op::sync_file_system, normalized); fault != FileResult::ok) return fault;
  if (!find(normalized)) return FileResult::not_found;
  changes.push_back("sync_file_system " + normalized);
  return FileResult::ok;
}

std::optional<std::string> FakeHost::environment(const std::string& name) {
  auto it = environment_.find(name);
  if (it == environment_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vantrope
