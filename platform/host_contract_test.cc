// What the program relies on from the host's primitives, held to by the
// in-memory fake and by the POSIX host on a real disk alike: one table of
// cases, run over both, so that the two cannot drift apart. The POSIX host
// also runs the table in a thread whose kernel refuses an exclusive rename
// and a kernel copy, and then hard links too, as older kernels and plainer
// file systems do: its fallbacks keep the same promises.
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake_host.h"
#include "platform/line_reader.h"
#include "platform/memory_host.h"
#include "platform/posix_host.h"
#include "tests/scratch.h"

namespace vantrope {
namespace {

const char* result_name(FileResult result) {
  switch (result) {
    case FileResult::ok: return "ok";
    case FileResult::not_found: return "not_found";
    case FileResult::is_directory: return "is_directory";
    case FileResult::exists: return "exists";
    case FileResult::locked: return "locked";
    case FileResult::not_regular: return "not_regular";
    case FileResult::unsupported: return "unsupported";
    case FileResult::no_space: return "no_space";
    case FileResult::cross_device: return "cross_device";
    case FileResult::no_descriptors: return "no_descriptors";
    case FileResult::other_error: return "other_error";
  }
  return "?";
}

}  // namespace

void PrintTo(FileResult result, std::ostream* out) { *out << result_name(result); }

namespace {

const Identity NOBODY{65534, 65534, {65534}};
const Identity ROOT{0, 0, {0}};
const std::string MISSING = "<missing>";
const std::string DIRECTORY = "<directory>";
const std::string SPECIAL = "<special>";

// What another process holds of a file: it opens the file, for writing or
// only for reading, and takes on that opening the locks named.
enum class Holder {
  writers_record_lock,              // for writing; a record lock for writing of its opening
  writers_record_lock_of_a_process, // for writing; a classic record lock for writing, its process's
  writers_whole_file_lock,          // for writing; an exclusive whole-file lock
  readers_whole_file_lock,          // only for reading; an exclusive whole-file lock
  readers_record_lock,              // only for reading; a record lock for reading
  readers_locks,                    // only for reading; a record lock for reading and a shared whole-file lock
  mailers_record_lock,              // for reading and writing; a classic record lock for reading (ifcico)
  writer_without_locks,             // for writing; no lock
};

// A host with a directory of its own to work in, and the ways to lay out
// there what the primitives cannot make.
class Stage {
 public:
  virtual ~Stage() = default;
  virtual Host& host() = 0;
  // The host path of a name in the stage's directory.
  virtual std::string at(const std::string& name) const = 0;
  virtual void add_directory(const std::string& name, std::uint32_t mode) = 0;
  virtual void add_file(const std::string& name, const std::string& contents, std::uint32_t mode) = 0;
  virtual void add_symlink(const std::string& name, const std::string& target) = 0;
  virtual void add_fifo(const std::string& name) = 0;
  // Gives a file, or a symbolic link itself, to another user.
  virtual void set_owner(const std::string& name, std::uint32_t user) = 0;
  // Another process holds the file as `holder` says, until the stage ends.
  virtual void hold_elsewhere(const std::string& name, Holder holder) = 0;
  // True when another process is refused a record lock for reading on it.
  virtual bool refuses_a_readers_record_lock(const std::string& name) = 0;
  // Runs `body` in a run of a user that is not root, which may not look at
  // other users' processes, and returns what it returned.
  virtual int in_a_run_of_nobody(const std::function<int(Host&)>& body) = 0;
  // What the name is now: a regular file's bytes, DIRECTORY, "-> target"
  // for a symbolic link, SPECIAL, or MISSING.
  virtual std::string look(const std::string& name) = 0;
  // A directory on another file system, or "" where there is none.
  virtual std::string other_file_system() = 0;
};

// A stage on an in-memory tree: the fake host, or the tree alone beneath its
// layers.
template <typename Tree>
class TreeStage : public Stage {
 public:
  // `hard_links` false: a volume that makes none, like FAT or an SMB share.
  explicit TreeStage(bool hard_links = true) {
    host_.hard_links = hard_links;
    host_.add_directory("/stage");
    host_.add_mount("/elsewhere");
  }
  Host& host() override { return host_; }
  std::string at(const std::string& name) const override { return "/stage/" + name; }
  void add_directory(const std::string& name, std::uint32_t mode) override { host_.add_directory(at(name), mode); }
  void add_file(const std::string& name, const std::string& contents, std::uint32_t mode) override {
    host_.add_file(at(name), contents, mode);
  }
  void add_symlink(const std::string& name, const std::string& target) override {
    host_.add_symlink(at(name), target);
  }
  void add_fifo(const std::string& name) override { host_.add_special(at(name)); }
  void set_owner(const std::string& name, std::uint32_t user) override { host_.set_owner(at(name), user, user); }
  void hold_elsewhere(const std::string& name, Holder holder) override {
    MemoryHost::Opening opening;
    switch (holder) {
      case Holder::writers_record_lock: opening = {.for_writing = true, .write_lock = true}; break;
      case Holder::writers_record_lock_of_a_process: opening = {.for_writing = true, .write_lock = true}; break;
      case Holder::writers_whole_file_lock: opening = {.for_writing = true, .whole_file_lock = true}; break;
      case Holder::readers_whole_file_lock: opening = {.whole_file_lock = true}; break;
      case Holder::readers_record_lock: opening = {.read_lock = true}; break;
      case Holder::readers_locks: opening = {.read_lock = true}; break;
      case Holder::mailers_record_lock: opening = {.for_writing = true, .read_lock = true}; break;
      case Holder::writer_without_locks: opening = {.for_writing = true}; break;
    }
    host_.open_elsewhere(at(name), opening);
  }
  bool refuses_a_readers_record_lock(const std::string& name) override { return host_.write_locked(at(name)); }
  int in_a_run_of_nobody(const std::function<int(Host&)>& body) override {
    host_.run_as = NOBODY.user;
    host_.acting = NOBODY;
    int result = body(host_);
    host_.run_as = 0;
    host_.acting = {0, 0, {}};
    return result;
  }
  std::string look(const std::string& name) override {
    std::vector<std::string> tree = host_.tree();
    auto listed = [&](const std::string& path) { return std::find(tree.begin(), tree.end(), path) != tree.end(); };
    if (listed(at(name) + "/")) return DIRECTORY;
    if (listed(at(name) + "@")) {
      // The fake keeps a link's text nowhere else.
      std::string target;
      ignore_result(host_.read_link(at(name), &target));
      return "-> " + target;
    }
    if (!listed(at(name))) return MISSING;
    return host_.contents(at(name)).value_or(SPECIAL);
  }
  std::string other_file_system() override { return "/elsewhere"; }

 private:
  Tree host_;
};
using FakeStage = TreeStage<FakeHost>;

class PosixStage : public Stage {
 public:
  PosixStage() { ::chmod(scratch_.path().c_str(), 0755); }
  ~PosixStage() override {
    for (const auto& [child, release] : holders_) {
      ::close(release);
      ::waitpid(child, nullptr, 0);
    }
    if (!elsewhere_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(elsewhere_, ignored);
    }
  }
  Host& host() override { return host_; }
  std::string at(const std::string& name) const override { return scratch_.at(name); }
  void add_directory(const std::string& name, std::uint32_t mode) override {
    scratch_.make_directory(name);
    ::chmod(at(name).c_str(), mode);
  }
  void add_file(const std::string& name, const std::string& contents, std::uint32_t mode) override {
    scratch_.write(name, contents);
    ::chmod(at(name).c_str(), mode);
  }
  void add_symlink(const std::string& name, const std::string& target) override {
    ASSERT_EQ(::symlink(target.c_str(), at(name).c_str()), 0) << name;
  }
  void add_fifo(const std::string& name) override { ASSERT_EQ(::mkfifo(at(name).c_str(), 0644), 0) << name; }
  void set_owner(const std::string& name, std::uint32_t user) override {
    ASSERT_EQ(::lchown(at(name).c_str(), user, user), 0) << name;
  }

