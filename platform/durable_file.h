// Files written whole and durably, under a temporary name first: a file
// appears under its final name only once it is complete, and a temporary
// name that a run left behind is known by the run that made it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vantrope {

// A user and group whose rights a step is taken with.
struct Owner {
  std::uint32_t user = 0;
  std::uint32_t group = 0;
};

// Whether committing a temporary file under a name that is taken replaces
// what stands there.
enum class Existing { stays, replaced };

// A file under a temporary name (.vantrope-<pid>-<random>.tmp) in a
// directory. Its calling sequence: create, write or copy into file(), sync,
// then commit under its final name; until committed, roll_back (or
// destruction) removes it.
class TemporaryFile {
 public:
  explicit TemporaryFile(Platform& platform) : platform_(&platform) {}
  // Rolls back.
  ~TemporaryFile();
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;

  // Creates it under a fresh name in `directory`, with `mode`.
  [[nodiscard]] FileResult create(const std::string& directory, std::uint32_t mode);
  HostFile& file() { return *file_; }
  // Its system path, until committed.
  const std::string& path() const { return path_; }
  // Puts its data on disk and closes it.
  [[nodiscard]] FileResult sync();
  // Gives it its final name; where that name is taken (in any letter case)
  // and `existing` stays, `exists`, and it stays temporary. Once committed,
  // it is no longer removed.
  [[nodiscard]] FileResult commit(const std::string& final_name, Existing existing);
  // Removes it now, unless it was committed.
  void roll_back();
  // The open file, kept once it is committed.
  std::unique_ptr<HostFile> take_file() { return std::move(file_); }

 private:
  Platform* platform_;
  std::string path_;
  std::unique_ptr<HostFile> file_;
};

// Replaces (or, where `existing` stays, creates) the file at `path`, in one
// step, by one that holds exactly `text`, with `mode` (and, in a run as
// root, `owner`), its data on disk before its name appears. Its directory
// is synced when `sync_name`.
[[nodiscard]] FileResult write_file_in_place(Platform& platform, const std::string& path, const std::string& text,
                                             std::uint32_t mode, std::optional<Owner> owner, Existing existing,
                                             bool sync_name);

// True when both open files hold the same bytes, from where they stand.
bool same_bytes(HostFile& a, HostFile& b);

// Removes the temporary files that runs no longer running left in the
// directory, with the rights in force; never one of a living run. One that
// cannot be removed now is tried again at the next run.
void remove_dead_temporaries(Platform& platform, const std::string& directory);
// The same among `names`, names in the directory listed already.
void remove_dead_temporaries(Platform& platform, const std::string& directory, const std::vector<std::string>& names);

// True when `name` in `directory` is a temporary file of ours whose run is
// gone (Platform::run_gone, by the pid in its name and its time).
bool temporary_of_dead_run(Platform& platform, const std::string& directory, const std::string& name);

// How every temporary file name of ours begins.
inline constexpr std::string_view TEMPORARY_NAME_PREFIX = ".vantrope-";
// The text of a temporary file name for process `pid`; the other side of
// temporary_name_process().
std::string temporary_name(long pid, std::uint64_t random);
// The process that made a temporary file of ours, or -1 for any other name.
long temporary_name_process(const std::string& name);

}  // namespace vantrope
