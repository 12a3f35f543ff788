// The opening that follows only trusted symbolic links, for a run as root
// that takes steps with other users' rights.
#pragma once

#include <sys/types.h>

#include <string>

namespace vantrope::posix {

// Opens `path` like openat(2) from the working directory, but follows a
// symbolic link, on the way or at the end, only where it belongs to root or
// to `trusted`: anyone else's link fails the open with EACCES, so that no
// user can point a step taken with other rights than its own at a file of
// its choosing. Each link is read through a descriptor of the link itself,
// so what was judged is what is followed. The descriptor, or -1 with errno
// set.
int open_following_trusted_links(const std::string& path, int flags, mode_t mode, uid_t trusted);
// The same, with a relative path (and a relative link's target on its
// first step) taken from the directory open as `start` (AT_FDCWD: the
// working directory).
int open_following_trusted_links_at(int start, const std::string& path, int flags, mode_t mode, uid_t trusted);

}  // namespace vantrope::posix