  void hold_elsewhere(const std::string& name, Holder holder) override {
    struct Hold {
      int access;
      short record;   // F_RDLCK, F_WRLCK or F_UNLCK for none
      int record_command;
      int whole_file;  // LOCK_EX, or 0 for none
    };
    Hold hold{};
    switch (holder) {
      case Holder::writers_record_lock: hold = {O_RDWR, F_WRLCK, F_OFD_SETLK, 0}; break;
      case Holder::writers_record_lock_of_a_process: hold = {O_RDWR, F_WRLCK, F_SETLK, 0}; break;
      case Holder::writers_whole_file_lock: hold = {O_RDWR, F_UNLCK, 0, LOCK_EX}; break;
      case Holder::readers_whole_file_lock: hold = {O_RDONLY, F_UNLCK, 0, LOCK_EX}; break;
      case Holder::readers_record_lock: hold = {O_RDONLY, F_RDLCK, F_OFD_SETLK, 0}; break;
      case Holder::readers_locks: hold = {O_RDONLY, F_RDLCK, F_OFD_SETLK, LOCK_SH}; break;
      case Holder::mailers_record_lock: hold = {O_RDWR, F_RDLCK, F_SETLK, 0}; break;
      case Holder::writer_without_locks: hold = {O_WRONLY, F_UNLCK, 0, 0}; break;
    }
    // A process of its own, which holds them until the stage ends.
    int locked[2];
    int release[2];
    ASSERT_EQ(::pipe2(locked, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    std::string path = at(name);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(locked[0]);
      ::close(release[1]);
      // Each holder ends when its own pipe closes, not when another's does.
      for (const auto& other : holders_) ::close(other.second);
      struct flock record {};
      record.l_type = hold.record;
      record.l_whence = SEEK_SET;
      int fd = ::open(path.c_str(), hold.access);
      bool held = fd >= 0 && (hold.record == F_UNLCK || ::fcntl(fd, hold.record_command, &record) == 0) &&
                  (hold.whole_file == 0 || ::flock(fd, hold.whole_file | LOCK_NB) == 0);
      char done = held ? 'y' : 'n';
      if (::write(locked[1], &done, 1) != 1) ::_exit(1);
      ::read(release[0], &done, 1);  // until the stage closes its end
      ::_exit(0);
    }
    ::close(locked[1]);
    ::close(release[0]);
    holders_.emplace_back(child, release[1]);
    char done = 'n';
    ASSERT_EQ(::read(locked[0], &done, 1), 1);
    ::close(locked[0]);
    ASSERT_EQ(done, 'y') << name;
  }

  bool refuses_a_readers_record_lock(const std::string& name) override {
    std::string path = at(name);
    pid_t child = ::fork();
    if (child == 0) {
      struct flock record {};
      record.l_type = F_RDLCK;
      record.l_whence = SEEK_SET;
      int fd = ::open(path.c_str(), O_RDONLY);
      ::_exit(fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &record) != 0 ? 1 : 0);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 1;
  }

  int in_a_run_of_nobody(const std::function<int(Host&)>& body) override {
    if (host_.effective_user() != 0) return body(host_);
    pid_t child = ::fork();
    if (child == 0) {
      gid_t group = NOBODY.group;
      bool dropped = ::setgroups(1, &group) == 0 && ::setresgid(group, group, group) == 0 &&
                     ::setresuid(NOBODY.user, NOBODY.user, NOBODY.user) == 0;
      ::_exit(dropped ? body(host_) : 255);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 255;
    return WEXITSTATUS(status);
  }

  std::string look(const std::string& name) override {
    struct stat st {};
    if (::lstat(at(name).c_str(), &st) != 0) return MISSING;
    if (S_ISDIR(st.st_mode)) return DIRECTORY;
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(4096);
      ssize_t n = ::readlink(at(name).c_str(), target.data(), target.size());
      return "-> " + std::string(target.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    if (!S_ISREG(st.st_mode)) return SPECIAL;
    return scratch_.read(name);
  }

  // /dev/shm, where it is a file system of its own.
  std::string other_file_system() override {
    if (!elsewhere_.empty()) return elsewhere_;
    struct stat here {};
    struct stat shm {};
    if (::stat(scratch_.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
      return "";
    }
    std::string pattern = "/dev/shm/Vantrope-Test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return "";
    elsewhere_ = pattern;
    return elsewhere_;
  }

 private:
  testing::ScratchDirectory scratch_;
  PosixHost host_;
  std::string elsewhere_;
  // The processes that hold files, and the ends of the pipes that keep them.
  std::vector<std::pair<pid_t, int>> holders_;
};

// A system call that the kernel refuses in the thread under test: with
// `error`, where `flags` is 0 or where its fifth argument holds one of them.
struct Refusal {
  long call;
  int error;
  std::uint32_t flags = 0;
};

#if defined(__x86_64__)
constexpr std::uint32_t THIS_ARCHITECTURE = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t THIS_ARCHITECTURE = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t THIS_ARCHITECTURE = 0;
#endif

// Installs a seccomp filter on the calling thread alone. False where the
// system has none to offer.
bool refuse_in_this_thread(const std::vector<Refusal>& refusals) {
  if (THIS_ARCHITECTURE == 0) return false;
  auto refuse = [](int error) {
    return sock_filter BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA));
  };
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, THIS_ARCHITECTURE, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  for (const Refusal& refusal : refusals) {
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    auto call = static_cast<std::uint32_t>(refusal.call);
    if (refusal.flags == 0) {
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1));
    } else {
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 3));
      // The low half of the fifth argument, on a little-endian machine.
      program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])));
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, refusal.flags, 0, 1));
    }
    program.push_back(refuse(refusal.error));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

struct HostKind {
  const char* name;
  std::function<std::unique_ptr<Stage>()> make;
  std::vector<Refusal> refusals;
};

void PrintTo(const HostKind& kind, std::ostream* out) { *out << kind.name; }

const std::vector<Refusal> WITHOUT_EXCLUSIVE_RENAME = {
    {SYS_renameat2, EINVAL, RENAME_NOREPLACE},
    {SYS_copy_file_range, ENOSYS},
    {SYS_openat2, ENOSYS},
};
const std::vector<Refusal> WITHOUT_LINKS = {
    {SYS_renameat2, EINVAL, RENAME_NOREPLACE},
#ifdef SYS_link
    {SYS_link, EPERM},
#endif
    {SYS_linkat, EPERM},
    {SYS_copy_file_range, EXDEV},
    {SYS_sendfile, EINVAL},
};

const std::string FILE_BYTES = "file's bytes\r\n";
const std::string OTHER_BYTES = "other's bytes\r\n";

class HostContract : public ::testing::TestWithParam<HostKind> {
 protected:
  // Runs `body` on a fresh stage, laid out as every case expects; on a
  // POSIX host with refusals, in a thread of its own that the kernel
  // refuses them to. Failures name `label`.
  void run(const std::function<void(Stage&, Host&)>& body, const std::string& label = "") {
    auto on_a_stage = [&] {
      SCOPED_TRACE(label);
      std::unique_ptr<Stage> stage = GetParam().make();
      lay_out(*stage);
      body(*stage, stage->host());
    };
    if (GetParam().refusals.empty()) return on_a_stage();
    bool refused = false;
    std::thread worker([&] {
      refused = refuse_in_this_thread(GetParam().refusals);
      if (!refused) return;
      // Make sure that the fallbacks are what runs.
      errno = 0;
      EXPECT_NE(::renameat2(AT_FDCWD, "/nonexistent/a", AT_FDCWD, "/nonexistent/b", RENAME_NOREPLACE), 0);
      ASSERT_EQ(errno, EINVAL);
      on_a_stage();
    });
    worker.join();
    if (!refused) GTEST_SKIP() << "no seccomp filter for a thread here";
  }

  // One case on a stage of its own.
  template <typename Case>
  void each(const std::vector<Case>& cases, const std::function<void(const Case&, Stage&, Host&)>& check) {
    for (const Case& c : cases) run([&](Stage& stage, Host& host) { check(c, stage, host); }, c.label);
  }

  static void lay_out(Stage& stage) {
    stage.add_directory("dir", 0755);
    stage.add_file("dir/inside", "inside", 0644);
    stage.add_directory("empty", 0755);
    stage.add_file("file", FILE_BYTES, 0644);
    stage.add_file("other", OTHER_BYTES, 0644);
    stage.add_symlink("link", "file");
    stage.add_symlink("dangling", "missing");
    stage.add_symlink("dir-link", "dir");
    stage.add_fifo("fifo");
  }
};

std::unique_ptr<HostFile> open_or_fail(Host& host, const std::string& path, OpenMode mode) {
  std::unique_ptr<HostFile> file;
  EXPECT_EQ(host.open_file(path, mode, 0600, &file), FileResult::ok) << path;
  return file;
}

std::string read_all(HostFile& file) { return read_to_end(file); }

using Looks = std::vector<std::pair<std::string, std::string>>;

void expect_looks(Stage& stage, const Looks& looks) {
  for (const auto& [name, look] : looks) EXPECT_EQ(stage.look(name), look) << name;
}

