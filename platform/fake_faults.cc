/*
 * Puts failures that a caller has scripted between it and the host beneath. An operation that
 * faults can stop asks check() before it reaches that host; check() tests the power, runs the
 * `before` hook, then walks the list that fail() fills. Opened files are wrapped and keep a
 * reference to the layer, so they share its fault list, its remaining space and its last refusal,
 * and a fault added after the opening still reaches them. Written bytes pass through take_space()
 * as well, which can cut a write short.
 */
#include "platform/fake_faults.h"

#include <algorithm>

#include "platform/fake_paths.h"

namespace vantrope {
namespace {

// The C library's text for the errno that a POSIX host would most often
// turn into the result.
const char* usual_reason(FileResult result) {
  switch (result) {
    case FileResult::ok:
      return "";
    case FileResult::not_found:
      return "No such file or directory";
    case FileResult::is_directory:
      return "Is a directory";
    case FileResult::exists:
      return "File exists";
    case FileResult::locked:
      return "Resource temporarily unavailable";
    case FileResult::not_regular:
      return "Too many levels of symbolic links";
    case FileResult::unsupported:
      return "Operation not supported";
    case FileResult::no_space:
      return "No space left on device";
    case FileResult::cross_device:
      return "Invalid cross-device link";
    case FileResult::no_descriptors:
      return "Too many open files";
    case FileResult::other_error:
      return "Permission denied";
  }
  // Reached only by a value outside the listed enumerators. With no default case, a compiler that
  // checks switches can point out an enumerator added later.
  return "";
}

// An open file of the inner host, whose operations a fault may stop.
class FaultFile : public HostFile {
 public:
  // `path` is what faults match for the life of the file, so a rename after the opening does not
  // change it.
  FaultFile(FakeFaults& host, std::unique_ptr<HostFile> inner, std::string path)
      : host_(host), inner_(std::move(inner)), path_(std::move(path)) {}

  // The count is zeroed first, so a read stopped by a fault reports no bytes.
  FileResult read(char* buffer, std::size_t capacity, std::size_t* got) override {
    *got = 0;
    if (FileResult fault = host_.check(FakeFaults::Op::read, path_); fault != FileResult::ok) return fault;
    return inner_->read(buffer, capacity, got);
  }

  FileResult write(const char* data, std::size_t size) override {
    if (FileResult fault = host_.check(FakeFaults::Op::write, path_); fault != FileResult::ok) return fault;
    return write_granted(data, size);
  }

  // Read from the source as it is, so that the source's own faults count,
  // then written here as a write is.
  FileResult copy_from(HostFile& source, std::size_t count, std::size_t* copied) override {
    *copied = 0;
    // One call moves at most 65536 bytes, so a caller loops: a count of 100000 takes at least two
    // calls, 65536 and then 34464.
    std::string block(std::min<std::size_t>(count, 1 << 16), '\0');
    std::size_t got = 0;
    FileResult result = source.read(block.data(), block.size(), &got);
    // Success with nothing copied tells the caller that the source has ended. The write check
    // comes later, so this last call uses up no skip or times of a write fault.
    if (result != FileResult::ok || got == 0) return result;
    if (FileResult fault = host_.check(FakeFaults::Op::write, path_); fault != FileResult::ok) return fault;
    return write_granted(block.data(), got, copied);
  }

  FileResult info(FileInfo* info) override { return inner_->info(info); }

  FileResult set_mode(std::uint32_t mode) override {
    if (FileResult fault = host_.check(FakeFaults::Op::set_mode, path_); fault != FileResult::ok) return fault;
    return inner_->set_mode(mode);
  }

  FileResult set_owner(std::uint32_t owner, std::uint32_t group) override {
    if (host_.off()) return FileResult::other_error;
    if (FileResult fault = host_.check(FakeFaults::Op::set_owner, path_); fault != FileResult::ok) return fault;
    return inner_->set_owner(owner, group);
  }

  FileResult truncate() override {
    if (FileResult fault = host_.check(FakeFaults::Op::truncate, path_); fault != FileResult::ok) return fault;
    return inner_->truncate();
  }

