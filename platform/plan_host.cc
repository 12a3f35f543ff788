/*
 * Plays out file operations without making their changes on the host beneath. Changes go to an
 * overlay keyed by normalized path, where an entry either marks a name as removed or shares a
 * record of the file's details and of where its bytes come from. Lookups and openings ask the
 * overlay first and fall through to the inner host when it has no entry. The plan checks rights
 * and devices itself, because the inner host is not asked to make the change and so cannot refuse
 * it. Open files work on the same shared records, so a change through one of them shows in later
 * lookups.
 */
#include "platform/plan_host.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vantrope {
namespace {

// The path with "." steps, doubled and trailing slashes gone: one key for
// each spelling that names the same entry without looking at the disk.
std::string normal(const std::string& path) {
  // Works on the text alone: "/a/./b//" gives "/a/b". A ".." step is kept, since where it leads
  // may depend on a symbolic link. A relative path stays relative, so its key differs from that of
  // the absolute path to the same file.
  std::string out;
  std::size_t at = 0;
  bool absolute = !path.empty() && path[0] == '/';
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string_view step(path.data() + at, end - at);
    if (!step.empty() && step != ".") {
      if (!out.empty() || absolute) out += '/';
      out.append(step);
    }
    at = end + 1;
  }
  // No step was left: "//" gives "/", while "" and "./" give ".".
  if (out.empty()) return absolute ? "/" : ".";
  return out;
}

std::string directory_of_path(const std::string& normalized) {
  // Expects the output of normal(), with no trailing slash to strip: "/a/b" gives "/a", "/a" gives
  // "/" and "a" gives ".".
  std::size_t slash = normalized.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : normalized.substr(0, slash);
}

std::string name_of_path(const std::string& normalized) {
  std::size_t slash = normalized.rfind('/');
  return slash == std::string::npos ? normalized : normalized.substr(slash + 1);
}

// Bits within one group of three rights, as may() compares them after shifting the owner's or the
// group's bits down.
constexpr std::uint32_t WRITE = 2;
constexpr std::uint32_t SEARCH = 1;

// An open file of the plan: reads pass, changes are kept in the overlay.
class PlanFile : public HostFile {
 public:
  // Moves the position on by up to `count` bytes without reading them, as
  // a copy out of the file would; *passed tells how many.
  virtual void pass_over(std::size_t count, std::size_t* passed) = 0;
  // The host file beneath whose bytes this file holds.
  virtual std::string bytes_of() const = 0;
  // These succeed with no effect: the plan writes nothing to disk, and its record of a file keeps
  // the modification time it had.
  FileResult touch() override { return FileResult::ok; }
  FileResult sync() override { return FileResult::ok; }
  FileResult lock_shared() override { return FileResult::ok; }
  FileResult lock_exclusive() override { return FileResult::ok; }
  FileResult copy_from(HostFile& source, std::size_t count, std::size_t* copied) override {
    *copied = 0;
    // No bytes are moved: the source only advances its position, and the target notes the path
    // that the bytes come from and how many there were. That needs a source of this plan; another
    // kind of file cannot tell its path.
    auto* planned = dynamic_cast<PlanFile*>(&source);
    if (planned == nullptr) return FileResult::unsupported;
    planned->pass_over(count, copied);
    return copied_in(planned->bytes_of(), *copied);
  }

 protected:
  virtual FileResult copied_in(const std::string& bytes_of, std::size_t count) = 0;
};

// A file as it stands beneath, opened for reading (or, for writing, only
// looked at); what would change it goes to the overlay.
class BeneathFile : public PlanFile {
 public:
  BeneathFile(PlanHost& host, std::string path, std::unique_ptr<HostFile> file, FileInfo info)
      : host_(host), path_(std::move(path)), file_(std::move(file)), info_(info) {}