TEST_P(HostContract, OpensOnlyRegularFilesAndNeverWaits) {
  struct Case {
    const char* label;
    std::string name;
    OpenMode mode;
    FileResult result;
    Looks after;
  };
  std::vector<Case> cases = {
      {"read a file", "file", OpenMode::read, FileResult::ok, {}},
      {"read through a link", "link", OpenMode::read, FileResult::ok, {}},
      {"read a directory", "dir", OpenMode::read, FileResult::is_directory, {}},
      {"read through a link to a directory", "dir-link", OpenMode::read, FileResult::is_directory, {}},
      {"read a FIFO without a writer", "fifo", OpenMode::read, FileResult::not_regular, {}},
      {"read a missing file", "missing", OpenMode::read, FileResult::not_found, {}},
      {"read a dangling link", "dangling", OpenMode::read, FileResult::not_found, {}},
      {"read below a missing directory", "nowhere/file", OpenMode::read, FileResult::not_found, {}},
      {"read below a file", "file/below", OpenMode::read, FileResult::not_found, {}},
      {"read, no follow, a file", "file", OpenMode::read_no_follow, FileResult::ok, {}},
      {"read, no follow, a link", "link", OpenMode::read_no_follow, FileResult::not_regular, {}},
      {"read, no follow, a dangling link", "dangling", OpenMode::read_no_follow, FileResult::not_regular, {}},
      {"read, no follow, a directory", "dir", OpenMode::read_no_follow, FileResult::is_directory, {}},
      {"read, no follow, a FIFO", "fifo", OpenMode::read_no_follow, FileResult::not_regular, {}},
      {"read, no follow, a link below a link", "dir-link/inside", OpenMode::read_no_follow, FileResult::ok, {}},
      {"write a file: nothing cut", "file", OpenMode::write_no_follow, FileResult::ok, {{"file", FILE_BYTES}}},
      {"write a link", "link", OpenMode::write_no_follow, FileResult::not_regular, {{"file", FILE_BYTES}}},
      {"write a directory", "dir", OpenMode::write_no_follow, FileResult::is_directory, {}},
      {"write a FIFO without a reader", "fifo", OpenMode::write_no_follow, FileResult::not_regular, {}},
      {"write a missing file: none made", "missing", OpenMode::write_no_follow, FileResult::not_found,
       {{"missing", MISSING}}},
      {"create a new file", "new", OpenMode::create_new, FileResult::ok, {{"new", ""}}},
      {"create over a file", "file", OpenMode::create_new, FileResult::exists, {{"file", FILE_BYTES}}},
      {"create over a directory", "dir", OpenMode::create_new, FileResult::exists, {{"dir", DIRECTORY}}},
      {"create over a link", "link", OpenMode::create_new, FileResult::exists, {{"file", FILE_BYTES}}},
      {"create over a dangling link: its target not made", "dangling", OpenMode::create_new, FileResult::exists,
       {{"missing", MISSING}, {"dangling", "-> missing"}}},
      {"create over a FIFO", "fifo", OpenMode::create_new, FileResult::exists, {{"fifo", SPECIAL}}},
      {"create in a missing directory", "nowhere/new", OpenMode::create_new, FileResult::not_found,
       {{"nowhere", MISSING}}},
      {"create below a file", "file/new", OpenMode::create_new, FileResult::not_found, {{"file", FILE_BYTES}}},
  };
  each<Case>(cases, [](const Case& c, Stage& stage, Host& host) {
    std::unique_ptr<HostFile> file;
    EXPECT_EQ(host.open_file(stage.at(c.name), c.mode, 0600, &file), c.result);
    EXPECT_EQ(file != nullptr, c.result == FileResult::ok);
    if (file) {
      EXPECT_EQ(file->close(), FileResult::ok);
    }
    expect_looks(stage, c.after);
  });
}

TEST_P(HostContract, ReadsAndWritesOnlyWhatTheOpeningAllows) {
  run([](Stage& stage, Host& host) {
    std::unique_ptr<HostFile> reading = open_or_fail(host, stage.at("file"), OpenMode::read);
    ASSERT_TRUE(reading);
    EXPECT_EQ(read_all(*reading), FILE_BYTES);
    EXPECT_NE(reading->write("x", 1), FileResult::ok);
    EXPECT_NE(reading->truncate(), FileResult::ok);
    EXPECT_EQ(stage.look("file"), FILE_BYTES);

    std::unique_ptr<HostFile> writing = open_or_fail(host, stage.at("other"), OpenMode::write_no_follow);
    ASSERT_TRUE(writing);
    char byte = 0;
    std::size_t got = 0;
    EXPECT_NE(writing->read(&byte, 1, &got), FileResult::ok);
    EXPECT_NE(writing->lock_shared(), FileResult::ok);
    std::size_t copied = 0;
    EXPECT_NE(reading->copy_from(*writing, 1, &copied), FileResult::ok);
    EXPECT_EQ(writing->write("NEW", 3), FileResult::ok);
    EXPECT_EQ(stage.look("other"), "NEW" + OTHER_BYTES.substr(3));

    std::unique_ptr<HostFile> created;
    ASSERT_EQ(host.open_file(stage.at("new"), OpenMode::create_new, 0600, &created), FileResult::ok);
    EXPECT_EQ(created->write("new bytes", 9), FileResult::ok);
    EXPECT_EQ(created->close(), FileResult::ok);
    EXPECT_EQ(stage.look("new"), "new bytes");
  });
}

TEST_P(HostContract, AppendsToTheEndWhoeverElseAppends) {
  run([](Stage& stage, Host& host) {
    std::unique_ptr<HostFile> first;
    std::unique_ptr<HostFile> second;
    ASSERT_EQ(host.open_for_appending(stage.at("file"), 0640, &first), FileResult::ok);
    ASSERT_EQ(host.open_for_appending(stage.at("file"), 0640, &second), FileResult::ok);
    EXPECT_EQ(first->write("one\n", 4), FileResult::ok);
    EXPECT_EQ(second->write("two\n", 4), FileResult::ok);
    EXPECT_EQ(first->write("three\n", 6), FileResult::ok);
    EXPECT_EQ(first->close(), FileResult::ok);
    EXPECT_EQ(second->close(), FileResult::ok);
    EXPECT_EQ(stage.look("file"), FILE_BYTES + "one\ntwo\nthree\n");
    std::unique_ptr<HostFile> made;
    ASSERT_EQ(host.open_for_appending(stage.at("new"), 0640, &made), FileResult::ok);
    EXPECT_EQ(made->write("line\n", 5), FileResult::ok);
    EXPECT_EQ(made->close(), FileResult::ok);
    EXPECT_EQ(stage.look("new"), "line\n");
    std::unique_ptr<HostFile> none;
    EXPECT_EQ(host.open_for_appending(stage.at("dir"), 0640, &none), FileResult::is_directory);
    EXPECT_EQ(host.open_for_appending(stage.at("nowhere/log"), 0640, &none), FileResult::not_found);
    EXPECT_FALSE(none);
  });
}

TEST_P(HostContract, TellsWhyTheSystemRefusedTheLastCall) {
  // The in-memory tree alone keeps no refusals: the fault layer above it does.
  if (std::string(GetParam().name) == "memory") GTEST_SKIP() << "no refusals kept";
  run([](Stage& stage, Host& host) {
    std::unique_ptr<HostFile> file;
    host.forget_refusal();
    EXPECT_EQ(host.refusal(), "");
    EXPECT_EQ(host.open_file(stage.at("missing"), OpenMode::read, 0, &file), FileResult::not_found);
    EXPECT_EQ(host.refusal(), "No such file or directory");
    // A call that succeeds leaves the reason of the one refused before it.
    EXPECT_EQ(host.open_file(stage.at("file"), OpenMode::read, 0, &file), FileResult::ok);
    EXPECT_EQ(host.refusal(), "No such file or directory");
    EXPECT_EQ(host.open_file(stage.at("file"), OpenMode::create_new, 0600, &file), FileResult::exists);
    EXPECT_EQ(host.refusal(), "File exists");
    host.forget_refusal();
    EXPECT_EQ(host.refusal(), "");
  });
}

TEST_P(HostContract, TellsALinkFromItsTarget) {
  run([](Stage& stage, Host& host) {
    FileInfo file;
    FileInfo followed;
    FileInfo link;
    ASSERT_EQ(host.stat(stage.at("file"), &file), FileResult::ok);
    EXPECT_EQ(file.type, FileType::regular);
    EXPECT_EQ(file.size, FILE_BYTES.size());
    EXPECT_EQ(file.mode, 0644u);
    ASSERT_EQ(host.stat(stage.at("link"), &followed), FileResult::ok);
    EXPECT_EQ(followed.type, FileType::regular);
    EXPECT_TRUE(followed.same_file(file));
    ASSERT_EQ(host.link_info(stage.at("link"), &link), FileResult::ok);
    EXPECT_EQ(link.type, FileType::symbolic_link);
    EXPECT_FALSE(link.same_file(file));
    // An open file tells about itself, however it was reached.
    std::unique_ptr<HostFile> opened = open_or_fail(host, stage.at("link"), OpenMode::read);
    ASSERT_TRUE(opened);
    FileInfo through;
    ASSERT_EQ(opened->info(&through), FileResult::ok);
    EXPECT_TRUE(through.same_file(file));
    EXPECT_EQ(through.size, file.size);
  });

  struct Case {
    const char* label;
    std::string name;
    bool follow;
    FileResult result;
    FileType type;
  };
  std::vector<Case> cases = {
      {"info of a directory", "dir", true, FileResult::ok, FileType::directory},
      {"info through a link to a directory", "dir-link", true, FileResult::ok, FileType::directory},
      {"own info of a link to a directory", "dir-link", false, FileResult::ok, FileType::symbolic_link},
      {"info of a FIFO", "fifo", true, FileResult::ok, FileType::other},
      {"info through a dangling link", "dangling", true, FileResult::not_found, FileType::regular},
      {"own info of a dangling link", "dangling", false, FileResult::ok, FileType::symbolic_link},
      {"own info below a link", "dir-link/inside", false, FileResult::ok, FileType::regular},
      {"info of a missing file", "missing", true, FileResult::not_found, FileType::regular},
      {"own info of a missing file", "missing", false, FileResult::not_found, FileType::regular},
      {"info below a file", "file/below", true, FileResult::not_found, FileType::regular},
  };
  each<Case>(cases, [](const Case& c, Stage& stage, Host& host) {
    FileInfo info;
    FileResult result = c.follow ? host.stat(stage.at(c.name), &info) : host.link_info(stage.at(c.name), &info);
    EXPECT_EQ(result, c.result);
    if (result == FileResult::ok) {
      EXPECT_EQ(info.type, c.type);
    }
  });
}

