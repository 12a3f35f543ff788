/*
 * Reads, writes and locks a file that exists only as a node shared with the in-memory host.
 * Several openings can hold the same node, each with its own position, so what one writes another
 * can read at once. The counts of openings and locks lie in the node, and release() takes this
 * opening's share back from them. Each opening remembers the host's boot number; after a restart
 * its reads, writes, syncs and locks fail and its counts are left alone.
 */
#include "platform/memory_file.h"

#include <algorithm>

namespace vantrope {
namespace {

constexpr std::uint32_t WRITE = 2;

class MemoryFile : public HostFile {
 public:
  MemoryFile(MemoryHost& host, std::shared_ptr<MemoryHost::Node> node, std::string path, std::string spelled,
             bool writing)
      : host_(host),
        node_(std::move(node)),
        path_(std::move(path)),
        spelled_(std::move(spelled)),
        writing_(writing),
        boot_(host.boot()) {
    // release() takes this back; the last opening to go lets the host drop a file that has no name
    // left.
    ++node_->openings;
  }
  ~MemoryFile() override { release(); }

  bool appending = false;

  FileResult read(char* buffer, std::size_t capacity, std::size_t* got) override {
    *got = 0;
    if (writing_ || !alive()) return FileResult::other_error;
    if (position_ < node_->data.size()) {
      *got = std::min(capacity, node_->data.size() - position_);
      node_->data.copy(buffer, *got, position_);
      position_ += *got;
    }
    return FileResult::ok;
  }

  FileResult write(const char* data, std::size_t size) override {
    if (!writing_ || !alive()) return FileResult::other_error;
    // Another opening may have lengthened the file since the last write, so the end is looked up
    // anew each time.
    if (appending) position_ = node_->data.size();
    // Overwrites what lies there and lengthens the file where that ends: "XYZ" written at 4 in
    // "abcdef" gives "abcdXYZ".
    node_->data.replace(position_, size, data, size);
    node_->modified = host_.now;
    position_ += size;
    return FileResult::ok;
  }

  FileResult copy_from(HostFile& source, std::size_t count, std::size_t* copied) override {
    *copied = 0;
    if (!writing_) return FileResult::other_error;
    // At most 64 KiB a call, so a caller with more to copy must call again. A result of ok with
    // nothing copied means that the source has ended or that count was 0.
    std::string block(std::min<std::size_t>(count, 1 << 16), '\0');
    std::size_t got = 0;
    FileResult result = source.read(block.data(), block.size(), &got);
    if (result != FileResult::ok || got == 0) return result;
    result = write(block.data(), got);
    if (result == FileResult::ok) *copied = got;
    return result;
  }

  FileResult info(FileInfo* info) override {
    *info = host_.info_of(*node_, path_, spelled_);
    return FileResult::ok;
  }

  FileResult set_mode(std::uint32_t mode) override {
    if (!alive()) return FileResult::other_error;
    node_->mode = mode & 07777;
    return FileResult::ok;
  }

  FileResult set_owner(std::uint32_t owner, std::uint32_t group) override {
    if (!alive()) return FileResult::other_error;
    // Only user 0 can give a file away; another user passes the check when the owner stays the
    // same, and can then set the group.
    if (host_.acting.user != 0 && owner != node_->owner) return FileResult::other_error;
    node_->owner = owner;
    node_->group = group;
    return FileResult::ok;
  }

  FileResult truncate() override {
    if (!writing_ || !alive()) return FileResult::other_error;
    node_->data.clear();
    node_->modified = host_.now;
    if (host_.disk() != nullptr) host_.disk()->file_emptied(node_);
    host_.changes.push_back("empty " + path_);
    return FileResult::ok;
  }

  FileResult touch() override {
    if (!alive()) return FileResult::other_error;
    node_->modified = host_.now;
    host_.changes.push_back("touch " + path_);
    return FileResult::ok;
  }

  FileResult sync() override {
    if (!alive()) return FileResult::other_error;
    if (host_.disk() != nullptr) host_.disk()->file_synced(node_);
    host_.changes.push_back("sync " + path_);
    return FileResult::ok;
  }

  FileResult lock_shared() override {
    // A reader's record lock wants a file open for reading.
    if (writing_ || !alive()) return FileResult::other_error;
    bool whole_file_locked = false;
    // A write lock settles it at once; a whole-file lock is only noted, since it matters just when
    // the file may also be open for writing elsewhere.
    for (const MemoryHost::Opening& other : node_->elsewhere) {
      if (other.write_lock) return FileResult::locked;
      whole_file_locked |= other.whole_file_lock;
    }
    // A whole-file lock can be taken on a file opened only for reading.
    if (whole_file_locked && host_.written_elsewhere(*node_)) return FileResult::locked;
    // Counted once however often this file locks, since release() subtracts one.
    if (!locked_) ++node_->shared_locks;
    locked_ = true;
    return FileResult::ok;
  }

  FileResult lock_exclusive() override {
    if (!alive()) return FileResult::other_error;
    // Taken through a second opening, for writing, with the rights in force.
    if (!host_.may(*node_, WRITE)) return FileResult::unsupported;
    bool read_locked = false;
    for (const MemoryHost::Opening& other : node_->elsewhere) {
      if (other.write_lock) return FileResult::locked;
      read_locked |= other.read_lock;
    }
    if (read_locked && host_.written_elsewhere(*node_)) return FileResult::locked;
    if (!write_locked_) ++node_->write_locks;
    write_locked_ = true;
    return FileResult::ok;
  }

  FileResult close() override {
    release();
    return FileResult::ok;
  }

 private:
  // A file opened before the machine started again is gone with its lock.
  bool alive() const { return boot_ == host_.boot(); }

  // Runs from close() and again from the destructor; the emptied node_ makes the second run do
  // nothing. After a restart the host has set the counts to 0, so an old opening must not subtract
  // from them.
  void release() {
    if (!node_) return;
    if (alive()) {
      if (locked_) --node_->shared_locks;
      if (write_locked_) --node_->write_locks;
      host_.file_closed();
      if (--node_->openings == 0) host_.release_if_unnamed(node_);
    }
    node_.reset();
  }

  MemoryHost& host_;
  std::shared_ptr<MemoryHost::Node> node_;
  std::string path_;
  std::string spelled_;
  std::size_t position_ = 0;
  bool writing_;
  bool locked_ = false;
  bool write_locked_ = false;
  std::uint64_t boot_;
};

}  // namespace

std::unique_ptr<HostFile> open_memory_file(MemoryHost& host, std::shared_ptr<MemoryHost::Node> node, std::string path,
                                           std::string spelled, bool writing, bool appending) {
  auto file = std::make_unique<MemoryFile>(host, std::move(node), std::move(path), std::move(spelled), writing);
  file->appending = appending;
  return file;
}

}  // namespace vantrope
