// What a run remembers of the directories it works in: their listings, the
// watches that keep those listings true, the directories that paths were
// found to name, and what the run learnt of them (renames that cross file
// systems, steps that only root can change). One owner, one freshness rule.
//
// The freshness rule:
// - A directory's listing is made at its first look and kept while it is
//   held (a node's turn holds its destination, the run its point
//   directories) or watched, or for the run where nothing holds it; changes
//   made through the platform are noted in it. So a name missing from it may
//   since have been made by another program: `Freshness::listed` answers
//   from it, and is for names that only this run makes or takes, each taken
//   without replacing anything, and for what waits in the outbound, where a
//   name made since is left for the next run.
// - `Freshness::now` answers from the directory as it is now: from a
//   watched directory's listing with every change read since, otherwise
//   from a listing made afresh. Every look at a busy flag (configured or
//   the outbound's own, before or during the run) is made `now`, and counts
//   every spelling of its name: a flag raised mid-run in any letter case is
//   seen.
// - A destination is worked in where it really lies, found afresh at each
//   node's turn (no link, no "." or "..", each step in its letter case on
//   disk), and its listing is kept under that: two spellings of one
//   directory are one listing. At the end of the last hold on a directory
//   its listing goes unless a watch keeps it, with what its system path was
//   found to be; the next look finds and lists it afresh.
// - What the run learns of a directory is kept under what the directory is
//   (its device and inode), never under a spelling of it: a directory named
//   two ways (through a link, with "./", in other letter case) is one
//   directory, with one memo.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/file_identity.h"
#include "platform/host.h"
#include "platform/system_paths.h"

namespace vantrope {

// How fresh an answer about a name in a directory must be.
enum class Freshness {
  listed,  // as the run listed the directory (noting its own changes)
  now,     // as the directory is now
};

class DirectoryView {
 public:
  explicit DirectoryView(Host& host) : host_(host) {}
  DirectoryView(const DirectoryView&) = delete;
  DirectoryView& operator=(const DirectoryView&) = delete;

  // The listings, for the lookups that ignore letter case.
  DirectoryListings& listings() { return listings_; }

  // Whether the host directory holds `name` in any letter case, at the
  // freshness asked for: `ok` with *count names that equal it but for
  // letter case and (when there is one or more) *one of them; or why the
  // directory could not be listed.
  [[nodiscard]] FileResult spellings(const std::string& directory, std::string_view name, Freshness freshness,
                                     std::size_t* count, std::string* one);
  // Makes the next look at the directory's listing see it as it is now (the
  // `now` of the freshness rule).
  void see_afresh(const std::string& directory);

  // Keeps what the run knows of a host directory while it lives. At the end
  // of the last hold on it, its listing goes unless a watch keeps it true,
  // and with the listing what the system path it was held by was found to
  // be: the next look finds and lists it afresh.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept { *this = std::move(other); }
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { end(); }

   private:
    friend class DirectoryView;
    Hold(DirectoryView* view, std::string directory, std::string system_directory)
        : view_(view), directory_(std::move(directory)), system_directory_(std::move(system_directory)) {}
    void end();

    DirectoryView* view_ = nullptr;
    std::string directory_;
    std::string system_directory_;
  };
  // Holds the host directory that `system_directory` was found to be. With
  // `watch`, it is watched from now on, where the host can and it is not
  // listed yet: later looks that must see it as it is now cost no listing.
  [[nodiscard]] Hold hold(const std::string& directory, const std::string& system_directory, bool watch);

  // How a directory was spelled: as a system path, or as a host path as
  // written (drive mapped, nothing looked up).
  enum class Spelling { system, host };
  // The host directory that a directory spelled so was found to be, or nullptr.
  [[nodiscard]] const std::string* found(Spelling spelling, std::string_view written) const;
  // Remembers what a spelling was found to be; gives the remembered one.
  const std::string& remember(Spelling spelling, std::string_view written, const std::string& host_directory);
  // Forgets what a system path was found to be.
  void forget(std::string_view system_directory);

  // The spelling (a host path) that the run first knew the directory of
  // `identity` by, or nullptr; remembers one. It is kept as long as the
  // directory's listing: when the last hold ends and no watch keeps the
  // listing, the next spelling met is listed afresh anyway.
  [[nodiscard]] const std::string* spelled(const FileIdentity& identity) const;
  void note_spelled(const FileIdentity& identity, const std::string& host_directory);

  // Notes that a rename from one host directory into another failed as one
  // across file systems.
  void note_renamed_across(const std::string& from_directory, const std::string& to_directory);
  // True when a rename from one host directory into the other failed before
  // as one across file systems, however either directory was named then.
  [[nodiscard]] bool renames_across(const std::string& from_directory, const std::string& to_directory);
  // True once any rename was found to cross file systems.
  [[nodiscard]] bool knows_renames_across() const { return !across_.empty(); }

  // True when the host directory was found to be root's, on a way that only
  // root can change: it stays so for the run.
  [[nodiscard]] bool root_keeps(const std::string& directory) const { return safe_steps_.count(directory) > 0; }
  void note_root_keeps(const std::string& directory) { safe_steps_.insert(directory); }

 private:
  // A directory as it is known, whatever its spelling: device and inode.
  using Identity = std::pair<std::uint64_t, std::uint64_t>;
  // The identity of the host directory; false where it cannot be looked at.
  bool identity_of(const std::string& directory, Identity* identity);
  // Watches a host directory from now on, where the host can.
  void watch_from_now(const std::string& directory);
  // The end of a hold on the directory.
  void release(const std::string& directory, const std::string& system_directory);
  // Notes in the listings what changed in the watched directories; false
  // when changes may have gone unnoted, and no watch is trusted any more.
  bool take_changes();

  Host& host_;
  DirectoryListings listings_;
  // Directories by their system paths and by their host paths as written,
  // and the host directories they were found to be.
  PathMap<std::string> found_system_;
  PathMap<std::string> found_host_;
  // The entry of found_system_ that `found` gave last: the nodes of a row
  // ask for one directory. An entry stays where it is until it is erased,
  // and any erasing forgets this one.
  mutable const PathMap<std::string>::value_type* last_found_ = nullptr;
  // The watched directories (host paths, as listed), by watch; the
  // directories that a watch was asked for once.
  std::map<int, std::vector<std::string>> watches_;
  std::unordered_set<std::string> watched_;
  std::unordered_set<std::string> watch_asked_;
  bool watches_lost_ = false;
  // The holds on each host directory.
  std::unordered_map<std::string, std::size_t> holders_;
  // The identities of the host directories that a memo was asked about,
  // each looked at once a run.
  PathMap<Identity> identities_;
  // The spelling that each directory worked in is known by, whatever
  // spelling it was found by since: its listing's.
  std::map<FileIdentity, std::string> spelled_;
  // The same, by the spelling: what a spelling stands for, to forget it.
  std::unordered_map<std::string, FileIdentity> spelling_of_;
  // Pairs of directories that a rename found on two file systems.
  std::set<std::pair<Identity, Identity>> across_;
  // Directories of root's on the way to a destination, each on a way that
  // only root can change.
  std::unordered_set<std::string> safe_steps_;
};

}  // namespace vantrope