TEST_P(HostContract, ReadsTheTextOfALink) {
  struct Case {
    const char* label;
    std::string name;
    FileResult result;
    std::string target;
  };
  const std::string long_target = std::string(300, 'x') + "/end";
  std::vector<Case> cases = {
      {"a link", "link", FileResult::ok, "file"},
      {"a dangling link", "dangling", FileResult::ok, "missing"},
      {"a long link", "long", FileResult::ok, long_target},
      {"a file", "file", FileResult::other_error, ""},
      {"a missing name", "missing", FileResult::not_found, ""},
  };
  each<Case>(cases, [&](const Case& c, Stage& stage, Host& host) {
    stage.add_symlink("long", long_target);
    std::string target;
    EXPECT_EQ(host.read_link(stage.at(c.name), &target), c.result);
    if (c.result == FileResult::ok) {
      EXPECT_EQ(target, c.target);
    }
  });
}

TEST_P(HostContract, ListsADirectory) {
  struct Case {
    const char* label;
    std::string name;
    FileResult result;
    std::vector<std::string> names;
  };
  std::vector<Case> cases = {
      {"the stage", "", FileResult::ok,
       {"dangling", "dir", "dir-link", "empty", "fifo", "file", "link", "other"}},
      {"a directory", "dir", FileResult::ok, {"inside"}},
      {"through a link", "dir-link", FileResult::ok, {"inside"}},
      {"an empty directory", "empty", FileResult::ok, {}},
      {"a missing directory", "missing", FileResult::not_found, {}},
      {"a file", "file", FileResult::not_found, {}},
  };
  each<Case>(cases, [](const Case& c, Stage& stage, Host& host) {
    std::vector<std::string> names = {"left over"};
    EXPECT_EQ(host.list_directory(c.name.empty() ? stage.at(".") : stage.at(c.name), &names), c.result);
    std::sort(names.begin(), names.end());
    if (c.result == FileResult::ok) {
      EXPECT_EQ(names, c.names);
    }
  });
}

TEST_P(HostContract, ListsEveryNameOfADirectoryThatTakesManyReads) {
  run([](Stage& stage, Host& host) {
    stage.add_directory("many", 0755);
    std::vector<std::string> expected;
    for (int i = 0; i < 3000; ++i) {
      expected.push_back("waiting-packet-number-" + std::to_string(10000 + i) + ".pkt");
      stage.add_file("many/" + expected.back(), "", 0644);
    }
    std::vector<std::string> names;
    ASSERT_EQ(host.list_directory(stage.at("many"), &names), FileResult::ok);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
  });
}

TEST_P(HostContract, RemovesANameButNeverADirectory) {
  struct Case {
    const char* label;
    std::string name;
    FileResult result;
    Looks after;
  };
  std::vector<Case> cases = {
      {"a file", "file", FileResult::ok, {{"file", MISSING}}},
      {"a link, not its target", "link", FileResult::ok, {{"link", MISSING}, {"file", FILE_BYTES}}},
      {"a dangling link", "dangling", FileResult::ok, {{"dangling", MISSING}}},
      {"a FIFO", "fifo", FileResult::ok, {{"fifo", MISSING}}},
      {"a missing file", "missing", FileResult::not_found, {}},
      {"below a missing directory", "nowhere/file", FileResult::not_found, {}},
      {"a directory", "empty", FileResult::is_directory, {{"empty", DIRECTORY}}},
  };
  each<Case>(cases, [](const Case& c, Stage& stage, Host& host) {
    EXPECT_EQ(host.remove_file(stage.at(c.name)), c.result);
    expect_looks(stage, c.after);
  });
}

TEST_P(HostContract, RenamesWithoutReplacingOnlyOntoAFreeName) {
  struct Case {
    const char* label;
    std::string from;
    std::string to;
    bool replace;
    FileResult result;
    Looks after;
  };
  std::vector<Case> cases = {
      {"onto a free name", "file", "new", false, FileResult::ok, {{"new", FILE_BYTES}, {"file", MISSING}}},
      {"onto a file", "file", "other", false, FileResult::exists, {{"file", FILE_BYTES}, {"other", OTHER_BYTES}}},
      {"onto a directory", "file", "empty", false, FileResult::exists, {{"file", FILE_BYTES}, {"empty", DIRECTORY}}},
      {"onto a dangling link", "file", "dangling", false, FileResult::exists,
       {{"file", FILE_BYTES}, {"dangling", "-> missing"}, {"missing", MISSING}}},
      {"onto itself", "file", "file", false, FileResult::exists, {{"file", FILE_BYTES}}},
      {"a link: the link moves, its target stays", "link", "moved", false, FileResult::ok,
       {{"moved", "-> file"}, {"link", MISSING}, {"file", FILE_BYTES}}},
      {"a missing file", "missing", "new", false, FileResult::not_found, {{"new", MISSING}}},
      {"into a missing directory", "file", "nowhere/new", false, FileResult::not_found, {{"file", FILE_BYTES}}},
      {"replacing a file", "file", "other", true, FileResult::ok, {{"other", FILE_BYTES}, {"file", MISSING}}},
      {"replacing a link: the link goes, its target stays", "other", "link", true, FileResult::ok,
       {{"link", OTHER_BYTES}, {"file", FILE_BYTES}}},
      // Linux says EISDIR: a file never replaces a directory.
      {"replacing an empty directory", "file", "empty", true, FileResult::is_directory,
       {{"file", FILE_BYTES}, {"empty", DIRECTORY}}},
      {"replacing a directory", "file", "dir", true, FileResult::is_directory,
       {{"file", FILE_BYTES}, {"dir/inside", "inside"}}},
  };
  each<Case>(cases, [](const Case& c, Stage& stage, Host& host) {
    EXPECT_EQ(host.rename(stage.at(c.from), stage.at(c.to), c.replace), c.result);
    expect_looks(stage, c.after);
  });
}

TEST_P(HostContract, RenamesNoFileAcrossFileSystems) {
  for (bool replace : {false, true}) {
    run([&](Stage& stage, Host& host) {
      std::string elsewhere = stage.other_file_system();
      if (elsewhere.empty()) GTEST_SKIP() << "no other file system to rename to";
      EXPECT_EQ(host.rename(stage.at("file"), elsewhere + "/new", replace), FileResult::cross_device);
      EXPECT_EQ(stage.look("file"), FILE_BYTES);
      FileInfo info;
      EXPECT_EQ(host.link_info(elsewhere + "/new", &info), FileResult::not_found);
    }, replace ? "replacing" : "not replacing");
  }
}

// A process started before the files it makes: how runs are told from the
// processes that later take their pids. The machine's boot id holds while it runs.
TEST_P(HostContract, TellsWhenItsOwnProcessStartedAndWhichBootThisIs) {
  run([](Stage& stage, Host& host) {
    std::unique_ptr<HostFile> file;
    ASSERT_EQ(host.open_file(stage.at("made now"), OpenMode::create_new, 0644, &file), FileResult::ok);
    FileInfo info;
    ASSERT_EQ(host.stat(stage.at("made now"), &info), FileResult::ok);
    constexpr std::int64_t SECOND = 1000000000;
    std::optional<std::int64_t> started = host.process_start_time(host.process_id());
    ASSERT_TRUE(started);
    // Read to a hundredth of a second, on a clock that counts whole seconds since the boot.
    EXPECT_LE(*started, info.modified + 2 * SECOND);
    // Zero: a fake process that started before everything in its tree.
    if (*started != 0) {
      EXPECT_GT(*started, info.modified - 3600 * SECOND);
    }
    EXPECT_EQ(host.boot_id(), host.boot_id());
  });
}

TEST_P(HostContract, LinksOnlyOntoAFreeName) {
  struct Case {
    const char* label;
    std::string existing;
    std::string name;
    FileResult result;
    Looks after;
  };
  std::vector<Case> cases = {
      {"onto a free name", "file", "second", FileResult::ok, {{"second", FILE_BYTES}, {"file", FILE_BYTES}}},
      {"onto a file", "file", "other", FileResult::exists, {{"other", OTHER_BYTES}}},
      {"onto a dangling link", "file", "dangling", FileResult::exists, {{"dangling", "-> missing"}}},
      {"a link: the link itself", "link", "second", FileResult::ok, {{"second", "-> file"}}},
      {"a missing file", "missing", "second", FileResult::not_found, {{"second", MISSING}}},
      {"into a missing directory", "file", "nowhere/second", FileResult::not_found, {{"file", FILE_BYTES}}},
  };
  // Where the system forbids hard links, every link is refused as
  // unsupported, and nothing changes.
  bool links = !std::string_view(GetParam().name).ends_with("without_links");
  each<Case>(cases, [&](const Case& c, Stage& stage, Host& host) {
    EXPECT_EQ(host.link(stage.at(c.existing), stage.at(c.name)), links ? c.result : FileResult::unsupported);
    if (links || c.result != FileResult::ok) {
      expect_looks(stage, c.after);
    } else {
      EXPECT_EQ(stage.look("second"), MISSING);
    }
  });
  run([&](Stage& stage, Host& host) {
    std::string elsewhere = stage.other_file_system();
    if (elsewhere.empty()) GTEST_SKIP() << "no other file system to link to";
    EXPECT_EQ(host.link(stage.at("file"), elsewhere + "/second"),
              links ? FileResult::cross_device : FileResult::unsupported);
    FileInfo info;
    EXPECT_EQ(host.link_info(elsewhere + "/second", &info), FileResult::not_found);
  }, "across file systems");
}

