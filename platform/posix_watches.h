// Watches of directories through inotify, made at the first one, on file
// systems that only this machine changes.
#pragma once

#include <string>
#include <vector>

#include "platform/host.h"

namespace vantrope::posix {

class DirectoryWatches {
 public:
  DirectoryWatches() = default;
  // Ends every watch.
  ~DirectoryWatches();
  DirectoryWatches(const DirectoryWatches&) = delete;
  DirectoryWatches& operator=(const DirectoryWatches&) = delete;

  // Watches the directory `path` for names added and removed, and for its
  // own end, and sets `watch` to the number its changes carry. Unsupported
  // where its file system is changed by others unseen (a network file
  // system), or where no watch is to be had; not found and other errors as
  // the look at `path` says.
  FileResult add(const std::string& path, int* watch);

  // The changes seen since the last call, oldest first; other_error when
  // some were lost (the queue overflowed), ok and none where nothing is
  // watched.
  FileResult changes(std::vector<DirectoryChange>* changes);

 private:
  int fd_ = -1;
};

}  // namespace vantrope::posix
