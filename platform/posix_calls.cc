/*
 * Puts what the system calls report into the host's terms: an errno becomes a FileResult, a struct
 * stat a FileInfo, the monotonic clock a single count. On the way, result_of_errno leaves the
 * errno in refused_error, so the cause of one operation is known only if forget_refusal comes
 * before it and last_refusal is read before another failure overwrites it.
 */
#include "platform/posix_calls.h"

#include <locale.h>
#include <string.h>
#include <time.h>

namespace vantrope::posix {
namespace {

// The run makes its file calls from one thread.
int refused_error = 0;

}  // namespace

int last_refusal() { return refused_error; }

void forget_refusal() { refused_error = 0; }

std::string error_text(int error) {
  // Made once and kept for the life of the process. Where it cannot be made, the text is just the
  // number, as in "error 5".
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const char* text = c_locale != static_cast<locale_t>(nullptr) ? strerror_l(error, c_locale) : nullptr;
  return text != nullptr ? text : "error " + std::to_string(error);
}

FileResult result_of_errno(int error) {
  // A success does not clear an earlier refusal; only forget_refusal does.
  if (error != 0) refused_error = error;
  switch (error) {
    case 0:
      return FileResult::ok;
    case ENOENT:
    case ENOTDIR:
      return FileResult::not_found;
    case EISDIR:
      return FileResult::is_directory;
    case EEXIST:
    case ENOTEMPTY:
      return FileResult::exists;
    case EXDEV:
      return FileResult::cross_device;
    case EMFILE:
    case ENFILE:
      return FileResult::no_descriptors;
    // What an open with O_NOFOLLOW reports when the name is itself a symbolic link.
    case ELOOP:
      return FileResult::not_regular;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return FileResult::no_space;
    default:
      return FileResult::other_error;
  }
}

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.type = S_ISREG(st.st_mode)   ? FileType::regular
              : S_ISDIR(st.st_mode) ? FileType::directory
              : S_ISLNK(st.st_mode) ? FileType::symbolic_link
                                    : FileType::other;
  info.size = static_cast<std::uint64_t>(st.st_size);
  // Drops the file type and keeps the permission, set-ID and sticky bits: 0100644 becomes 0644.
  info.mode = st.st_mode & 07777;
  info.owner = st.st_uid;
  info.group = st.st_gid;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  // Widened before multiplying; 2 s and 5 ns give 2000000005.
  info.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}

std::uint64_t monotonic_nanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace vantrope::posix