// Takes the shared locks and then the exclusive one on one opening of the
// file; both results, as one number for a run in another process.
int lock_results(Host& host, const std::string& path) {
  std::unique_ptr<HostFile> file;
  if (host.open_file(path, OpenMode::read, 0, &file) != FileResult::ok) return 255;
  FileResult shared = file->lock_shared();
  FileResult exclusive = file->lock_exclusive();
  // Opening and reading are never held up; only a lock is refused.
  if (read_all(*file) != FILE_BYTES) return 254;
  return static_cast<int>(shared) * 16 + static_cast<int>(exclusive);
}

int lock_results(FileResult shared, FileResult exclusive) {
  return static_cast<int>(shared) * 16 + static_cast<int>(exclusive);
}

std::string lock_results_text(int results) {
  if (results >= 254) return results == 255 ? "not opened" : "not read whole";
  return std::string(result_name(static_cast<FileResult>(results / 16))) + ", " +
         result_name(static_cast<FileResult>(results % 16));
}

// Only a writer keeps a file from us: a lock that a mere reader can take
// (a whole-file lock, a record lock for reading) holds nothing back, unless
// some process has the file open for writing, or the run cannot tell.
TEST_P(HostContract, LetsOnlyAWriterKeepAFile) {
  const FileResult ok = FileResult::ok;
  const FileResult locked = FileResult::locked;
  struct Case {
    const char* label;
    std::vector<Holder> holders;
    // The shared locks and the exclusive one, in a run that sees every
    // process (root's, also while it acts as another user), and in one that
    // may not look at other users' processes.
    FileResult shared;
    FileResult exclusive;
    FileResult shared_unseen;
    FileResult exclusive_unseen;
  };
  std::vector<Case> cases = {
      {"a writer's record lock", {Holder::writers_record_lock}, locked, locked, locked, locked},
      {"a writer's record lock of its process", {Holder::writers_record_lock_of_a_process}, locked, locked, locked,
       locked},
      {"a writer's whole-file lock", {Holder::writers_whole_file_lock}, locked, ok, locked, ok},
      {"a reader's whole-file lock", {Holder::readers_whole_file_lock}, ok, ok, locked, ok},
      {"a reader's whole-file lock while another writes",
       {Holder::readers_whole_file_lock, Holder::writer_without_locks}, locked, ok, locked, ok},
      {"a reader's record lock", {Holder::readers_record_lock}, ok, ok, ok, locked},
      {"a reader's record lock while another writes", {Holder::readers_record_lock, Holder::writer_without_locks},
       ok, locked, ok, locked},
      {"readers' shared locks of both kinds", {Holder::readers_locks}, ok, ok, ok, locked},
      {"a mailer's record lock for reading on a file it may write", {Holder::mailers_record_lock}, ok, locked, ok,
       locked},
      {"a writer without locks", {Holder::writer_without_locks}, ok, ok, ok, ok},
  };
  enum class Run { root, root_as_nobody, nobody };
  for (Run who : {Run::root, Run::root_as_nobody, Run::nobody}) {
    each<Case>(cases, [who](const Case& c, Stage& stage, Host& host) {
      bool root = host.effective_user() == 0;
      if (!root && who != Run::nobody) GTEST_SKIP() << "only root sees every process";
      SCOPED_TRACE(who == Run::root ? "root" : who == Run::root_as_nobody ? "root acting as nobody" : "nobody");
      stage.add_file("held", FILE_BYTES, 0666);
      for (Holder holder : c.holders) stage.hold_elsewhere("held", holder);
      int results = 0;
      if (who == Run::nobody) {
        results = stage.in_a_run_of_nobody([&](Host& run) { return lock_results(run, stage.at("held")); });
        EXPECT_EQ(lock_results_text(results), lock_results_text(lock_results(c.shared_unseen, c.exclusive_unseen)));
        return;
      }
      if (who == Run::root_as_nobody) {
        ASSERT_EQ(host.act_as(NOBODY), FileResult::ok);
      }
      results = lock_results(host, stage.at("held"));
      EXPECT_EQ(lock_results_text(results), lock_results_text(lock_results(c.shared, c.exclusive)));
      // The look at other processes leaves the rights as they were.
      if (who == Run::root_as_nobody) {
        std::unique_ptr<HostFile> file;
        EXPECT_EQ(host.open_file(stage.at("dir/new"), OpenMode::create_new, 0644, &file), FileResult::other_error);
        ASSERT_EQ(host.act_as(ROOT), FileResult::ok);
      }
    });
  }
  // The write lock is taken with the rights in force: where they may not
  // write the file, there is none, and the shared locks stay.
  run([](Stage& stage, Host& host) {
    if (host.effective_user() != 0) GTEST_SKIP() << "only root may act as another user";
    ASSERT_EQ(host.act_as(NOBODY), FileResult::ok);
    std::unique_ptr<HostFile> file = open_or_fail(host, stage.at("file"), OpenMode::read);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->lock_shared(), FileResult::ok);
    EXPECT_EQ(file->lock_exclusive(), FileResult::unsupported);
    ASSERT_EQ(host.act_as(ROOT), FileResult::ok);
  });
  // Our own locks do not stand in each other's way: shared ones, and a
  // write lock beside shared ones through other openings.
  run([](Stage& stage, Host& host) {
    std::unique_ptr<HostFile> first = open_or_fail(host, stage.at("file"), OpenMode::read);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->lock_shared(), FileResult::ok);
    EXPECT_EQ(first->lock_shared(), FileResult::ok);
    EXPECT_EQ(first->lock_exclusive(), FileResult::ok);
    EXPECT_TRUE(stage.refuses_a_readers_record_lock("file")) << "held for writing";
    std::unique_ptr<HostFile> second = open_or_fail(host, stage.at("link"), OpenMode::read);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->lock_shared(), FileResult::ok);
    EXPECT_EQ(read_all(*second), FILE_BYTES);
    std::unique_ptr<HostFile> third = open_or_fail(host, stage.at("other"), OpenMode::read);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->lock_shared(), FileResult::ok);
    EXPECT_EQ(first->close(), FileResult::ok);
    EXPECT_FALSE(stage.refuses_a_readers_record_lock("file")) << "let go of with its file";
  });
}

TEST_P(HostContract, ChangesAnOpenFile) {
  run([](Stage& stage, Host& host) {
    std::unique_ptr<HostFile> file = open_or_fail(host, stage.at("file"), OpenMode::write_no_follow);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->set_mode(0640), FileResult::ok);
    EXPECT_EQ(file->touch(), FileResult::ok);
    EXPECT_EQ(file->sync(), FileResult::ok);
    EXPECT_EQ(file->truncate(), FileResult::ok);
    FileInfo info;
    ASSERT_EQ(host.stat(stage.at("file"), &info), FileResult::ok);
    EXPECT_EQ(info.mode, 0640u);
    EXPECT_EQ(info.size, 0u);
    EXPECT_EQ(stage.look("file"), "");
    EXPECT_EQ(file->close(), FileResult::ok);
    if (host.effective_user() == 0) {
      std::unique_ptr<HostFile> other = open_or_fail(host, stage.at("other"), OpenMode::read);
      ASSERT_TRUE(other);
      EXPECT_EQ(other->set_owner(4321, 4322), FileResult::ok);
      ASSERT_EQ(other->info(&info), FileResult::ok);
      EXPECT_EQ(info.owner, 4321u);
      EXPECT_EQ(info.group, 4322u);
    }
  });
  // A file whose name is gone meanwhile is cut where it is, and the name
  // comes back neither for the cut nor for the sync.
  run([](Stage& stage, Host& host) {
    std::unique_ptr<HostFile> file = open_or_fail(host, stage.at("file"), OpenMode::write_no_follow);
    ASSERT_TRUE(file);
    EXPECT_EQ(host.remove_file(stage.at("file")), FileResult::ok);
    EXPECT_EQ(file->truncate(), FileResult::ok);
    EXPECT_EQ(file->sync(), FileResult::ok);
    FileInfo info;
    ASSERT_EQ(file->info(&info), FileResult::ok);
    EXPECT_EQ(info.size, 0u);
    EXPECT_EQ(stage.look("file"), MISSING);
  });
}

TEST_P(HostContract, SyncsOnlyADirectory) {
  struct Case {
    const char* label;
    std::string name;
    FileResult result;
  };
  std::vector<Case> cases = {
      {"a directory", "dir", FileResult::ok},
      {"through a link", "dir-link", FileResult::ok},
      {"a missing directory", "missing", FileResult::not_found},
      {"a file", "file", FileResult::not_found},
  };
  each<Case>(cases, [](const Case& c, Stage& stage, Host& host) {
    EXPECT_EQ(host.sync_directory(stage.at(c.name)), c.result);
  });
}

