/*
 * Turns paths written with drive letters and backslashes into host paths, and finds the names on
 * them where only the letter case differs. A translated path goes to resolve_ignoring_case, which
 * asks a listing already in memory first, then the disk, and searches component by component only
 * when the path is not found as written. Listings are read from the host at the first need and
 * then kept, so the run's own changes have to be told through added and removed, or the listing
 * dropped with forget. Lookups share a small memory of the directories asked about last, which has
 * to stay in step with the map of listings.
 */
#include "platform/system_paths.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace vantrope {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An empty directory gives the bare name, so a relative path stays relative instead of starting at
// "/".
std::string join(const std::string& directory, std::string_view name) {
  if (directory.empty()) return std::string(name);
  if (directory.back() == '/') return directory + std::string(name);
  return directory + "/" + std::string(name);
}

// The parts are views into `path`, which must outlive them. Empty parts are skipped: "/a//b/"
// gives "a" and "b", so whether the path was absolute must be kept apart.
std::vector<std::string_view> components_of(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A count of 0 gives "/" or the empty string, the place where an absolute or a relative path
// starts.
std::string joined_prefix(bool absolute, const std::vector<std::string_view>& parts, std::size_t count) {
  std::string path = absolute ? "/" : "";
  for (std::size_t i = 0; i < count; ++i) path = join(path, parts[i]);
  return path;
}

}  // namespace

namespace {

// The directory and the name of a path written plainly (no doubled or
// trailing slash), as views into it; false for any other path.
bool split_plainly(std::string_view path, std::string_view* directory, std::string_view* name) {
  std::size_t slash = std::string_view::npos;
  for (std::size_t at = 0; at < path.size(); ++at) {
    if (path[at] != '/') continue;
    if (slash != std::string_view::npos && slash + 1 == at) return false;  // a doubled slash
    slash = at;
  }
  // "/" alone ends in its only slash and is refused here too, so callers need their slower way for
  // it.
  if (slash != std::string_view::npos && slash + 1 == path.size()) return false;
  *directory = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash == 0 ? 1 : slash);
  *name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return true;
}

}  // namespace

// "/a" gives "/" and "a", "a" gives an empty directory and "a", and "a//b/" gives "a" and "b". For
// "/" and for an empty path both halves are empty.
std::pair<std::string, std::string> split_host_path(const std::string& host_path) {
  std::string_view directory;
  std::string_view name;
  if (split_plainly(host_path, &directory, &name)) return {std::string(directory), std::string(name)};
  std::vector<std::string_view> parts = components_of(host_path);
  if (parts.empty()) return {};
  return {joined_prefix(!host_path.empty() && host_path[0] == '/', parts, parts.size() - 1), std::string(parts.back())};
}