  // No Op stands for this, so only the power can stop it.
  FileResult touch() override { return host_.off() ? FileResult::other_error : inner_->touch(); }

  FileResult sync() override {
    if (FileResult fault = host_.check(FakeFaults::Op::sync, path_); fault != FileResult::ok) return fault;
    return inner_->sync();
  }

  void start_writeback() override { inner_->start_writeback(); }

  // Shared and exclusive locks are both Op::lock, so one fault's skip and times count them
  // together.
  FileResult lock_shared() override {
    if (FileResult fault = host_.check(FakeFaults::Op::lock, path_); fault != FileResult::ok) return fault;
    return inner_->lock_shared();
  }

  FileResult lock_exclusive() override {
    if (FileResult fault = host_.check(FakeFaults::Op::lock, path_); fault != FileResult::ok) return fault;
    return inner_->lock_exclusive();
  }

  // The file is closed whatever the fault.
  FileResult close() override {
    // The check runs before the inner close, so the `before` hook sees the file still open. The
    // fault is held back until the close is done, and then wins over its result.
    FileResult fault = host_.check(FakeFaults::Op::close, path_);
    FileResult result = inner_->close();
    return fault != FileResult::ok ? fault : result;
  }

 private:
  // Writes what the disk still takes of `size` bytes: no_space when that is
  // not all of them.
  FileResult write_granted(const char* data, std::size_t size, std::size_t* written = nullptr) {
    std::size_t granted = 0;
    FileResult space = host_.take_space(size, &granted);
    // The granted part is written even when space is short, leaving a partial write as a full disk
    // does. A failure of the inner write takes precedence over no_space.
    FileResult result = inner_->write(data, granted);
    if (result != FileResult::ok) return result;
    // Set for a short write too, so copy_from can return no_space and still say how many bytes
    // went in.
    if (written != nullptr) *written = granted;
    return space;
  }

  // The layer must outlive the files it opened.
  FakeFaults& host_;
  std::unique_ptr<HostFile> inner_;
  std::string path_;
};

}  // namespace

// Faults are kept in the order they were added, and check() returns the first active match, so an
// earlier one hides a later one on the same calls. An empty `path_part` matches every path.
void FakeFaults::fail(Op op, const std::string& path_part, FileResult result, int skip, int times,
                      std::string reason) {
  if (reason.empty()) reason = usual_reason(result);
  faults_.push_back({op, path_part, result, skip, times, std::move(reason)});
}

// Success leaves an earlier refusal in place; only forget_refusal() empties it.
FileResult FakeFaults::noted(FileResult result) {
  // A file that is no regular one is told by its status, not by a refusal.
  if (result != FileResult::ok && result != FileResult::not_regular) refusal_ = usual_reason(result);
  return result;
}

// With skip 1 and times 2, the first matching call lowers skip to 0 and passes, the second and
// third fail while times drops to 0, and the fourth passes again.
FileResult FakeFaults::check(Op op, const std::string& path) {
  if (off()) return FileResult::other_error;
  // The hook runs before the loop starts, so it may add or clear faults without upsetting the
  // iteration, and what it adds applies to this very call.
  if (before) before(op, path);
  for (Fault& fault : faults_) {
    if (fault.op != op || path.find(fault.path_part) == std::string::npos) continue;
    if (fault.skip > 0) {
      // A skipped call goes on to the later faults, which may count it too or stop it.
      --fault.skip;
      continue;
    }
    // A spent fault stays in the list but no longer matters. A negative count is never lowered, so
    // it lasts until the faults are cleared.
    if (fault.times == 0) continue;
    if (fault.times > 0) --fault.times;
    refusal_ = fault.reason;
    return fault.result;
  }
  return FileResult::ok;
}

// With 10 bytes left and 16 wanted, 10 are granted, none remain and the result is no_space. The
// minimum is taken in 64 bits and is at most `wanted`, so it fits back into size_t.
FileResult FakeFaults::take_space(std::size_t wanted, std::size_t* granted) {
  *granted = wanted;
  if (!space_left) return FileResult::ok;
  *granted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, *space_left));
  *space_left -= *granted;
  return *granted == wanted ? FileResult::ok : noted(FileResult::no_space);
}

