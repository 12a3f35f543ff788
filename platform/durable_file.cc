#include "platform/durable_file.h"

#include <cstdio>
#include <vector>

namespace vantrope {
namespace {

constexpr std::size_t COMPARE_BLOCK = 1 << 16;
// Fresh names tried before a directory counts as one that takes none.
constexpr int NAME_TRIES = 16;

}  // namespace

FileResult Platform::leads_to(const std::string& host_path, const FileInfo& expected, Links links) {
  if (refused()) return FileResult::other_error;
  FileInfo named;
  FileResult result = links == Links::followed ? host_.stat(host_path, &named) : host_.link_info(host_path, &named);
  if (result != FileResult::ok) return result;
  return named.same_file(expected) ? FileResult::ok : FileResult::not_found;
}

FileResult Platform::remove_if_same(const std::string& host_path, const FileInfo& expected) {
  FileResult result = leads_to(host_path, expected);
  if (result != FileResult::ok) return result;
  result = host_.remove_file(host_path);
  if (result == FileResult::ok) view_.listings().removed(host_path);
  return result;
}

TemporaryFile::~TemporaryFile() { roll_back(); }

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : platform_(other.platform_), path_(std::move(other.path_)), file_(std::move(other.file_)) {
  other.path_.clear();
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    roll_back();
    platform_ = other.platform_;
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    other.path_.clear();
  }
  return *this;
}

FileResult TemporaryFile::create(const std::string& directory, std::uint32_t mode) {
  roll_back();
  FileResult result = FileResult::exists;
  for (int attempt = 0; attempt < NAME_TRIES && result == FileResult::exists; ++attempt) {
    path_ = inside_directory(directory, temporary_name(platform_->process_id(), platform_->random_number()));
    result = platform_->create_new(path_, mode, &file_);
  }
  if (result != FileResult::ok) path_.clear();
  return result;
}

FileResult TemporaryFile::sync() {
  FileResult synced = platform_->sync_file(*file_, path_);
  FileResult closed = file_->close();
  return synced != FileResult::ok ? synced : closed;
}

FileResult TemporaryFile::commit(const std::string& final_name, Existing existing) {
  FileResult result = platform_->rename(path_, final_name, existing == Existing::replaced);
  if (result == FileResult::ok) path_.clear();
  return result;
}

void TemporaryFile::roll_back() {
  file_.reset();
  // One that cannot be removed is left for the next run, which clears what
  // runs no longer running left behind.
  if (!path_.empty()) ignore_result(platform_->remove_file(path_));
  path_.clear();
}

namespace {

// Writes `text` into the new temporary, gives it `owner` (where given) and
// `mode`, and puts it in place, all with the rights in force. A file still
// root's after it was to be given to another is never put in place: where
// the run may not give a file away, it would lend root's rights to what
// that user writes into it.
FileResult write_temporary(Platform& platform, TemporaryFile& temporary, const std::string& path,
                           const std::string& text, std::uint32_t mode, std::optional<Owner> owner, Existing existing,
                           bool sync_name) {
  FileResult result = temporary.file().write(text.data(), text.size());
  FileInfo made;
  if (result == FileResult::ok && owner && (result = temporary.file().info(&made)) == FileResult::ok &&
      (made.owner != owner->user || made.group != owner->group)) {
    // A mode or an owner that the file system cannot hold is no reason to fail.
    FileResult owned = temporary.file().set_owner(owner->user, owner->group);
    if (owned != FileResult::unsupported) result = owned;
    if (result == FileResult::ok && made.owner == 0 && owner->user != 0 &&
        (temporary.file().info(&made) != FileResult::ok || made.owner == 0)) {
      result = FileResult::other_error;
    }
  }
  if (result == FileResult::ok) {
    FileResult moded = temporary.file().set_mode(mode);
    if (moded != FileResult::unsupported) result = moded;
  }
  if (result == FileResult::ok) result = temporary.sync();
  if (result == FileResult::ok) result = temporary.commit(path, existing);
  if (result == FileResult::ok && sync_name) result = platform.sync_directory_of(path);
  return result;
}

}  // namespace

FileResult write_file_in_place(Platform& platform, const std::string& path, const std::string& text,
                               std::uint32_t mode, std::optional<Owner> owner, Existing existing, bool sync_name) {
  if (owner && !platform.root_run()) owner.reset();
  if (owner && platform.acting_user() != owner->user) {
    // Made with its owner's rights, the file is theirs from its creation:
    // no right to give a file away is needed (the packaged unit grants none).
    ActingAs as(platform, owner->user, owner->group);
    TemporaryFile temporary(platform);
    if (temporary.create(directory_of(path), mode) == FileResult::ok) {
      return write_temporary(platform, temporary, path, text, mode, owner, existing, sync_name);
    }
  }
  // Where its owner may not make a file there, the rights in force make it
  // and give it away.
  TemporaryFile temporary(platform);
  FileResult result = temporary.create(directory_of(path), mode);
  if (result != FileResult::ok) return result;
  return write_temporary(platform, temporary, path, text, mode, owner, existing, sync_name);
}

bool same_bytes(HostFile& a, HostFile& b) {
  std::string block_a(COMPARE_BLOCK, '\0');
  std::string block_b(COMPARE_BLOCK, '\0');
  for (;;) {
    std::size_t got_a = 0;
    std::size_t got_b = 0;
    if (a.read(block_a.data(), block_a.size(), &got_a) != FileResult::ok ||
        b.read(block_b.data(), got_a == 0 ? 1 : got_a, &got_b) != FileResult::ok || got_a != got_b) {
      return false;
    }
    if (got_a == 0) return true;
    if (block_a.compare(0, got_a, block_b, 0, got_b) != 0) return false;
  }
}

void remove_dead_temporaries(Platform& platform, const std::string& directory) {
  std::vector<std::string> names;
  if (platform.list_directory(directory, &names, TEMPORARY_NAME_PREFIX) != FileResult::ok) return;
  remove_dead_temporaries(platform, directory, names);
}

void remove_dead_temporaries(Platform& platform, const std::string& directory, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (temporary_of_dead_run(platform, directory, name)) {
      ignore_result(platform.remove_file(inside_directory(directory, name)));
    }
  }
}

bool temporary_of_dead_run(Platform& platform, const std::string& directory, const std::string& name) {
  long pid = temporary_name_process(name);
  if (pid <= 0) return false;
  if (!platform.process_running(pid)) return true;
  // Its pid may be another process's now: only one that started before the
  // file was made can have made it.
  FileInfo info;
  return platform.info(inside_directory(directory, name), &info) == FileResult::ok &&
         platform.run_gone(pid, info.modified);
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
