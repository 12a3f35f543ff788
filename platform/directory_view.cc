/*
 * Answers whether a directory holds a name, from listings kept between calls, and decides when a
 * kept listing still counts. A look that must be current goes through see_afresh, which either
 * notes the watched changes in the listing or drops it, so that the next lookup lists again. Holds
 * count the users of a directory, and when the last one ends, what was kept goes unless a watch
 * covers it. Separate memos tell what a path was found to be and which renames crossed file
 * systems.
 */
#include "platform/directory_view.h"

#include <utility>

namespace vantrope {

FileResult DirectoryView::spellings(const std::string& directory, std::string_view name, Freshness freshness,
                                    std::size_t* count, std::string* one) {
  if (freshness == Freshness::now) see_afresh(directory);
  return listings_.count_spellings(host_, directory, name, count, one);
}

void DirectoryView::see_afresh(const std::string& directory) {
  // A watched directory's listing, with every change noted since, is the
  // directory as it is now.
  if (watched_.count(directory) > 0 && listings_.listed(directory) && take_changes()) return;
  listings_.forget(directory);
  // The watch starts before the next listing, so that no change falls between them.
  watch_from_now(directory);
}

void DirectoryView::watch_from_now(const std::string& directory) {
  // The host is asked once for each directory: the insert comes last in the test and marks it, so
  // a refused or lost watch is not asked for again, and later `now` looks list the directory each
  // time.
  if (watches_lost_ || watched_.count(directory) > 0 || !watch_asked_.insert(directory).second) return;
  int watch = 0;
  if (host_.watch_directory(directory, &watch) == FileResult::ok) {
    watches_[watch].push_back(directory);
    watched_.insert(directory);
  }
}

DirectoryView::Hold& DirectoryView::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // The old hold ends before the new one is taken over. Emptying the other's view_ keeps its
    // destructor from releasing the same hold a second time.
    end();
    view_ = std::exchange(other.view_, nullptr);
    directory_ = std::move(other.directory_);
    system_directory_ = std::move(other.system_directory_);
  }
  return *this;
}

void DirectoryView::Hold::end() {
  if (view_ != nullptr) std::exchange(view_, nullptr)->release(directory_, system_directory_);
}

DirectoryView::Hold DirectoryView::hold(const std::string& directory, const std::string& system_directory,
                                        bool watch) {
  // A watch begun after the listing was made would miss changes in between, so a directory already
  // listed gets no watch here.
  if (watch && !listings_.listed(directory)) watch_from_now(directory);
  ++holders_[directory];
  return Hold(this, directory, system_directory);
}

void DirectoryView::release(const std::string& directory, const std::string& system_directory) {
  auto held = holders_.find(directory);
  // With two holds, the first end takes the count from 2 to 1 and stops here; the second brings it
  // to 0 and goes on.
  if (held == holders_.end() || --held->second > 0) return;
  holders_.erase(held);
  if (watched_.count(directory) > 0) return;
  listings_.forget(directory);
  forget(system_directory);
  if (auto spelling = spelling_of_.find(directory); spelling != spelling_of_.end()) {
    auto known = spelled_.find(spelling->second);
    if (known != spelled_.end() && known->second == directory) spelled_.erase(known);
    spelling_of_.erase(spelling);
  }
}

void DirectoryView::note_spelled(const FileIdentity& identity, const std::string& host_directory) {
  auto known = spelled_.find(identity);
  if (known != spelled_.end()) {
    // When an identity moves from spelling A to spelling B, A is dropped here so that spelling_of_
    // no longer leads from A to it.
    spelling_of_.erase(known->second);
    known->second = host_directory;
  } else {
    spelled_.emplace(identity, host_directory);
  }
  spelling_of_.insert_or_assign(host_directory, identity);
}

bool DirectoryView::take_changes() {
  std::vector<DirectoryChange> changes;
  if (host_.directory_changes(&changes) != FileResult::ok) {
    // Some change went unnoted: from now on each directory is listed afresh.
    for (const std::string& directory : watched_) listings_.forget(directory);
    watched_.clear();
    watches_lost_ = true;
    return false;
  }
  // One read covers all watched directories, not just the one asked about. The order matters: a
  // name added and then removed must end up absent.
  for (const DirectoryChange& change : changes) {
    auto watch = watches_.find(change.watch);
    if (watch == watches_.end()) continue;
    for (const std::string& directory : watch->second) {
      if (change.lost) {
        listings_.forget(directory);
        watched_.erase(directory);
      } else if (change.added) {
        listings_.added_in(directory, change.name);
      } else {
        listings_.removed_in(directory, change.name);
      }
    }
  }
  return true;
}

const std::string* DirectoryView::found(Spelling spelling, std::string_view written) const {
  if (spelling == Spelling::system && last_found_ != nullptr && last_found_->first == written) {
    return &last_found_->second;
  }
  const PathMap<std::string>& known = spelling == Spelling::system ? found_system_ : found_host_;
  auto at = known.find(written);
  if (at == known.end()) return nullptr;
  if (spelling == Spelling::system) last_found_ = &*at;
  return &at->second;
}

void DirectoryView::forget(std::string_view system_directory) {
  last_found_ = nullptr;
  auto at = found_system_.find(system_directory);
  if (at != found_system_.end()) found_system_.erase(at);
}

const std::string& DirectoryView::remember(Spelling spelling, std::string_view written,
                                           const std::string& host_directory) {
  PathMap<std::string>& known = spelling == Spelling::system ? found_system_ : found_host_;
  // emplace leaves an entry that is already there, so an earlier answer wins over host_directory
  // and is what the caller gets.
  return known.emplace(std::string(written), host_directory).first->second;
}

const std::string* DirectoryView::spelled(const FileIdentity& identity) const {
  auto known = spelled_.find(identity);
  return known == spelled_.end() ? nullptr : &known->second;
}

bool DirectoryView::identity_of(const std::string& directory, Identity* identity) {
  auto known = identities_.find(directory);
  if (known == identities_.end()) {
    FileInfo info;
    // A failed look is not kept, so the next call asks the host again.
    if (host_.stat(directory, &info) != FileResult::ok) return false;
    known = identities_.emplace(directory, Identity(info.device, info.inode)).first;
  }
  *identity = known->second;
  return true;
}

void DirectoryView::note_renamed_across(const std::string& from_directory, const std::string& to_directory) {
  Identity from;
  Identity to;
  // The pair has a direction: a rename from (1, 5) to (2, 9) says nothing of one from (2, 9) to
  // (1, 5). If either directory can't be looked at, nothing is noted.
  if (identity_of(from_directory, &from) && identity_of(to_directory, &to)) across_.emplace(from, to);
}

bool DirectoryView::renames_across(const std::string& from_directory, const std::string& to_directory) {
  if (across_.empty()) return false;
  Identity from;
  Identity to;
  return identity_of(from_directory, &from) && identity_of(to_directory, &to) && across_.count({from, to}) > 0;
}

}  // namespace vantrope