FileResult FakeFaults::open_file(const std::string& path, OpenMode mode, std::uint32_t create_mode,
                                std::unique_ptr<HostFile>* file, FileInfo* info) {
  file->reset();
  // Every mode but create_new counts as open_read.
  Op op = mode == OpenMode::create_new ? Op::create : Op::open_read;
  if (FileResult fault = check(op, fake_normalize(path)); fault != FileResult::ok) return fault;
  // Opened into a local first, so `*file` stays null unless the opening succeeds.
  std::unique_ptr<HostFile> opened;
  if (FileResult result = inner().open_file(path, mode, create_mode, &opened, info); result != FileResult::ok) {
    return noted(result);
  }
  // An open file's faults match where it lies.
  std::string real;
  // If /work/a is a link to /work/b, an opening fault matches "/work/a" but a read fault on the
  // open file matches "/work/b". Without a real path the spelled one serves.
  if (inner().real_path(path, &real) != FileResult::ok) real = fake_normalize(path);
  *file = std::make_unique<FaultFile>(*this, std::move(opened), real);
  return FileResult::ok;
}

FileResult FakeFaults::open_for_appending(const std::string& path, std::uint32_t create_mode,
                                          std::unique_ptr<HostFile>* file) {
  file->reset();
  // Always Op::create, even if the file exists already.
  if (FileResult fault = check(Op::create, fake_normalize(path)); fault != FileResult::ok) return fault;
  std::unique_ptr<HostFile> opened;
  if (FileResult result = inner().open_for_appending(path, create_mode, &opened); result != FileResult::ok) {
    return noted(result);
  }
  std::string real;
  // Asked after the opening, since the file may not have existed before it.
  if (inner().real_path(path, &real) != FileResult::ok) real = fake_normalize(path);
  *file = std::make_unique<FaultFile>(*this, std::move(opened), real);
  return FileResult::ok;
}

// Shares Op::look with link_info, so a fault's skip counts calls of both.
FileResult FakeFaults::stat(const std::string& path, FileInfo* info) {
  if (FileResult fault = check(Op::look, fake_normalize(path)); fault != FileResult::ok) return fault;
  return noted(inner().stat(path, info));
}

FileResult FakeFaults::link_info(const std::string& path, FileInfo* info) {
  if (FileResult fault = check(Op::look, fake_normalize(path)); fault != FileResult::ok) return fault;
  return noted(inner().link_info(path, info));
}

FileResult FakeFaults::list_directory(const std::string& path, std::vector<std::string>* names) {
  // Emptied first, so a stopped listing leaves no old names behind.
  names->clear();
  if (FileResult fault = check(Op::list, fake_normalize(path)); fault != FileResult::ok) return fault;
  return noted(inner().list_directory(path, names));
}

FileResult FakeFaults::remove_file(const std::string& path) {
  if (FileResult fault = check(Op::remove, fake_normalize(path)); fault != FileResult::ok) return fault;
  return noted(inner().remove_file(path));
}

// Matched by the new name only: a fault on ".tmp" does not stop a rename from a.tmp to a.
FileResult FakeFaults::rename(const std::string& from, const std::string& to, bool replace) {
  if (FileResult fault = check(Op::rename, fake_normalize(to)); fault != FileResult::ok) return fault;
  return noted(inner().rename(from, to, replace));
}

// Matched by the name being made, not by the existing file.
FileResult FakeFaults::link(const std::string& existing, const std::string& path) {
  if (FileResult fault = check(Op::link, fake_normalize(path)); fault != FileResult::ok) return fault;
  return noted(inner().link(existing, path));
}

FileResult FakeFaults::sync_directory(const std::string& path) {
  if (FileResult fault = check(Op::sync_directory, fake_normalize(path)); fault != FileResult::ok) return fault;
  return noted(inner().sync_directory(path));
}

// Has no Op: the hook and the fault list are not consulted, only the power.
FileResult FakeFaults::watch_directory(const std::string& path, int* watch) {
  return off() ? FileResult::other_error : inner().watch_directory(path, watch);
}

}  // namespace vantrope
