#include "platform/posix_watches.h"

#include <limits.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/posix_calls.h"

namespace vantrope::posix {
namespace {

// File systems that only this machine changes, so that a watch sees every
// change. A network file system's other clients change it unseen.
bool changed_only_here(decltype(statfs::f_type) type) {
  switch (static_cast<unsigned long>(type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0xCA451A4E:  // bcachefs
      return true;
    default:
      return false;
  }
}

constexpr std::uint32_t WATCHED_EVENTS =
    IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

DirectoryWatches::~DirectoryWatches() {
  if (fd_ >= 0) ::close(fd_);
}

FileResult DirectoryWatches::add(const std::string& path, int* watch) {
  struct statfs file_system {};
  if (::statfs(path.c_str(), &file_system) != 0) return last_error();
  if (!changed_only_here(file_system.f_type)) return FileResult::unsupported;
  if (fd_ < 0) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return FileResult::unsupported;
  }
  int added = ::inotify_add_watch(fd_, path.c_str(), WATCHED_EVENTS);
  // Out of watches (ENOSPC) is no failure of the directory: it is listed afresh instead.
  if (added < 0) return errno == ENOSPC || refused(errno) ? FileResult::unsupported : last_error();
  *watch = added;
  return FileResult::ok;
}

FileResult DirectoryWatches::changes(std::vector<DirectoryChange>* changes) {
  changes->clear();
  if (fd_ < 0) return FileResult::ok;
  alignas(inotify_event) static char buffer[1 << 16];
  constexpr std::size_t LARGEST_EVENT = sizeof(inotify_event) + NAME_MAX + 1;
  for (;;) {
    ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return FileResult::ok;
    if (got <= 0) return FileResult::other_error;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) return FileResult::other_error;
      DirectoryChange change;
      change.watch = event->wd;
      if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        change.lost = true;
      } else if (event->len > 0) {
        change.name = event->name;  // padded with NULs to its length
        change.added = (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
      } else {
        continue;
      }
      changes->push_back(std::move(change));
    }
    // A read that left room for the largest event found the queue empty.
    if (static_cast<std::size_t>(got) + LARGEST_EVENT <= sizeof buffer) return FileResult::ok;
  }
}

}  // namespace vantrope::posix
