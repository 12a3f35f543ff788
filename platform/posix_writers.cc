#include "platform/posix_writers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix_calls.h"

namespace vantrope::posix {

std::map<FileId, int>& own_write_locks() {
  static std::map<FileId, int> held;
  return held;
}

std::map<FileId, int>& own_writers() {
  static std::map<FileId, int> open;
  return open;
}

void forget(std::map<FileId, int>& files, const FileId& id) {
  auto it = files.find(id);
  if (it != files.end() && --it->second == 0) files.erase(it);
}

namespace {

// True when the process sees every process of the machine: it lives in the
// first process-id namespace, whose number the kernel fixes.
bool sees_every_process() {
  char link[64] = {};
  ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
  return n > 0 && std::strcmp(link, "pid:[4026531836]") == 0;
}

// The flags of another process's descriptor, from its fdinfo; false when
// they cannot be read.
bool descriptor_flags(int proc, const std::string& pid, const char* fd, long* flags) {
  std::string path = pid + "/fdinfo/" + fd;
  int info = without_interruption([&] { return ::openat(proc, path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (info < 0) return false;
  char text[4096];
  ssize_t got = without_interruption([&] { return static_cast<int>(::read(info, text, sizeof text - 1)); });
  ::close(info);
  if (got <= 0) return false;
  text[got] = '\0';
  const char* field = std::strstr(text, "flags:");
  if (field == nullptr) return false;
  *flags = std::strtol(field + 6, nullptr, 8);
  return true;
}

// Looks, with the rights in force, through every other process's
// descriptors for one that has the file open for writing.
OtherWriters look_for_other_writers(const struct stat& file) {
  int proc = without_interruption([] { return ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (proc < 0) return OtherWriters::unknown;
  DIR* processes = ::fdopendir(proc);
  if (processes == nullptr) {
    ::close(proc);
    return OtherWriters::unknown;
  }
  const std::string own = std::to_string(::getpid());
  auto numeric = [](const char* name) { return name[0] != '\0' && std::strspn(name, "0123456789") == std::strlen(name); };
  // Processes that end meanwhile (ENOENT, ESRCH) held nothing.
  auto gone = [] { return errno == ENOENT || errno == ESRCH; };
  OtherWriters found = OtherWriters::none;
  while (found != OtherWriters::some) {
    const dirent* process = ::readdir(processes);
    if (process == nullptr) break;
    if (!numeric(process->d_name) || own == process->d_name) continue;
    // Threads share their process's descriptors.
    std::string pid = process->d_name;
    int fds = ::openat(proc, (pid + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* descriptors = fds < 0 ? nullptr : ::fdopendir(fds);
    if (descriptors == nullptr) {
      if (fds >= 0) ::close(fds);
      if (!gone()) found = OtherWriters::unknown;
      continue;
    }
    while (const dirent* descriptor = ::readdir(descriptors)) {
      if (!numeric(descriptor->d_name)) continue;
      // What the descriptor leads to, from what the kernel has at hand: no
      // remote file system is asked about another program's files.
      struct statx target {};
      if (::statx(fds, descriptor->d_name, AT_STATX_DONT_SYNC, STATX_INO, &target) != 0) {
        if (!gone()) found = OtherWriters::unknown;
        continue;
      }
      if (target.stx_ino != file.st_ino || makedev(target.stx_dev_major, target.stx_dev_minor) != file.st_dev) {
        continue;
      }
      long flags = 0;
      if (!descriptor_flags(proc, pid, descriptor->d_name, &flags)) {
        if (!gone()) found = OtherWriters::unknown;
        continue;
      }
      if ((flags & O_ACCMODE) != O_RDONLY) {
        found = OtherWriters::some;
        break;
      }
    }
    ::closedir(descriptors);
  }
  ::closedir(processes);
  return found;
}

// Whether any process has the file open for writing, as the kernel counts
// them: it refuses a lease for reading then. `fd` is open only for reading.
OtherWriters writers_by_lease(int fd) {
  // A lease broken by an opening while it is held would raise SIGIO, which
  // ends a process; the signal named instead is ignored unless handled.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return OtherWriters::unknown;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return OtherWriters::none;
  }
  return errno == EAGAIN ? OtherWriters::some : OtherWriters::unknown;
}

}  // namespace

OtherWriters other_writers(int fd, const struct stat& file) {
  if (::geteuid() != 0) return OtherWriters::unknown;
  uid_t acting_user = static_cast<uid_t>(::setfsuid(0));
  gid_t acting_group = static_cast<gid_t>(::setfsgid(0));
  OtherWriters found = sees_every_process() ? look_for_other_writers(file) : OtherWriters::unknown;
  ::setfsgid(acting_group);
  ::setfsuid(acting_user);
  if (found != OtherWriters::unknown || own_writers().count(file_id(file))) return found;
  return writers_by_lease(fd);
}

}  // namespace vantrope::posix