  FileResult read(char* buffer, std::size_t capacity, std::size_t* got) override {
    *got = 0;
    // Opening for writing goes on even when the file could not be opened for reading, so there may
    // be nothing to read from.
    if (!file_) return FileResult::other_error;
    // Bytes passed over by a copy are read now, only where more is read.
    for (std::size_t got_here = 0; passed_ > 0; passed_ -= got_here) {
      // The caller's buffer serves as scratch space here. With 10000 bytes passed over and room
      // for 4096, the loop discards 4096, 4096 and 1808 bytes before the real read. position_
      // stays as it is, since pass_over() has counted them already.
      FileResult result = file_->read(buffer, std::min(capacity, passed_), &got_here);
      if (result != FileResult::ok) return result;
      // The file ended within the bytes passed over, so the caller gets zero bytes, as at any end
      // of file.
      if (got_here == 0) return FileResult::ok;
    }
    FileResult result = file_->read(buffer, capacity, got);
    position_ += *got;
    return result;
  }
  // Takes no bytes. Once a change has put the file in the overlay, opening its path again gives a
  // PlannedFile, which does.
  FileResult write(const char*, std::size_t) override { return FileResult::other_error; }
  // A reader's locks, as the run takes them, held until the file is
  // closed: a file its writer holds is in use for the plan as for the run.
  FileResult lock_shared() override { return file_ && !planned_ ? file_->lock_shared() : FileResult::ok; }
  FileResult info(FileInfo* info) override {
    // The planned record comes first, since the file beneath knows nothing of a planned mode,
    // owner or size.
    if (planned_) return *info = planned_->info, FileResult::ok;
    if (!file_) return *info = info_, FileResult::ok;
    return file_->info(info);
  }
  FileResult set_mode(std::uint32_t mode) override {
    planned()->info.mode = mode;
    host_.note_step("mode " + path_);
    return FileResult::ok;
  }
  FileResult set_owner(std::uint32_t owner, std::uint32_t group) override {
    planned()->info.owner = owner;
    planned()->info.group = group;
    host_.note_step("owner " + path_);
    return FileResult::ok;
  }
  FileResult truncate() override {
    Planned* emptied = planned();
    emptied->info.size = 0;
    // A record that names a source of bytes is read from there and not from `written`, so the
    // source must go or bytes written later would stay hidden.
    emptied->bytes_of.clear();
    emptied->written.clear();
    host_.note_step("empty " + path_);
    return FileResult::ok;
  }
  FileResult close() override { return file_ ? file_->close() : FileResult::ok; }
  void pass_over(std::size_t count, std::size_t* passed) override {
    FileInfo now = info_;
    if (file_) ignore_result(file_->info(&now));  // as opened, where it cannot tell
    // Stops at the end of the file: with a size of 100 and a position of 60, a count of 64 passes
    // 40 bytes.
    std::uint64_t left = now.size > position_ ? now.size - position_ : 0;
    *passed = static_cast<std::size_t>(std::min<std::uint64_t>(count, left));
    position_ += *passed;
    // The file itself has not moved yet; read() makes up for these bytes if it is called.
    passed_ += *passed;
  }
  std::string bytes_of() const override { return path_; }

 protected:
  FileResult copied_in(const std::string&, std::size_t) override { return FileResult::other_error; }

 private:
  using Planned = PlanHost::Planned;
  // The overlay entry is made at the first change, not at the opening, so a file that is only read
  // never shows up as changed. Later calls return the same record.
  Planned* planned() {
    if (!planned_) planned_ = host_.changed(path_, info_);
    return planned_.get();
  }

  PlanHost& host_;
  std::string path_;
  std::unique_ptr<HostFile> file_;
  // The details found at opening: the starting point for the planned record, and the answer when
  // no file could be opened.
  FileInfo info_;
  std::shared_ptr<Planned> planned_;
  std::uint64_t position_ = 0;
  // How far position_ is ahead of file_, which stands at position_ - passed_.
  std::size_t passed_ = 0;
};

// A file that the plan made or changed.
class PlannedFile : public PlanFile {
 public:
  PlannedFile(PlanHost& host, Host& beneath, std::string path, std::shared_ptr<PlanHost::Planned> planned)
      : host_(host), beneath_(beneath), path_(std::move(path)), planned_(std::move(planned)) {}

