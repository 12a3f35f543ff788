// System paths (drive letters, backslashes, any letter case) and the host
// paths that they name.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <utility>

#include "platform/host.h"

namespace vantrope {

// Gives the host directory of a drive (its letter in capitals), or nothing
// when the drive is not mapped.
using DriveLookup = std::function<std::optional<std::string>(char drive)>;

// The host path written for a system path, without looking at the disk:
// leading spaces skipped, "X:" replaced by the drive's directory, every
// backslash turned into '/'. Returns other_error, and no path, for a drive
// that is not mapped and for a path holding a NUL byte (it names no file).
FileResult translate_system_path(std::string_view system_path, const DriveLookup& drive_directory,
                                 std::string* host_path);

// Hashes a path given as any kind of string, so that a lookup copies nothing.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
};
template <typename Value>
using PathMap = std::unordered_map<std::string, Value, PathHash, std::equal_to<>>;

// A name with its FoldedHash made already: names that share a stem are
// hashed by going on from the stem's hash.
struct HashedName {
  std::string_view name;
  std::size_t hash = 0;
};

// Hashes and compares names without regard to ASCII letter case, so that
// all spellings of a name meet in one place; a lookup copies nothing.
struct FoldedHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return extended(EMPTY, name); }
  std::size_t operator()(const HashedName& name) const { return name.hash; }
  // The hash of a name that is `more` appended to one whose hash is `hash`.
  static std::size_t extended(std::size_t hash, std::string_view more);
  // The hash of the empty name.
  static constexpr std::size_t EMPTY = static_cast<std::size_t>(14695981039346656037ull);
};
struct FoldedEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
  bool operator()(const HashedName& a, std::string_view b) const { return (*this)(a.name, b); }
  bool operator()(std::string_view a, const HashedName& b) const { return (*this)(a, b.name); }
};

// The names in the directories that a run has looked into, so that each
// directory is listed once. Changes made through the platform are noted;
// a file that another program adds meanwhile in another letter case is
// seen at the next run (one in the letter case asked for is always found).
class DirectoryListings {
 public:
  // The name that equals `wanted` but for ASCII letter case: `wanted` itself
  // when it is there, else the only such name; nothing when there is none,
  // or several.
  // *ambiguous, when given, tells whether there were several.
  std::optional<std::string> find_ignoring_case(Host& host, std::string_view directory, std::string_view wanted,
                                                bool* ambiguous = nullptr);
  // Whether the directory holds a name equal to `wanted` but for letter
  // case: `ok` and *holds, or why the directory could not be listed.
  FileResult holds_ignoring_case(Host& host, std::string_view directory, std::string_view wanted, bool* holds);
  // How many names in the directory equal `wanted` but for letter case, and
  // (when there is one or more) one of them.
  FileResult count_spellings(Host& host, std::string_view directory, std::string_view wanted, std::size_t* count,
                             std::string* one);
  // Every name in the directory that begins with `prefix` (all of them for
  // an empty one), as the run knows them, in the order of their lower-case
  // forms.
  FileResult names(Host& host, std::string_view directory, std::vector<std::string>* names,
                   std::string_view prefix = {});
  // Where the directory was listed: whether it holds, in any letter case,
  // `stem` followed by one of `suffixes` (each short, like ".out"). Nothing
  // where it was not listed, nor for a name longer than the room a lookup
  // builds it in: then each name is for count_spellings to tell.
  std::optional<bool> holds_any_listed(std::string_view directory, std::string_view stem,
                                       std::span<const char* const> suffixes);
  // True when the directory was listed (so it exists, as far as the run knows).
  bool listed(std::string_view directory) { return known(directory) != nullptr; }
  // A file appeared or went at `host_path`.
  void added(const std::string& host_path);
  void removed(const std::string& host_path);
  // The same for a name in a directory, as the directory was listed.
  void added_in(std::string_view directory, std::string_view name);
  void removed_in(std::string_view directory, std::string_view name);
  // Lists the directory anew at the next look.
  void forget(std::string_view directory);

 private:
  // Per directory: its names, every spelling of a name side by side.
  using Names = std::unordered_multiset<std::string, FoldedHash, FoldedEqual>;
  Names* listing(Host& host, std::string_view directory, FileResult* result);
  // The directory's names where it was listed, else nothing.
  Names* known(std::string_view directory);
  PathMap<Names> directories_;
  // The directory looked at last, and the one before it, and their names
  // (which stay where they are until the directory is forgotten): a node's
  // steps look at one directory after another, and go back and forth
  // between its outbound and its destination.
  std::string last_directory_;
  Names* last_names_ = nullptr;
  std::string previous_directory_;
  Names* previous_names_ = nullptr;
  // Makes the directory the one looked at last, the last one the one before.
  void note_last(std::string_view directory, Names* names);
  // The directory found without a listing last (while `unlisted_known_`):
  // a node's files are renamed out of one such directory after another.
  // Forgotten whenever a listing is made.
  std::string last_unlisted_;
  bool unlisted_known_ = false;
};

// The host path that names the file meant by `host_path` on a host that
// tells letter case apart: the path itself when it exists as written,
// otherwise each component looked up in its directory without regard to
// ASCII letter case (an exact match wins; several matches in other letter
// cases are ambiguous and match nothing). Components that match nothing stay
// as written, so a new file gets the name it was given. In a directory that
// the run has listed, the listing alone tells its last component.
// A path handed over by value is given back without a copy where it stands.
std::string resolve_ignoring_case(Host& host, std::string host_path, DirectoryListings& listings);
// The same for a path already known not to exist as written. *ambiguous,
// when given, tells whether a component matched several names.
std::string find_ignoring_case(Host& host, const std::string& host_path, DirectoryListings& listings,
                               bool* ambiguous = nullptr);

// The directory of a host path, written as the run's listings know it, and
// the name in it ("/a//b/c" gives "/a/b" and "c").
std::pair<std::string, std::string> split_host_path(const std::string& host_path);

// Where the last backslash or slash of a path stands, or npos.
std::size_t last_separator(std::string_view path);

// The last component of a system or host path: the text after the last
// backslash or slash, or the whole path.
std::string_view name_in_path(std::string_view path);

}  // namespace vantrope
