/*
 * Keeps a disk image beside a cached tree and puts it back at a crash. The tree reports additions,
 * syncs, emptyings and releases; these update names in on_disk_ and bytes in files_ separately, so
 * a name can return with older bytes or none. Both maps share the tree's nodes, which lets a
 * removed or renamed file come back as the same node.
 */
#include "platform/fake_disk.h"

#include "platform/fake_paths.h"

namespace vantrope {

FakeDisk::FakeDisk(MemoryHost& tree) : tree_(tree) {
  for (const auto& [path, node] : tree_.nodes()) stands(path, node);
  tree_.set_disk(this);
}

FakeDisk::~FakeDisk() { tree_.set_disk(nullptr); }

// Makes an empty record on first use. The record holds the node itself, so that the address used
// as key cannot pass to a new node.
FakeDisk::Bytes& FakeDisk::bytes_of(const std::shared_ptr<MemoryHost::Node>& node) {
  Bytes& bytes = files_[node.get()];
  bytes.node = node;
  return bytes;
}

void FakeDisk::stands(const std::string& normalized, const std::shared_ptr<MemoryHost::Node>& node) {
  Bytes& bytes = bytes_of(node);
  bytes.synced = node->data;
  bytes.emptied = false;
  on_disk_[normalized] = node;
}

void FakeDisk::file_synced(const std::shared_ptr<MemoryHost::Node>& node) {
  if (file_syncs_put_nothing_on_disk) return;
  Bytes& bytes = bytes_of(node);
  bytes.synced = node->data;
  bytes.emptied = false;
  if (!new_file_syncs_write_directory) return;
  for (const auto& [path, on_disk] : on_disk_) {
    if (on_disk == node) return;
  }
  for (const auto& [path, named] : tree_.nodes()) {
    std::string directory = fake_parent(path);
    if (named == node && tree_.journals_renames.count(tree_.file_system_of(directory)) == 0) {
      commit_entries(directory);
    }
  }
}

// The synced bytes stay: until a sync or a commit, a crash still brings the old contents back.
void FakeDisk::file_emptied(const std::shared_ptr<MemoryHost::Node>& node) { bytes_of(node).emptied = true; }

void FakeDisk::directory_synced(const std::string& normalized) {
  if (!directory_syncs_put_nothing_on_disk) write_directory(normalized);
}

void FakeDisk::write_directory(const std::string& path) {
  std::string normalized = fake_normalize(path);
  // A journal that puts renames on disk whole commits everything so far.
  std::string file_system = tree_.file_system_of(normalized);
  if (tree_.journals_renames.count(file_system) > 0) {
    commit(file_system);
  } else {
    commit_entries(normalized);
  }
}

void FakeDisk::file_released(const std::shared_ptr<MemoryHost::Node>& node) {
  if (!powered_off() && node->type == FileType::regular) freed_[node.get()] = node;
}

// Without the erasing, a name removed since the last sync would survive on disk beside the present
// ones.
void FakeDisk::commit_entries(const std::string& directory) {
  for (auto entry : fake_entries_in(on_disk_, directory)) on_disk_.erase(entry);
  for (auto entry : fake_entries_in(tree_.nodes(), directory)) on_disk_[entry->first] = entry->second;
}

void FakeDisk::commit(const std::string& path) {
  std::string top = fake_normalize(path);
  std::uint64_t device = tree_.device_of(top);
  for (const auto& [at, node] : tree_.nodes()) {
    // The slash keeps /ab out of a commit of /a; for / itself it would make //, which no
    // normalized path begins with, hence its own test.
    bool below = top == "/" || at == top || at.rfind(top + "/", 0) == 0;
    if (!below || tree_.device_of(at) != device) continue;
    if (node->type == FileType::directory) commit_entries(at);
    auto bytes = files_.find(node.get());
    if (bytes != files_.end() && bytes->second.emptied) {
      bytes->second.synced.clear();
      bytes->second.emptied = false;
    }
  }
}

void FakeDisk::crash() {
  power_cut_after.reset();
  std::map<const MemoryHost::Node*, std::shared_ptr<MemoryHost::Node>> taken;
  if (freed_inodes_taken_by_others) {
    for (const auto& [path, node] : on_disk_) {
      if (freed_.count(node.get()) > 0 && tree_.journals_renames.count(tree_.file_system_of(path)) == 0) {
        taken[node.get()] = node;
      }
    }
  }
  freed_.clear();
  tree_.restart(on_disk_);
  for (const auto& [path, node] : tree_.nodes()) {
    auto bytes = files_.find(node.get());
    // No record means never synced or emptied, so nothing of its data is on disk.
    if (bytes == files_.end()) {
      node->data.clear();
      continue;
    }
    node->data = bytes->second.synced;
    bytes->second.emptied = false;
  }
  // Both copies are changed, so a second crash finds the same foreign bytes.
  for (auto& [key, node] : taken) {
    node->data = FOREIGN_BYTES;
    bytes_of(node).synced = FOREIGN_BYTES;
  }
}

}  // namespace vantrope
