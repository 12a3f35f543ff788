// Who else writes a file: the openings for writing and the write locks that
// this process holds, and a look at every other process's descriptors (or,
// where that look cannot reach, the kernel's lease) for one that writes.
#pragma once

#include <sys/stat.h>

#include <map>
#include <utility>

namespace vantrope::posix {

// A file as the kernel knows it: device and inode.
using FileId = std::pair<dev_t, ino_t>;
inline FileId file_id(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The files that this process holds under a write lock, and through how
// many openings. Record locks belong to the process's openings, whichever
// host made them.
std::map<FileId, int>& own_write_locks();

// The files that this process holds open for writing, and how often.
std::map<FileId, int>& own_writers();

// Counts one holding of `id` in `files` less, dropping it at none.
void forget(std::map<FileId, int>& files, const FileId& id);

enum class OtherWriters { none, some, unknown };

// Whether a process other than this one holds the file, open for reading
// as `fd`, open for writing. Only root may look at every process's
// descriptors; a root run that acts as another user looks with root's
// rights, and goes back to that user's. Where some process is beyond the
// look (in another process-id namespace, or one that even root may not
// look into), the kernel's own count of openings for writing tells, as long
// as this process holds none of them.
OtherWriters other_writers(int fd, const struct stat& file);

}  // namespace vantrope::posix