  FileResult read(char* buffer, std::size_t capacity, std::size_t* got) override {
    *got = 0;
    // The bytes come from one of two places: a file beneath when the record names one, or else
    // what was written in the plan.
    if (!planned_->bytes_of.empty()) {
      if (!bytes_) {
        // Opened at the first read, and on the host beneath, not through the plan: after a rename
        // from "a" to "b", the record of "b" names "a", which the plan itself reports as removed.
        FileResult opened = beneath_.open_file(planned_->bytes_of, OpenMode::read, 0, &bytes_);
        if (opened != FileResult::ok) return opened;
      }
      // The planned size sets the end, not the length of the file beneath: with a size of 100 and
      // a position of 90, a read with room for 64 asks for 10.
      std::size_t wanted = static_cast<std::size_t>(
          std::min<std::uint64_t>(capacity, planned_->info.size > position_ ? planned_->info.size - position_ : 0));
      FileResult result = wanted == 0 ? FileResult::ok : bytes_->read(buffer, wanted, got);
      position_ += *got;
      return result;
    }
    const std::string& data = planned_->written;
    // At the end of the data nothing is copied, and zero bytes with ok tells the caller so.
    if (position_ < data.size()) {
      *got = std::min<std::size_t>(capacity, data.size() - static_cast<std::size_t>(position_));
      std::memcpy(buffer, data.data() + position_, *got);
      position_ += *got;
    }
    return FileResult::ok;
  }
  FileResult write(const char* data, std::size_t size) override {
    // Appends whatever position_ says, as that counts only reading and passing over.
    planned_->written.append(data, size);
    planned_->info.size = planned_->written.size();
    return FileResult::ok;
  }
  FileResult info(FileInfo* info) override {
    *info = planned_->info;
    return FileResult::ok;
  }
  FileResult set_mode(std::uint32_t mode) override {
    planned_->info.mode = mode;
    host_.note_step("mode " + path_);
    return FileResult::ok;
  }
  FileResult set_owner(std::uint32_t owner, std::uint32_t group) override {
    planned_->info.owner = owner;
    planned_->info.group = group;
    host_.note_step("owner " + path_);
    return FileResult::ok;
  }
  FileResult truncate() override {
    planned_->info.size = 0;
    // Cleared so that read() turns to `written`, where the bytes of later writes go.
    planned_->bytes_of.clear();
    planned_->written.clear();
    host_.note_step("empty " + path_);
    return FileResult::ok;
  }
  // The record stays in the overlay, which shares it, so the planned file outlives this handle.
  FileResult close() override { return FileResult::ok; }
  void pass_over(std::size_t count, std::size_t* passed) override {
    std::uint64_t left = planned_->info.size > position_ ? planned_->info.size - position_ : 0;
    *passed = static_cast<std::size_t>(std::min<std::uint64_t>(count, left));
    position_ += *passed;
  }
  std::string bytes_of() const override { return planned_->bytes_of; }

 protected:
  FileResult copied_in(const std::string& bytes_of, std::size_t count) override {
    // Empty when the source's bytes were written in the plan: no file beneath could be named for
    // them.
    if (bytes_of.empty()) return FileResult::unsupported;
    planned_->bytes_of = bytes_of;
    // Grows with each piece, so copies of 4096, 4096 and 1808 bytes make a size of 10000. A single
    // path and a size can only stand for bytes taken from the start of one file.
    planned_->info.size += count;
    return FileResult::ok;
  }

 private:
  PlanHost& host_;
  Host& beneath_;
  std::string path_;
  std::shared_ptr<PlanHost::Planned> planned_;
  std::unique_ptr<HostFile> bytes_;
  std::uint64_t position_ = 0;
};

}  // namespace

PlanHost::PlanHost(Host& inner) : HostLayer(inner) {
  acting_.user = inner.effective_user();
  // For a user that the host does not know, the group takes the user's number and there are no
  // further groups set here; a known identity replaces the whole of it.
  acting_.group = acting_.user;
  if (std::optional<Identity> known = inner.identity_of(acting_.user)) acting_ = *known;
}

std::map<std::string, std::shared_ptr<PlanHost::Planned>> PlanHost::made() const {
  std::map<std::string, std::shared_ptr<Planned>> made;
  for (const auto& [path, entry] : overlay_) {
    // The records are shared, not copied, so the caller sees changes made to them later. Entries
    // for removed names have no record and are left out.
    if (entry.file) made.emplace(path, entry.file);
  }
  return made;
}

std::vector<std::string> PlanHost::removed() const {
  std::vector<std::string> removed;
  for (const auto& [path, entry] : overlay_) {
    // Names that existed only in the plan are missing here, since drop() erases their entries
    // instead of marking them.
    if (entry.removed) removed.push_back(path);
  }
  return removed;
}

