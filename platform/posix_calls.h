// What every room of the POSIX host shares about making a system call: an
// errno turned into a result, a status turned into a FileInfo, a call
// retried after a signal. Used only by the posix_*.cc files.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/host.h"

namespace vantrope::posix {

// The result that an errno stands for; 0 is ok. Any other errno is
// remembered as the last refusal.
FileResult result_of_errno(int error);

// The errno of the last refusal that result_of_errno saw since
// forget_refusal(), or 0.
int last_refusal();
void forget_refusal();

// The C library's text for an errno, as in the C locale, whatever the
// process's locale.
std::string error_text(int error);

// The result that the errno of the call that just failed stands for.
inline FileResult last_error() { return result_of_errno(errno); }

// Ok for a call that returned 0, else the result of its errno.
inline FileResult result_of(int call_result) { return call_result == 0 ? FileResult::ok : last_error(); }

// A file system that cannot hold a mode or an owner, or a sandbox that
// forbids a call outright.
inline bool refused(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS; }

// What a status tells of a file, in the host's terms.
FileInfo info_of(const struct stat& st);

// Retries a call that a signal interrupted.
template <typename Call>
int without_interruption(Call call) {
  int result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

// Nanoseconds on a clock that never goes back.
std::uint64_t monotonic_nanoseconds();

}  // namespace vantrope::posix