// Bytes that no block size divides, with no run that a copy could skip.
std::string many_bytes() {
  std::string bytes((3 << 20) + 17, '\0');
  std::uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

TEST_P(HostContract, CopiesEveryByteInOrOutOfTheKernel) {
  const std::string bytes = many_bytes();
  for (bool elsewhere : {false, true}) {
    run([&](Stage& stage, Host& host) {
      std::string directory = elsewhere ? stage.other_file_system() : stage.at("dir");
      if (directory.empty()) GTEST_SKIP() << "no other file system to copy to";
      stage.add_file("many", bytes, 0644);
      std::unique_ptr<HostFile> source = open_or_fail(host, stage.at("many"), OpenMode::read);
      std::unique_ptr<HostFile> copy = open_or_fail(host, directory + "/copy", OpenMode::create_new);
      ASSERT_TRUE(source && copy);
      // A piece read first: the copy goes on from where the source stands.
      char first[5];
      std::size_t got = 0;
      ASSERT_EQ(source->read(first, sizeof first, &got), FileResult::ok);
      ASSERT_EQ(got, sizeof first);
      ASSERT_EQ(copy->write(first, got), FileResult::ok);
      std::size_t total = got;
      for (std::size_t copied = 1; copied > 0; total += copied) {
        ASSERT_EQ(copy->copy_from(*source, 1 << 20, &copied), FileResult::ok) << total;
        ASSERT_LE(copied, std::size_t{1} << 20);
      }
      EXPECT_EQ(total, bytes.size());
      EXPECT_EQ(copy->sync(), FileResult::ok);
      EXPECT_EQ(copy->close(), FileResult::ok);
      std::unique_ptr<HostFile> check = open_or_fail(host, directory + "/copy", OpenMode::read);
      ASSERT_TRUE(check);
      EXPECT_TRUE(read_all(*check) == bytes);
    }, elsewhere ? "to another file system" : "within one file system");
  }
}

// Each step takes the rights asked for last, even as the first step after
// the switch: a host that switches only when a step needs it must not let
// one step through with the rights before.
TEST_P(HostContract, TakesEachStepWithTheRightsAskedForLast) {
  run([](Stage& stage, Host& host) {
    if (host.effective_user() != 0) GTEST_SKIP() << "only root may act as another user";
    const Identity nobody{65534, 65534, {65534}};
    const Identity root = host.identity_of(0).value_or(Identity{0, 0, {0}});
    stage.add_directory("closed", 0700);
    stage.add_file("closed/file", "root's", 0600);
    struct Step {
      const char* label;
      std::function<FileResult()> take;
    } steps[] = {
        {"remove", [&] { return host.remove_file(stage.at("closed/file")); }},
        {"rename", [&] { return host.rename(stage.at("closed/file"), stage.at("closed/moved"), false); }},
        {"link", [&] { return host.link(stage.at("closed/file"), stage.at("closed/linked")); }},
        {"stat", [&] {
           FileInfo info;
           return host.stat(stage.at("closed/file"), &info);
         }},
        {"look", [&] {
           FileInfo info;
           return host.link_info(stage.at("closed/file"), &info);
         }},
        {"list", [&] {
           std::vector<std::string> names;
           return host.list_directory(stage.at("closed"), &names);
         }},
        {"open", [&] {
           std::unique_ptr<HostFile> file;
           return host.open_file(stage.at("closed/file"), OpenMode::read, 0, &file);
         }},
        {"create", [&] {
           std::unique_ptr<HostFile> file;
           return host.open_file(stage.at("closed/new"), OpenMode::create_new, 0644, &file);
         }},
    };
    for (const Step& step : steps) {
      // Root's rights in force first, by a step of root's.
      ASSERT_EQ(host.act_as(root), FileResult::ok);
      FileInfo info;
      ASSERT_EQ(host.stat(stage.at("closed/file"), &info), FileResult::ok);
      ASSERT_EQ(host.act_as(nobody), FileResult::ok);
      EXPECT_NE(step.take(), FileResult::ok) << step.label;
    }
    // Root's rights back in force before the stage looks.
    ASSERT_EQ(host.act_as(root), FileResult::ok);
    FileInfo info;
    ASSERT_EQ(host.stat(stage.at("closed"), &info), FileResult::ok);
    EXPECT_EQ(stage.look("closed/file"), "root's");
    EXPECT_EQ(stage.look("closed/moved"), MISSING);
    EXPECT_EQ(stage.look("closed/linked"), MISSING);
    EXPECT_EQ(stage.look("closed/new"), MISSING);
  });
}

TEST_P(HostContract, ActsWithTheRightsOfAnotherUser) {
  run([](Stage& stage, Host& host) {
    if (host.effective_user() != 0) GTEST_SKIP() << "only root may act as another user";
    const Identity nobody{65534, 65534, {65534}};
    const Identity root = host.identity_of(0).value_or(Identity{0, 0, {0}});
    stage.add_directory("shared", 0777);
    stage.add_file("private", "root's", 0600);
    ASSERT_EQ(host.act_as(nobody), FileResult::ok);
    std::unique_ptr<HostFile> file;
    EXPECT_EQ(host.open_file(stage.at("private"), OpenMode::read, 0, &file), FileResult::other_error);
    EXPECT_EQ(host.open_file(stage.at("dir/new"), OpenMode::create_new, 0644, &file), FileResult::other_error);
    EXPECT_EQ(host.remove_file(stage.at("file")), FileResult::other_error);
    EXPECT_EQ(host.rename(stage.at("file"), stage.at("shared/file"), false), FileResult::other_error);
    EXPECT_EQ(host.open_file(stage.at("shared/new"), OpenMode::create_new, 0644, &file), FileResult::ok);
    ASSERT_EQ(host.act_as(root), FileResult::ok);
    FileInfo info;
    ASSERT_EQ(host.stat(stage.at("shared/new"), &info), FileResult::ok);
    EXPECT_EQ(info.owner, nobody.user);
    EXPECT_EQ(info.group, nobody.group);
    EXPECT_EQ(stage.look("file"), FILE_BYTES);
  });
}

// In a run as root, whoever may write a directory could point a step taken
// there with other rights than its own at a file of its choosing: an
// opening follows only the links of root and of the user acting.
TEST_P(HostContract, FollowsOnlyTheLinksOfRootAndOfTheActingUser) {
  run([](Stage& stage, Host& host) {
    if (host.effective_user() != 0) GTEST_SKIP() << "only a run as root guards its links";
    const Identity user{65534, 65534, {65534}};
    const Identity another{65533, 65533, {65533}};
    const Identity root = host.identity_of(0).value_or(Identity{0, 0, {0}});
    stage.add_directory("d", 0777);
    stage.add_file("d/target", "bytes", 0644);
    stage.add_symlink("roots", "d/target");
    stage.add_symlink("chain", "roots");
    stage.add_symlink("users", "d/target");
    stage.set_owner("users", user.user);
    stage.add_symlink("anothers", "d/target");
    stage.set_owner("anothers", another.user);
    stage.add_symlink("on_the_way", "d");
    stage.set_owner("on_the_way", another.user);
    stage.add_symlink("to_anothers", "anothers");
    struct Case {
      const char* name;
      OpenMode mode;
      FileResult as_root;
      FileResult as_user;
    } cases[] = {
        {"roots", OpenMode::read, FileResult::ok, FileResult::ok},
        {"chain", OpenMode::read, FileResult::ok, FileResult::ok},
        {"users", OpenMode::read, FileResult::other_error, FileResult::ok},
        {"anothers", OpenMode::read, FileResult::other_error, FileResult::other_error},
        {"to_anothers", OpenMode::read, FileResult::other_error, FileResult::other_error},
        {"on_the_way/target", OpenMode::read, FileResult::other_error, FileResult::other_error},
        {"on_the_way/target", OpenMode::write_no_follow, FileResult::other_error, FileResult::other_error},
        {"on_the_way/new", OpenMode::create_new, FileResult::other_error, FileResult::other_error},
        {"roots", OpenMode::read_no_follow, FileResult::not_regular, FileResult::not_regular},
        {"d/../d/target", OpenMode::read, FileResult::ok, FileResult::ok},
    };
    for (const Identity* acting : {&root, &user}) {
      ASSERT_EQ(host.act_as(*acting), FileResult::ok);
      for (const Case& c : cases) {
        std::unique_ptr<HostFile> file;
        EXPECT_EQ(host.open_file(stage.at(c.name), c.mode, 0644, &file), acting == &root ? c.as_root : c.as_user)
            << c.name << " as " << acting->user;
      }
    }
    ASSERT_EQ(host.act_as(root), FileResult::ok);
    EXPECT_EQ(stage.look("d/new"), MISSING);
    EXPECT_EQ(stage.look("d/target"), "bytes");
  });
}

// A directory opened once is the one worked in: a group member who moves it
// aside and puts a link or another directory under its name changes nothing
// that a step through it does.
TEST_P(HostContract, WorksInAnOpenDirectoryWhereverItWent) {
  run([](Stage& stage, Host& host) {
    std::unique_ptr<HostDirectory> box;
    FileInfo opened;
    ASSERT_EQ(host.open_directory(stage.at("dir"), &box, &opened), FileResult::ok);
    EXPECT_TRUE(opened.is_directory());
    EXPECT_EQ(box->shown_path(), stage.at("dir"));
    // As another user would, with a plain rename.
    ASSERT_EQ(host.rename(stage.at("dir"), stage.at("moved"), true), FileResult::ok);
    ASSERT_EQ(host.rename(stage.at("empty"), stage.at("dir"), true), FileResult::ok);

    FileInfo info;
    ASSERT_EQ(host.link_info_at(*box, "", &info), FileResult::ok);
    EXPECT_TRUE(info.same_file(opened));
    ASSERT_EQ(host.link_info_at(*box, "inside", &info), FileResult::ok);
    EXPECT_TRUE(info.is_regular());
    std::vector<std::string> names;
    ASSERT_EQ(host.list_directory_at(*box, &names), FileResult::ok);
    EXPECT_EQ(names, std::vector<std::string>{"inside"});
    std::unique_ptr<HostFile> created;
    ASSERT_EQ(host.open_file_at(*box, "new", OpenMode::create_new, 0600, &created), FileResult::ok);
    ASSERT_EQ(created->write("new", 3), FileResult::ok);
    ASSERT_EQ(created->close(), FileResult::ok);
    EXPECT_EQ(host.open_file_at(*box, "new", OpenMode::create_new, 0600, &created), FileResult::exists);
    ASSERT_EQ(host.rename_at(box.get(), "new", box.get(), "renamed", false), FileResult::ok);
    EXPECT_EQ(host.rename_at(box.get(), "renamed", box.get(), "inside", false), FileResult::exists);
    // A volume without hard links refuses the link alone.
    FileResult linked = host.link_at(nullptr, stage.at("file"), box.get(), "linked");
    ASSERT_TRUE(linked == FileResult::ok || linked == FileResult::unsupported) << result_name(linked);
    ASSERT_EQ(host.rename_at(nullptr, stage.at("other"), box.get(), "came", false), FileResult::ok);
    ASSERT_EQ(host.remove_file_at(*box, "inside"), FileResult::ok);
    EXPECT_EQ(host.remove_file_at(*box, "inside"), FileResult::not_found);
    EXPECT_EQ(host.sync_directory_at(*box), FileResult::ok);
    expect_looks(stage, {{"moved/renamed", "new"},
                         {"moved/linked", linked == FileResult::ok ? FILE_BYTES : MISSING},
                         {"moved/came", OTHER_BYTES},
                         {"moved/inside", MISSING},
                         {"dir/renamed", MISSING},
                         {"other", MISSING}});
  });
}

// A step through an open directory names one of its entries, and only an
// opening for reading follows a link there, as an opening by path would.
TEST_P(HostContract, StepsThroughAnOpenDirectoryStayInIt) {
  struct Case {
    const char* label;
    std::string name;
    FileResult opened;  // opened for reading
    FileResult written;  // opened for writing
    FileResult looked;  // looked at
    FileResult removed;
    Looks after;
  };
  std::vector<Case> cases = {
      {"a file", "file", FileResult::ok, FileResult::ok, FileResult::ok, FileResult::ok, {{"file", MISSING}}},
      {"a link: read through, written never, removed itself", "link", FileResult::ok, FileResult::not_regular,
       FileResult::ok, FileResult::ok, {{"link", MISSING}, {"file", FILE_BYTES}}},
      {"a link to a directory", "dir-link", FileResult::is_directory, FileResult::not_regular, FileResult::ok,
       FileResult::ok, {{"dir-link", MISSING}, {"dir/inside", "inside"}}},
      {"a missing name", "missing", FileResult::not_found, FileResult::not_found, FileResult::not_found,
       FileResult::not_found, {}},
      {"a path below it", "dir/inside", FileResult::other_error, FileResult::other_error, FileResult::other_error,
       FileResult::other_error, {{"dir/inside", "inside"}}},
      {"its parent", "..", FileResult::other_error, FileResult::other_error, FileResult::other_error,
       FileResult::other_error, {}},
      {"above it", "../file", FileResult::other_error, FileResult::other_error, FileResult::other_error,
       FileResult::other_error, {}},
      {"itself", ".", FileResult::other_error, FileResult::other_error, FileResult::other_error,
       FileResult::other_error, {}},
  };
  each<Case>(cases, [](const Case& c, Stage& stage, Host& host) {
    std::unique_ptr<HostDirectory> here;
    ASSERT_EQ(host.open_directory(stage.at("."), &here), FileResult::ok);
    std::unique_ptr<HostFile> file;
    EXPECT_EQ(host.open_file_at(*here, c.name, OpenMode::read, 0, &file), c.opened);
    file.reset();
    EXPECT_EQ(host.open_file_at(*here, c.name, OpenMode::write_no_follow, 0, &file), c.written);
    file.reset();
    FileInfo info;
    EXPECT_EQ(host.link_info_at(*here, c.name, &info), c.looked);
    EXPECT_EQ(host.remove_file_at(*here, c.name), c.removed);
    expect_looks(stage, c.after);
  });
  run([](Stage& stage, Host& host) {
    std::unique_ptr<HostDirectory> directory;
    EXPECT_EQ(host.open_directory(stage.at("file"), &directory), FileResult::not_regular);
    EXPECT_EQ(host.open_directory(stage.at("missing"), &directory), FileResult::not_found);
    EXPECT_FALSE(directory);
  });
}

TEST_P(HostContract, TellsOfEveryNameThatComesOrGoesInAWatchedDirectory) {
  run([](Stage& stage, Host& host) {
    int watch = 0;
    EXPECT_EQ(host.watch_directory(stage.at("file"), &watch), FileResult::not_found);
    EXPECT_EQ(host.watch_directory(stage.at("missing"), &watch), FileResult::not_found);
    FileResult watched = host.watch_directory(stage.at("dir"), &watch);
    // A file system that another machine may change is never trusted to a watch.
    if (watched == FileResult::unsupported) GTEST_SKIP() << "the scratch directory cannot be watched here";
    ASSERT_EQ(watched, FileResult::ok);
    // Changes by anyone, the host's own and another program's, in their order.
    stage.add_file("dir/written", "by another", 0644);
    ASSERT_EQ(host.rename(stage.at("dir/inside"), stage.at("dir/renamed"), false), FileResult::ok);
    ASSERT_EQ(host.rename(stage.at("file"), stage.at("dir/came"), false), FileResult::ok);
    ASSERT_EQ(host.rename(stage.at("dir/came"), stage.at("went"), false), FileResult::ok);
    ASSERT_EQ(host.remove_file(stage.at("dir/written")), FileResult::ok);
    std::unique_ptr<HostFile> created;
    ASSERT_EQ(host.open_file(stage.at("dir/created"), OpenMode::create_new, 0600, &created), FileResult::ok);
    ASSERT_EQ(host.rename(stage.at("other"), stage.at("elsewhere-in-the-stage"), false), FileResult::ok);
    std::vector<DirectoryChange> changes = {{}};
    ASSERT_EQ(host.directory_changes(&changes), FileResult::ok);
    std::vector<std::string> told;
    for (const DirectoryChange& change : changes) {
      EXPECT_EQ(change.watch, watch);
      told.push_back(change.lost ? "lost" : (change.added ? "+" : "-") + change.name);
    }
    // A rename by a hard link tells of its new name first: each name's own
    // changes keep their order ("+came" before "-came"), and are compared so.
    std::stable_sort(told.begin(), told.end(),
                     [](const std::string& a, const std::string& b) { return a.substr(1) < b.substr(1); });
    // A name claimed by an exclusive create and then renamed over appears
    // twice in a row: once is enough to tell of it.
    told.erase(std::unique(told.begin(), told.end()), told.end());
    EXPECT_EQ(told, (std::vector<std::string>{"+came", "-came", "+created", "-inside", "+renamed", "+written",
                                              "-written"}));
    ASSERT_EQ(host.directory_changes(&changes), FileResult::ok);
    EXPECT_TRUE(changes.empty());
  });
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostContract,
    ::testing::Values(HostKind{"fake", [] { return std::unique_ptr<Stage>(new FakeStage); }, {}},
                      // A volume without hard links (FAT, exFAT, an SMB share): names are
                      // claimed all the same, and only one taker gets each.
                      HostKind{"fake_without_links", [] { return std::unique_ptr<Stage>(new FakeStage(false)); }, {}},
                      // The in-memory tree alone, without the fake's fault layer and disk model.
                      HostKind{"memory", [] { return std::unique_ptr<Stage>(new TreeStage<MemoryHost>); }, {}},
                      HostKind{"posix", [] { return std::unique_ptr<Stage>(new PosixStage); }, {}},
                      // An older kernel: no exclusive rename, no copy_file_range.
                      HostKind{"posix_without_exclusive_rename",
                               [] { return std::unique_ptr<Stage>(new PosixStage); }, WITHOUT_EXCLUSIVE_RENAME},
                      // A plainer file system: no hard links and no copy in the kernel either.
                      HostKind{"posix_without_links", [] { return std::unique_ptr<Stage>(new PosixStage); },
                               WITHOUT_LINKS}),
    [](const ::testing::TestParamInfo<HostKind>& info) { return std::string(info.param.name); });

// Letter case. Some volumes (FUSE exFAT and FAT) fold letter case
// themselves: a name is found in any spelling, and each spelling other than
// the one held has an inode number of its own, while the directory lists only
// the name it holds. The fake models such a volume with a switch; the POSIX
// host is tried on a real one where it can be mounted (exFAT through FUSE).

// A directory on a volume, holding Files/News.zip, and whether the volume
// folds letter case itself.
class CaseStage {
 public:
  virtual ~CaseStage() = default;
  virtual Host& host() = 0;
  // The directory's host path; empty where there is no such volume here.
  virtual std::string directory() const = 0;
  virtual void add_file(const std::string& name, const std::string& contents) = 0;
  // The top of the volume, where the test may put files beside the
  // directory; empty where it may not.
  virtual std::string top() const { return ""; }
  // Why there is no such volume here.
  std::string missing;
};

class FakeCaseStage : public CaseStage {
 public:
  explicit FakeCaseStage(bool folds) {
    host_.folds_letter_case = folds;
    host_.hard_links = !folds;
    host_.add_directory("/vol/Stage");
  }
  Host& host() override { return host_; }
  std::string directory() const override { return "/vol/Stage"; }
  void add_file(const std::string& name, const std::string& contents) override {
    host_.add_file(directory() + "/" + name, contents);
  }

 private:
  FakeHost host_;
};

// An exFAT volume through FUSE, mounted once for the tests that want it.
class ExfatVolume {
 public:
  static ExfatVolume& get() {
    static ExfatVolume volume;
    return volume;
  }
  const std::string& mount() const { return mount_; }
  const std::string& missing() const { return missing_; }

 private:
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  ExfatVolume() {
    if (::geteuid() != 0 || ::access("/dev/fuse", F_OK) != 0 || !run("command -v mkfs.exfat mount.exfat-fuse losetup")) {
      missing_ = "needs root, /dev/fuse, exfat-fuse and exfatprogs";
      return;
    }
    std::string pattern = std::filesystem::temp_directory_path().string() + "/Vantrope-Exfat-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      missing_ = "no scratch directory";
      return;
    }
    scratch_ = pattern;
    std::string image = scratch_ + "/volume.img";
    std::string mount = scratch_ + "/Volume";
    std::filesystem::create_directory(mount);
    if (!run("truncate -s 32M " + image) || !run("mkfs.exfat " + image)) {
      missing_ = "mkfs.exfat failed";
      return;
    }
    FILE* loop = ::popen(("losetup -f --show " + image + " 2>/dev/null").c_str(), "r");
    char device[256] = {};
    if (loop == nullptr || std::fgets(device, sizeof device, loop) == nullptr) {
      if (loop != nullptr) ::pclose(loop);
      missing_ = "no loop device";
      return;
    }
    ::pclose(loop);
    device_ = device;
    while (!device_.empty() && device_.back() == '\n') device_.pop_back();
    if (!run("mount.exfat-fuse -o umask=022 " + device_ + " " + mount)) {
      missing_ = "the exFAT volume cannot be mounted";
      return;
    }
    mount_ = mount;
  }
  ~ExfatVolume() {
    if (!mount_.empty()) run("umount " + mount_);
    if (!device_.empty()) run("losetup -d " + device_);
    std::error_code ignored;
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_, ignored);
  }

  std::string scratch_;
  std::string device_;
  std::string mount_;
  std::string missing_;
};