// Null means that the plan has nothing to say and the host beneath decides. An entry marked as
// removed is returned too, so callers must check `removed` before they use `file`, which is then
// null.
const PlanHost::Entry* PlanHost::entry(const std::string& path) const {
  auto found = overlay_.find(normal(path));
  return found == overlay_.end() ? nullptr : &found->second;
}

std::shared_ptr<PlanHost::Planned> PlanHost::changed(const std::string& path, const FileInfo& info) {
  Entry& entry = overlay_[normal(path)];
  // A new record names the path itself as the source of its bytes, so the contents still come from
  // beneath. An existing record is kept with all its earlier changes, and `info` is then ignored.
  if (!entry.file) entry.file = std::make_shared<Planned>(Planned{info, path, {}});
  entry.removed = false;
  return entry.file;
}

// Looks at the name itself, without following a symbolic link at its end: removing, renaming and
// linking act on the link and not on its target.
FileResult PlanHost::look(const std::string& path, FileInfo* info) { return link_info(path, info); }

bool PlanHost::may(const FileInfo& info, std::uint32_t access) const {
  if (acting_.user == 0) return true;
  // Just one group of bits counts, the first that fits: owner, then group, then others. With mode
  // 0640 the owner has 6 and may write, while a group member has 4 and may not. An owner whose own
  // bits refuse is not helped by wider rights for others.
  std::uint32_t granted = info.mode & 07;
  if (info.owner == acting_.user) {
    granted = (info.mode >> 6) & 07;
  } else if (info.group == acting_.group ||
             std::find(acting_.groups.begin(), acting_.groups.end(), info.group) != acting_.groups.end()) {
    granted = (info.mode >> 3) & 07;
  }
  return (granted & access) == access;
}

bool PlanHost::may_change(const std::string& directory, const FileInfo* node) {
  FileInfo info;
  // Adding or removing a name needs both rights on the directory, together 3, whatever the rights
  // on the file.
  if (stat(directory, &info) != FileResult::ok || !may(info, WRITE | SEARCH)) return false;
  // A null node means that a name is being added, which the sticky bit does not restrict. In a
  // directory with mode 01777 anyone may add a name, but only root, the entry's owner or the
  // directory's owner may remove or replace one.
  if (acting_.user == 0 || node == nullptr || !(info.mode & 01000)) return true;
  return node->owner == acting_.user || info.owner == acting_.user;
}

void PlanHost::drop(const std::string& path) {
  std::string key = normal(path);
  FileInfo beneath;
  // Asks the host beneath, not the plan: a name that exists there needs a mark to hide it. A file
  // created and then removed within the plan leaves no entry at all.
  if (inner().link_info(key, &beneath) == FileResult::ok) {
    overlay_[key] = Entry{true, nullptr};
  } else {
    overlay_.erase(key);
  }
}

FileInfo PlanHost::fresh_info(const std::string& directory, std::uint32_t mode) {
  FileInfo info;
  FileInfo holder;
  // The device is that of the directory, so that rename() and link() can tell whether a later step
  // crosses into another file system.
  if (stat(directory, &holder) == FileResult::ok) info.device = holder.device;
  info.mode = mode;
  info.owner = acting_.user;
  info.group = acting_.group;
  // Counts down, so that two files made by the plan get different numbers.
  info.inode = next_inode_--;
  return info;
}