namespace {

// Folds ASCII letters alone and leaves other bytes as they are, so accented letters in UTF-8 match
// only in the same case.
char folded(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Takes the bytes one at a time, so hashing a name in pieces gives the same value as hashing it
// whole; holds_any_listed relies on that. Folding before mixing gives names that FoldedEqual calls
// equal the same hash, without which a hashed lookup would miss them.
std::size_t FoldedHash::extended(std::size_t hash, std::string_view more) {
  std::uint64_t extended = hash;
  for (char c : more) extended = (extended ^ static_cast<unsigned char>(folded(c))) * 1099511628211ull;
  return static_cast<std::size_t>(extended);
}

bool FoldedEqual::operator()(std::string_view a, std::string_view b) const {
  // Folding never changes a length, so names of different lengths cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && folded(a[i]) != folded(b[i])) return false;
  }
  return true;
}

// Answers from memory alone; null means not listed. The last two directories and the last one
// found unlisted are compared first, which spares the map lookup when calls alternate between two
// directories.
DirectoryListings::Names* DirectoryListings::known(std::string_view directory) {
  if (last_names_ != nullptr && directory == last_directory_) return last_names_;
  if (previous_names_ != nullptr && directory == previous_directory_) {
    std::swap(last_directory_, previous_directory_);
    std::swap(last_names_, previous_names_);
    return last_names_;
  }
  // This remembered "no" holds until something is listed: listing() must clear the flag, while
  // forget() can leave it, as it only makes more directories unlisted.
  if (unlisted_known_ && directory == last_unlisted_) return nullptr;
  auto found = directories_.find(directory);
  if (found == directories_.end()) {
    last_unlisted_.assign(directory);
    unlisted_known_ = true;
    return nullptr;
  }
  note_last(directory, &found->second);
  return last_names_;
}

// With A last and B before it, noting C leaves C last and A before it; B drops out. The strings
// are swapped rather than copied, so their room is used again.
void DirectoryListings::note_last(std::string_view directory, Names* names) {
  std::swap(last_directory_, previous_directory_);
  previous_names_ = last_names_;
  last_directory_.assign(directory);
  last_names_ = names;
}

void DirectoryListings::forget(std::string_view directory) {
  auto found = directories_.find(directory);
  if (found == directories_.end()) return;
  // Both remembered pointers lead into the map's entries and would dangle after the erase. The
  // directory strings may stay, since known() tests the pointer first.
  if (last_names_ == &found->second) last_names_ = nullptr;
  if (previous_names_ == &found->second) previous_names_ = nullptr;
  directories_.erase(found);
}

// A failed listing stores nothing, so the next call asks the host again. The working directory is
// read as "." but kept under the empty name, the form that split_host_path gives for a bare name.
DirectoryListings::Names* DirectoryListings::listing(Host& host, std::string_view directory, FileResult* result) {
  *result = FileResult::ok;
  if (Names* names = known(directory)) return names;
  std::vector<std::string> names;
  *result = host.list_directory(directory.empty() ? std::string(".") : std::string(directory), &names);
  if (*result != FileResult::ok) return nullptr;
  Names& listed = directories_.emplace(std::string(directory), Names()).first->second;
  // The known() call above may have just noted this very directory as unlisted. Left standing,
  // that note would hide the new listing as soon as two other directories had been asked about.
  unlisted_known_ = false;
  listed.reserve(names.size());
  for (std::string& name : names) listed.insert(std::move(name));
  note_last(directory, &listed);
  return &listed;
}

// The exact spelling wins even beside others. With "Readme" and "README" listed, "README" gives
// itself, while "readme" gives nothing and sets `ambiguous`. That flag is never cleared here, so
// the caller must start it at false. A directory that cannot be listed looks the same as a missing
// name.
std::optional<std::string> DirectoryListings::find_ignoring_case(Host& host, std::string_view directory,
                                                                  std::string_view wanted, bool* ambiguous) {
  FileResult result;
  Names* names = listing(host, directory, &result);
  if (names == nullptr) return std::nullopt;
  auto [first, last] = names->equal_range(wanted);
  if (first == last) return std::nullopt;
  std::size_t count = 0;
  for (auto name = first; name != last; ++name, ++count) {
    if (*name == wanted) return std::string(wanted);
  }
  // Several names in other letter cases: anyone who can create a name beside
  // the one meant could take its place, so none of them is meant.
  if (count != 1) {
    if (ambiguous != nullptr) *ambiguous = true;
    return std::nullopt;
  }
  return *first;
}

// Several spellings count as held here, unlike in find_ignoring_case. `holds` is left untouched
// when the listing fails.
FileResult DirectoryListings::holds_ignoring_case(Host& host, std::string_view directory, std::string_view wanted,
                                                  bool* holds) {
  FileResult result;
  Names* names = listing(host, directory, &result);
  if (names == nullptr) return result;
  *holds = names->find(wanted) != names->end();
  return FileResult::ok;
}

// The exact spelling is counted like the others. `one` is some spelling among them, so it
// identifies the name only when the count is 1, and it stays untouched at 0.
FileResult DirectoryListings::count_spellings(Host& host, std::string_view directory, std::string_view wanted,
                                              std::size_t* count, std::string* one) {
  *count = 0;
  FileResult result;
  Names* listed = listing(host, directory, &result);
  if (listed == nullptr) return result;
  auto [first, last] = listed->equal_range(wanted);
  if (first != last) *one = *first;
  *count = static_cast<std::size_t>(std::distance(first, last));
  return FileResult::ok;
}

// Never reads the disk. No value means "cannot tell", not "no": the directory is not listed, or a
// name outgrew the room before a match was found.
std::optional<bool> DirectoryListings::holds_any_listed(std::string_view directory, std::string_view stem,
                                                       std::span<const char* const> suffixes) {
  Names* listed = known(directory);
  if (listed == nullptr) return std::nullopt;
  if (listed->empty()) return false;
  // Each name is built in one room on the stack: an idle node costs no allocation.
  char room[64];
  if (stem.size() >= sizeof room) return std::nullopt;
  std::copy(stem.begin(), stem.end(), room);
  // The stem is hashed once and each suffix continues from there, so a lookup hashes just its own
  // ending.
  const std::size_t stem_hash = FoldedHash::extended(FoldedHash::EMPTY, stem);
  for (const char* suffix : suffixes) {
    std::string_view ending(suffix);
    // A stem of 63 bytes leaves room for one more, so a suffix of two bytes ends the search
    // without an answer.
    if (ending.size() > sizeof room - stem.size()) return std::nullopt;
    std::copy(ending.begin(), ending.end(), room + stem.size());
    HashedName name{std::string_view(room, stem.size() + ending.size()), FoldedHash::extended(stem_hash, ending)};
    if (listed->find(name) != listed->end()) return true;
  }
  return false;
}

// The prefix is compared with its letter case, unlike the lookups by name. `names` is empty after
// a failure.
FileResult DirectoryListings::names(Host& host, std::string_view directory, std::vector<std::string>* names,
                                    std::string_view prefix) {
  names->clear();
  FileResult result;
  Names* listed = listing(host, directory, &result);
  if (listed == nullptr) return result;
  for (const std::string& name : *listed) {
    if (name.compare(0, prefix.size(), prefix) == 0) names->push_back(name);
  }
  // Orders by folded bytes, then by length, then by the bytes as written: "a.txt", "B.txt",
  // "b.txt". Without the last step, names that differ only in case would have no fixed order
  // between them.
  std::sort(names->begin(), names->end(), [](const std::string& a, const std::string& b) {
    std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
      // Compared as unsigned, so bytes above 127 sort after ASCII whether or not char is signed.
      auto left = static_cast<unsigned char>(folded(a[i]));
      auto right = static_cast<unsigned char>(folded(b[i]));
      if (left != right) return left < right;
    }
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return FileResult::ok;
}

// A plainly written path is split into views without copying; other spellings are first brought to
// the form under which split_host_path names a directory.
void DirectoryListings::added(const std::string& host_path) {
  std::string_view directory;
  std::string_view name;
  if (split_plainly(host_path, &directory, &name)) return added_in(directory, name);
  auto [normal_directory, normal_name] = split_host_path(host_path);
  added_in(normal_directory, normal_name);
}

void DirectoryListings::removed(const std::string& host_path) {
  std::string_view directory;
  std::string_view name;
  if (split_plainly(host_path, &directory, &name)) return removed_in(directory, name);
  auto [normal_directory, normal_name] = split_host_path(host_path);
  removed_in(normal_directory, normal_name);
}

// An unlisted directory needs no note, as its first listing will read the name from the disk. The
// same spelling is not entered twice, but one in another letter case is a name of its own and goes
// in beside it.
void DirectoryListings::added_in(std::string_view directory, std::string_view name) {
  Names* names = known(directory);
  if (names == nullptr || name.empty()) return;
  auto [first, last] = names->equal_range(name);
  if (std::find(first, last, name) == last) names->emplace(name);
}

void DirectoryListings::removed_in(std::string_view directory, std::string_view name) {
  Names* names = known(directory);
  if (names == nullptr) return;
  auto [first, last] = names->equal_range(name);
  // Only the exact spelling goes: removing "README" must leave a listed "Readme" in place.
  auto exact = std::find(first, last, name);
  if (exact != last) names->erase(exact);
}

// Leading spaces are dropped, and a path of nothing but spaces gives an empty host path with ok. A
// drive that has no directory is an error, and `host_path` is then empty.
FileResult translate_system_path(std::string_view system_path, const DriveLookup& drive_directory,
                                 std::string* host_path) {
  host_path->clear();
  // Host calls that take C strings would stop at the NUL and so act on a shorter path than the one
  // given.
  if (system_path.find('\0') != std::string_view::npos) return FileResult::other_error;
  std::size_t start = system_path.find_first_not_of(' ');
  if (start == std::string_view::npos) start = system_path.size();
  std::string_view rest = system_path.substr(start);
  std::string out;
  out.reserve(rest.size());
  if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':') {
    // Clearing this bit makes an ASCII letter upper case: 'c' (0x63) becomes 'C' (0x43).
    char drive = static_cast<char>(rest[0] & ~0x20);
    std::optional<std::string> directory = drive_directory(drive);
    if (!directory || directory->empty()) return FileResult::other_error;
    out = *directory;
    rest.remove_prefix(2);
    bool separator_follows = !rest.empty() && (rest[0] == '\\' || rest[0] == '/');
    // Leaves one slash at the seam. With the drive at "/srv/c" or "/srv/c/", both "C:\x" and "C:x"
    // give "/srv/c/x"; with the drive at "/", the slash is taken off and "C:\x" gives "/x".
    if (separator_follows && out.back() == '/') out.pop_back();
    if (!rest.empty() && !separator_follows && out.back() != '/') out += '/';
  }
  // Backslashes are changed from here on, so one that belongs to a name in the drive's own
  // directory is kept.
  std::size_t from = out.size();
  out.append(rest);
  for (std::size_t at = out.find('\\', from); at != std::string::npos; at = out.find('\\', at + 1)) out[at] = '/';
  *host_path = std::move(out);
  return FileResult::ok;
}

std::string resolve_ignoring_case(Host& host, std::string host_path, DirectoryListings& listings) {
  if (host_path.empty()) return host_path;
  // A directory that the run has listed answers without a look at the disk:
  // a name missing from its listing stays as written, and so still finds a
  // file that was given exactly that name since.
  std::string_view directory;
  std::string_view name;
  // Owns the text that `directory` and `name` view when the path is not plain, so it must live as
  // long as they do.
  std::pair<std::string, std::string> normal;
  bool plain = split_plainly(host_path, &directory, &name);
  if (!plain) {
    normal = split_host_path(host_path);
    directory = normal.first;
    name = normal.second;
  }
  // A trailing slash, "." and ".." are left to the disk, since they ask for more than a name in a
  // listing.
  if (host_path.back() != '/' && !name.empty() && name != "." && name != ".." && listings.listed(directory)) {
    std::optional<std::string> match = listings.find_ignoring_case(host, directory, name);
    // A path written plainly is its directory and its name joined already.
    if ((match && *match == name) || (!match && plain)) return host_path;
    // A path not written plainly comes back tidied: "a//B" becomes "a/b" where "b" is listed, or
    // "a/B" where nothing matches.
    return join(std::string(directory), match ? *match : name);
  }
  FileInfo info;
  // Only a missing path is searched for; one that exists, or fails in another way, is returned as
  // written.
  if (host.stat(host_path, &info) != FileResult::not_found) return host_path;
  return find_ignoring_case(host, host_path, listings);
}

// For "/A/B/c" where just "/a" exists, the walk back reaches "/", the listing turns "A" into "a",
// and "B" has no match, so the result is "/a/B/c".
std::string find_ignoring_case(Host& host, const std::string& host_path, DirectoryListings& listings,
                               bool* ambiguous) {
  if (host_path.empty()) return host_path;
  FileInfo info;
  bool absolute = host_path[0] == '/';
  std::vector<std::string_view> parts = components_of(host_path);
  // Start from the deepest directory that exists as written: usually the
  // parent, so that a missing file costs one listing.
  std::size_t known = parts.empty() ? 0 : parts.size() - 1;
  for (; known > 0; --known) {
    std::string directory = joined_prefix(absolute, parts, known);
    if (listings.listed(directory) || host.stat(directory, &info) == FileResult::ok) break;
  }

  std::string resolved = joined_prefix(absolute, parts, known);
  for (std::size_t i = known; i < parts.size(); ++i) {
    std::string exact = join(resolved, parts[i]);
    // The first component goes to the listing without a look at the disk: a directory there was
    // already found missing by the loop above, and for the last name the listing prefers the exact
    // spelling anyway.
    if (parts[i] == "." || parts[i] == ".." || (i > known && host.stat(exact, &info) == FileResult::ok)) {
      resolved = std::move(exact);
      continue;
    }
    std::optional<std::string> match = listings.find_ignoring_case(host, resolved, parts[i], ambiguous);
    if (!match) {
      // The rest is kept as written, so the result still names the whole path, though nothing
      // stands there.
      for (std::size_t j = i; j < parts.size(); ++j) resolved = join(resolved, parts[j]);
      break;
    }
    resolved = join(resolved, *match);
  }
  // Splitting into components dropped the trailing slash, so it is put back.
  if (host_path.back() == '/' && (resolved.empty() || resolved.back() != '/')) resolved += '/';
  return resolved;
}

std::size_t last_separator(std::string_view path) {
  // `at` stays one past the byte looked at, so the unsigned count can stop at 0 without wrapping.
  for (std::size_t at = path.size(); at > 0; --at) {
    if (path[at - 1] == '\\' || path[at - 1] == '/') return at - 1;
  }
  return std::string_view::npos;
}

// A drive's colon is no separator: "C:x" comes back whole. A path that ends in a separator gives
// an empty name.
std::string_view name_in_path(std::string_view path) {
  std::size_t separator = last_separator(path);
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

}  // namespace vantrope
