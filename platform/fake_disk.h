// The power-cut model of an in-memory host: what stands on disk, beside
// what the tree holds in the cache.
//
// The disk holds, of a file, its bytes as they were at its last sync (a
// file never synced since it was made holds nothing), and, of a directory,
// its entries as they were at its last sync: a name made since is gone, a
// name removed since is back with its file, and a rename since counts as a
// removal from the one directory and an entry made in the other, each on
// disk only once its own directory was synced. What a test adds stands on
// disk already, and so does what the tree holds when the model starts.
// Modes, owners and times are not modelled: they stay as they are.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/memory_host.h"

namespace vantrope {

class FakeDisk : public MemoryHost::Disk {
 public:
  // Watches `tree` from now on, until destroyed.
  explicit FakeDisk(MemoryHost& tree);
  ~FakeDisk() override;
  FakeDisk(const FakeDisk&) = delete;
  FakeDisk& operator=(const FakeDisk&) = delete;

  // The power goes off once the tree's changes hold `power_cut_after`
  // entries (0: before the first change): from then on every operation
  // must fail and change nothing, until crash().
  std::optional<std::size_t> power_cut_after;
  bool powered_off() const { return power_cut_after && tree_.changes.size() >= *power_cut_after; }
  // What a journal commit puts on disk without writing back any file's
  // data: the entries of every directory on the file system that holds
  // `path`, at or below `path`, and the emptying of every file there that
  // was emptied since its last sync. Whatever a crash leaves is allowed by
  // the strict rule anyway; these are the states that a periodic commit
  // really makes.
  void commit(const std::string& path);
  // What the kernel's own writeback, or another program's sync of the
  // directory, puts on disk at any moment: its entries (on a file system
  // that journals renames, the whole journal, as commit() does).
  void write_directory(const std::string& path);
  // Cuts the power (if it is still on) and starts the machine again: every
  // file and directory falls back to what the disk holds.
  void crash();
  // Mutants of the program under test: syncs that succeed, and are noted
  // in the tree's changes, but put nothing on disk.
  bool file_syncs_put_nothing_on_disk = false;
  bool directory_syncs_put_nothing_on_disk = false;
  // As a file system without a journal may (ext4 does, or the file could
  // be lost): a sync of a file that no name on disk leads to yet puts the
  // entries of its directory on disk with it, a removal made there since
  // too. Not on a file system that journals renames.
  bool new_file_syncs_write_directory = false;
  // As a file system without a journal may: an inode freed (its last name
  // removed, its last opening closed) while a name on disk still leads to
  // it is handed to another program's new file, so that after the crash
  // that name leads to the other program's bytes (FOREIGN_BYTES). A
  // journal frees an inode together with its last name's removal.
  bool freed_inodes_taken_by_others = false;
  static constexpr const char* FOREIGN_BYTES = "another program's data";

  // MemoryHost::Disk
  void stands(const std::string& normalized, const std::shared_ptr<MemoryHost::Node>& node) override;
  void file_synced(const std::shared_ptr<MemoryHost::Node>& node) override;
  void file_emptied(const std::shared_ptr<MemoryHost::Node>& node) override;
  void directory_synced(const std::string& normalized) override;
  void file_released(const std::shared_ptr<MemoryHost::Node>& node) override;

 private:
  // A file's bytes on disk, and whether it was emptied since its last sync.
  struct Bytes {
    std::shared_ptr<MemoryHost::Node> node;
    std::string synced;
    bool emptied = false;
  };
  Bytes& bytes_of(const std::shared_ptr<MemoryHost::Node>& node);
  // Puts the directory's present entries on disk.
  void commit_entries(const std::string& directory);

  MemoryHost& tree_;
  // The names on disk: each directory's entries at its last sync.
  MemoryHost::Nodes on_disk_;
  std::map<const MemoryHost::Node*, Bytes> files_;
  // The nodes whose inode was freed while the power was on.
  std::map<const MemoryHost::Node*, std::shared_ptr<MemoryHost::Node>> freed_;
};

}  // namespace vantrope