FileResult PlanHost::open_file(const std::string& path, OpenMode mode, std::uint32_t create_mode,
                               std::unique_ptr<HostFile>* file, FileInfo* info) {
  const std::string key = normal(path);
  FileInfo found;
  if (mode == OpenMode::create_new) {
    const std::string directory = directory_of_path(key);
    FileInfo holder;
    // A name that the plan removed counts as free here, and its mark is replaced by the new entry
    // below. A symbolic link counts as taken even when its target is missing.
    if (look(key, &found) == FileResult::ok) return FileResult::exists;
    FileResult there = stat(directory, &holder);
    if (there != FileResult::ok) return there;
    if (!holder.is_directory()) return FileResult::not_found;
    if (!may_change(directory, nullptr)) return FileResult::other_error;
    // Only the nine rights bits are kept: 01644 gives 0644. With no source named, the file starts
    // empty and reads what is written to it.
    auto planned = std::make_shared<Planned>(Planned{fresh_info(directory, create_mode & 0777), {}, {}});
    overlay_[key] = Entry{false, planned};
    note_step("create " + key);
    if (info) *info = planned->info;
    *file = std::make_unique<PlannedFile>(*this, inner(), key, std::move(planned));
    return FileResult::ok;
  }
  // In the remaining modes a planned file is opened from its record alone, and a removed one is
  // not found even if it still exists beneath.
  if (const Entry* planned = entry(key)) {
    if (planned->removed) return FileResult::not_found;
    if (info) *info = planned->file->info;
    *file = std::make_unique<PlannedFile>(*this, inner(), key, planned->file);
    return FileResult::ok;
  }
  if (mode == OpenMode::write_no_follow) {
    // Looked at, never opened for writing: only what the rights in force
    // allow is planned.
    FileResult looked = inner().link_info(key, &found);
    if (looked != FileResult::ok) return looked;
    if (found.is_directory()) return FileResult::is_directory;
    if (!found.is_regular()) return FileResult::not_regular;
    if (!may(found, WRITE)) return FileResult::other_error;
    std::unique_ptr<HostFile> reading;
    // A failure here leaves `reading` empty: mode, owner and emptying can still be planned, and
    // only read() fails.
    ignore_result(inner().open_file(key, OpenMode::read_no_follow, 0, &reading));  // its bytes are only for a copy
    if (info) *info = found;
    *file = std::make_unique<BeneathFile>(*this, key, std::move(reading), found);
    return FileResult::ok;
  }
  std::unique_ptr<HostFile> opened;
  // Reading opens the real file with the caller's mode, so the host beneath applies its own rules
  // on rights and links.
  FileResult result = inner().open_file(path, mode, create_mode, &opened, &found);
  if (result != FileResult::ok) return result;
  if (info) *info = found;
  *file = std::make_unique<BeneathFile>(*this, key, std::move(opened), found);
  return FileResult::ok;
}

FileResult PlanHost::stat(const std::string& path, FileInfo* info) {
  if (const Entry* planned = entry(path)) {
    if (planned->removed) return FileResult::not_found;
    *info = planned->file->info;
    return FileResult::ok;
  }
  return inner().stat(path, info);
}

FileResult PlanHost::link_info(const std::string& path, FileInfo* info) {
  if (const Entry* planned = entry(path)) {
    if (planned->removed) return FileResult::not_found;
    *info = planned->file->info;
    return FileResult::ok;
  }
  return inner().link_info(path, info);
}

FileResult PlanHost::real_path(const std::string& path, std::string* real) {
  if (const Entry* planned = entry(path)) {
    if (planned->removed) return FileResult::not_found;
    const std::string key = normal(path);
    // The host beneath may not have this name, so only its directory is resolved and the name is
    // added: if "/a" leads to "/b", then "/a/new" gives "/b/new".
    FileResult result = real_path(directory_of_path(key), real);
    if (result == FileResult::ok) {
      // Keeps a file in the root from becoming "//new".
      if (*real != "/") real->push_back('/');
      real->append(name_of_path(key));
    }
    return result;
  }
  return inner().real_path(path, real);
}

FileResult PlanHost::read_link(const std::string& path, std::string* target) {
  if (const Entry* planned = entry(path)) return planned->removed ? FileResult::not_found : FileResult::other_error;
  return inner().read_link(path, target);
}

FileResult PlanHost::list_directory(const std::string& path, std::vector<std::string>* names) {
  FileResult result = inner().list_directory(path, names);
  if (result != FileResult::ok) return result;
  const std::string directory = normal(path);
  const std::string prefix = directory == "/" ? "/" : directory + "/";
  // Keys are sorted, so those below the directory stand together from `prefix` on. The slash that
  // ends it keeps "/ab" out of the listing of "/a".
  for (auto at = overlay_.lower_bound(prefix); at != overlay_.end() && at->first.compare(0, prefix.size(), prefix) == 0;
       ++at) {
    std::string name = at->first.substr(prefix.size());
    // Lies deeper: for "/a", the key "/a/b/c" is no entry of its own.
    if (name.find('/') != std::string::npos) continue;
    auto listed = std::find(names->begin(), names->end(), name);
    if (at->second.removed && listed != names->end()) names->erase(listed);
    // Added only when absent, so a file changed or replaced by the plan is not listed twice.
    if (!at->second.removed && listed == names->end()) names->push_back(std::move(name));
  }
  return FileResult::ok;
}

