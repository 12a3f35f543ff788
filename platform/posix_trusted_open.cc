/*
 * Opens a path whose symbolic links, if it has any, must belong to root or to one given user; a
 * link of another owner fails with EACCES. The kernel is first asked to open the path with no
 * links at all. Where it met a link or lacks that call, the path is walked part by part from a
 * directory descriptor, and each link's target is spliced in before the parts still to come.
 * Results are a descriptor, or -1 with errno set.
 */
#include "platform/posix_trusted_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/posix_calls.h"

namespace vantrope::posix {

int open_following_trusted_links(const std::string& path, int flags, mode_t mode, uid_t trusted) {
  return open_following_trusted_links_at(AT_FDCWD, path, flags, mode, trusted);
}

int open_following_trusted_links_at(int start, const std::string& path, int flags, mode_t mode, uid_t trusted) {
  // Most paths hold no link at all: one call tells.
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  // openat2 refuses a nonzero mode when nothing is to be created.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, start, path.c_str(), &how, sizeof how));
  if (fd >= 0 || (errno != ELOOP && errno != ENOSYS)) return fd;
  std::vector<std::string> pending;
  // Puts the next part at the back: "a//b/c" is stored as c, b, a, empty parts dropped.
  auto push_reversed = [&pending](std::string_view text) {
    std::size_t first = pending.size();
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t end = std::min(text.find('/', start), text.size());
      if (end > start) pending.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
  };
  // A descriptor of the walk's own, so closing it leaves the caller's `start` open.
  auto open_start = [start](bool absolute) {
    return ::openat(absolute ? AT_FDCWD : start, absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  };
  push_reversed(path);
  int at = open_start(!path.empty() && path[0] == '/');
  if (at < 0) return -1;
  // Lets go of the directory reached, keeping the errno that `result` came with.
  auto finish = [&at](int result) {
    int error = errno;
    ::close(at);
    errno = error;
    return result;
  };
  auto fail = [&finish](int error) {
    errno = error;
    return finish(-1);
  };
  for (int links = 0; !pending.empty();) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (pending.empty()) {
      // The end: opened without following; a link there is judged below.
      fd = without_interruption([&] { return ::openat(at, part.c_str(), flags | O_NOFOLLOW, mode); });
      if (fd >= 0 || errno != ELOOP || (flags & O_NOFOLLOW)) return finish(fd);
    }
    int next = ::openat(at, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fail(errno);
    struct stat st {};
    if (::fstat(next, &st) != 0) {
      int error = errno;
      ::close(next);
      return fail(error);
    }
    if (!S_ISLNK(st.st_mode)) {
      ::close(at);
      at = next;
      continue;
    }
    bool trusted_link = st.st_uid == 0 || st.st_uid == trusted;
    // A 5-byte target gets 7 bytes; a read that fills all 7 may be cut short and is refused.
    std::vector<char> target(static_cast<std::size_t>(st.st_size) + 2);
    // The empty name reads the link already held in `next`, the same one whose owner was checked,
    // even if its name was replaced since. A 41st link ends in ELOOP, which stops cycles.
    ssize_t got = trusted_link && ++links <= 40 ? ::readlinkat(next, "", target.data(), target.size()) : -1;
    ::close(next);
    if (!trusted_link) return fail(EACCES);
    if (got < 0 || static_cast<std::size_t>(got) >= target.size()) return fail(ELOOP);
    std::string_view text(target.data(), static_cast<std::size_t>(got));
    push_reversed(text);
    // A relative target goes on from `at`, still the directory that holds the link.
    if (!text.empty() && text[0] == '/') {
      ::close(at);
      if ((at = open_start(true)) < 0) return -1;
    }
  }
  // A path that ends in a directory of its own ("/", "a/.").
  return finish(without_interruption([&] { return ::openat(at, ".", flags, mode); }));
}

}  // namespace vantrope::posix