class PosixCaseStage : public CaseStage {
 public:
  // On the scratch directory's file system, or on an exFAT volume.
  explicit PosixCaseStage(bool exfat) {
    if (!exfat) {
      directory_ = scratch_.path();
      return;
    }
    missing = ExfatVolume::get().missing();
    if (!missing.empty()) return;
    std::string pattern = ExfatVolume::get().mount() + "/Stage-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) own_ = directory_ = pattern;
  }
  ~PosixCaseStage() override {
    std::error_code ignored;
    if (!own_.empty()) std::filesystem::remove_all(own_, ignored);
  }
  Host& host() override { return host_; }
  std::string directory() const override { return directory_; }
  std::string top() const override { return own_.empty() ? "" : ExfatVolume::get().mount(); }
  void add_file(const std::string& name, const std::string& contents) override {
    std::string path = directory_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << contents;
  }

 private:
  testing::ScratchDirectory scratch_;
  PosixHost host_;
  std::string directory_;
  std::string own_;
};

struct CaseKind {
  const char* name;
  bool folds;
  std::function<std::unique_ptr<CaseStage>()> make;
};

void PrintTo(const CaseKind& kind, std::ostream* out) { *out << kind.name; }

class LetterCaseContract : public ::testing::TestWithParam<CaseKind> {
 protected:
  void SetUp() override {
    stage_ = GetParam().make();
    if (!stage_->missing.empty()) GTEST_SKIP() << "no exFAT volume: " << stage_->missing;
    ASSERT_FALSE(stage_->directory().empty());
    stage_->add_file("Files/News.zip", "news");
  }
  std::string at(const std::string& name) const { return stage_->directory() + "/" + name; }
  std::unique_ptr<CaseStage> stage_;
};