FileResult PlanHost::remove_file(const std::string& path) {
  const std::string key = normal(path);
  FileInfo info;
  FileResult looked = look(key, &info);
  if (looked != FileResult::ok) return looked;
  if (info.is_directory()) return FileResult::is_directory;
  if (!may_change(directory_of_path(key), &info)) return FileResult::other_error;
  if (const Entry* planned = entry(key); planned != nullptr && planned->file && planned->file->info.links > 1) {
    // Other names made by link() share this record, so the count they report must fall too, such
    // as from 2 to 1.
    --planned->file->info.links;
  }
  drop(key);
  note_step("remove " + key);
  return FileResult::ok;
}

FileResult PlanHost::rename(const std::string& from, const std::string& to, bool replace) {
  const std::string from_key = normal(from);
  const std::string to_key = normal(to);
  FileInfo moving;
  FileResult looked = look(from_key, &moving);
  if (looked != FileResult::ok) return looked;
  FileInfo there;
  bool taken = look(to_key, &there) == FileResult::ok;
  if (taken && !replace) return FileResult::exists;
  if (taken && there.is_directory()) return FileResult::is_directory;
  FileInfo from_directory;
  FileInfo to_directory;
  FileResult found = stat(directory_of_path(to_key), &to_directory);
  if (found != FileResult::ok) return found;
  if (!to_directory.is_directory()) return FileResult::not_found;
  if (stat(directory_of_path(from_key), &from_directory) != FileResult::ok) return FileResult::not_found;
  if (!may_change(directory_of_path(from_key), &moving) ||
      !may_change(directory_of_path(to_key), taken ? &there : nullptr)) {
    return FileResult::other_error;
  }
  if (from_directory.device != to_directory.device) return FileResult::cross_device;
  // Renaming a file to itself changes nothing and notes no step, but it must pass the checks above
  // first; without `replace` it has already ended as exists.
  if (from_key == to_key) return FileResult::ok;
  const Entry* planned = entry(from_key);
  // Taken before drop(), which overwrites or erases the entry that holds it. A file not yet in the
  // overlay gets a record that names its old path, where its bytes still lie beneath.
  std::shared_ptr<Planned> file =
      planned != nullptr && planned->file ? planned->file : std::make_shared<Planned>(Planned{moving, from_key, {}});
  drop(from_key);
  overlay_[to_key] = Entry{false, std::move(file)};
  note_step("rename " + from_key + " -> " + to_key);
  return FileResult::ok;
}

FileResult PlanHost::link(const std::string& existing, const std::string& path) {
  const std::string existing_key = normal(existing);
  const std::string key = normal(path);
  FileInfo linked;
  FileResult looked = look(existing_key, &linked);
  if (looked != FileResult::ok) return looked;
  FileInfo there;
  if (look(key, &there) == FileResult::ok) return FileResult::exists;
  FileInfo directory;
  FileResult found = stat(directory_of_path(key), &directory);
  if (found != FileResult::ok) return found;
  if (!directory.is_directory()) return FileResult::not_found;
  if (!may_change(directory_of_path(key), nullptr)) return FileResult::other_error;
  if (directory.device != linked.device) return FileResult::cross_device;
  // Comes after all the checks, since it puts the existing file into the overlay. Both names then
  // share one record: the count goes from 1 to 2 for both, and a later change of mode shows under
  // either.
  std::shared_ptr<Planned> file = changed(existing_key, linked);
  ++file->info.links;
  overlay_[key] = Entry{false, std::move(file)};
  note_step("link " + existing_key + " -> " + key);
  return FileResult::ok;
}

FileResult PlanHost::sync_directory(const std::string& path) {
  FileInfo info;
  // Nothing was written, so there is nothing to sync; a missing directory still gives its error.
  return stat(path, &info);
}

FileResult PlanHost::act_as(const Identity& identity) {
  FileResult result = inner().act_as(identity);
  // Changes only once the host beneath has agreed, so that may() judges by the same user that real
  // openings are made as.
  if (result == FileResult::ok) acting_ = identity;
  return result;
}

}  // namespace vantrope