// Two names in one directory that differ only in letter case are one file
// where the volume folds letter case itself, and two where it tells letter
// case apart.
TEST_P(LetterCaseContract, FindsANameInOtherLetterCaseOnlyWhereTheVolumeFoldsIt) {
  Host& host = stage_->host();
  const bool folds = GetParam().folds;
  FileInfo held;
  ASSERT_EQ(host.stat(at("Files/News.zip"), &held), FileResult::ok);
  std::unique_ptr<HostFile> file;
  ASSERT_EQ(host.open_file(at("Files/News.zip"), OpenMode::read, 0, &file), FileResult::ok);
  for (const std::string spelling : {"Files/news.zip", "Files/NEWS.ZIP", "FILES/News.zip", "files/news.zip"}) {
    SCOPED_TRACE(spelling);
    FileInfo info;
    ASSERT_EQ(host.stat(at(spelling), &info), folds ? FileResult::ok : FileResult::not_found);
    std::string real;
    std::unique_ptr<HostFile> created;
    if (!folds) {
      EXPECT_EQ(host.real_path(at(spelling), &real), FileResult::not_found);
      continue;
    }
    // Another inode number for each spelling, on the same device.
    EXPECT_EQ(info.device, held.device);
    EXPECT_NE(info.inode, held.inode);
    EXPECT_EQ(host.real_path(at(spelling), &real), FileResult::ok);
    EXPECT_EQ(real, at(spelling));
    EXPECT_EQ(host.open_file(at(spelling), OpenMode::create_new, 0644, &created), FileResult::exists);
  }
  // The directory lists the name as it holds it, and that name leads to the
  // file held open.
  std::vector<std::string> names;
  ASSERT_EQ(host.list_directory(at("Files"), &names), FileResult::ok);
  EXPECT_EQ(names, std::vector<std::string>{"News.zip"});
  FileInfo again;
  ASSERT_EQ(host.stat(at("Files/News.zip"), &again), FileResult::ok);
  FileInfo opened;
  ASSERT_EQ(file->info(&opened), FileResult::ok);
  EXPECT_TRUE(again.same_file(opened));
  EXPECT_TRUE(again.same_file(held));
}

// What a file is known by: one identity for every spelling where the volume
// folds letter case itself; where it tells letter case apart, two files
// whose names differ only in letter case are two.
TEST_P(LetterCaseContract, KnowsOneFileUnderEverySpelling) {
  Host& host = stage_->host();
  Platform platform(host);
  const bool folds = GetParam().folds;
  if (!folds) {
    // Two more files, one under each name in other letter case that a
    // look at the volume may try.
    stage_->add_file("Files/NEWS.ZIP", "another file");
    stage_->add_file("Files/nEWS.ZIP", "a third file");
  }
  auto identity = [&](const std::string& spelling) {
    FileInfo info;
    EXPECT_EQ(host.stat(at(spelling), &info), FileResult::ok) << spelling;
    return platform.file_identity(at(spelling), info);
  };
  // The first look at the volume is at a name without a letter at its top,
  // which the volume above names: it tells nothing of the volume's letter case.
  if (!stage_->top().empty()) {
    std::string top = std::to_string(::getpid());
    std::ofstream(stage_->top() + "/" + top) << "digits";
    FileInfo digits;
    ASSERT_EQ(host.stat(stage_->top() + "/" + top, &digits), FileResult::ok);
    EXPECT_EQ(platform.file_identity(stage_->top() + "/" + top, digits),
              FileIdentity::by_inode(digits.device, digits.inode));
    ::unlink((stage_->top() + "/" + top).c_str());
  }
  FileIdentity held = identity("Files/News.zip");
  EXPECT_EQ(identity("Files/NEWS.ZIP") == held, folds);
  EXPECT_EQ(identity("Files/./../Files/News.zip"), held);
  if (folds) {
    EXPECT_EQ(identity("files/news.zip"), held);
    EXPECT_EQ(identity("FILES/NEWS.ZIP"), held);
  }
  FileInfo info;
  ASSERT_EQ(host.stat(at("Files/News.zip"), &info), FileResult::ok);
  EXPECT_EQ(platform.folds_letter_case(at("Files/News.zip"), info.device), folds);
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, LetterCaseContract,
    ::testing::Values(CaseKind{"fake", false, [] { return std::unique_ptr<CaseStage>(new FakeCaseStage(false)); }},
                      CaseKind{"fake_folding_letter_case", true,
                               [] { return std::unique_ptr<CaseStage>(new FakeCaseStage(true)); }},
                      CaseKind{"posix", false, [] { return std::unique_ptr<CaseStage>(new PosixCaseStage(false)); }},
                      CaseKind{"posix_exfat", true, [] { return std::unique_ptr<CaseStage>(new PosixCaseStage(true)); }}),
    [](const ::testing::TestParamInfo<CaseKind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrope
