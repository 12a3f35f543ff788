// The real host's view of its standard output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/posix_host.h"
#include "tests/scratch.h"

namespace vantrope {
namespace {

// Standard output goes to a file for the life of this object; the test's
// own output comes back when it ends.
class StandardOutputInFile {
 public:
  // Standard output is duplicated before dup2 replaces it, as the destructor needs that copy to
  // put it back. A failure aborts, since the test would otherwise look at the wrong stream.
  explicit StandardOutputInFile(const std::string& path)
      : saved_(::dup(STDOUT_FILENO)), file_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    if (saved_ < 0 || file_ < 0 || ::dup2(file_, STDOUT_FILENO) < 0) std::abort();
  }
  ~StandardOutputInFile() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(file_);
  }
  StandardOutputInFile(const StandardOutputInFile&) = delete;
  StandardOutputInFile& operator=(const StandardOutputInFile&) = delete;

 private:
  int saved_;
  int file_;
};

// JOURNAL_STREAM as the test sets it, put back as it was at the end.
class JournalStreamVariable {
 public:
  JournalStreamVariable() {
    // An unset variable leaves saved_ empty, so the destructor removes it again and does not set
    // it to an empty string.
    if (const char* value = std::getenv("JOURNAL_STREAM")) saved_ = value;
  }
  ~JournalStreamVariable() { set(saved_); }
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv("JOURNAL_STREAM", value->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(PosixHost, KnowsTheJournalByTheDeviceAndInodeOfStandardOutput) {
  testing::ScratchDirectory scratch;
  JournalStreamVariable variable;
  struct Case {
    const char* label;
    std::optional<std::string> value;
    bool journal;
  };
  std::vector<Case> cases;
  // Filled while standard output is the file, but compared only after the block, so that the
  // messages of failed checks reach the real output.
  std::vector<bool> answers;
  {
    StandardOutputInFile output(scratch.at("journal"));
    struct stat st;
    // Taken after the redirection, so these are the numbers of the file that the host will see as
    // its standard output.
    ASSERT_EQ(::fstat(STDOUT_FILENO, &st), 0);
    const std::string device = std::to_string(st.st_dev);
    const std::string inode = std::to_string(st.st_ino);
    // With device 2049 and inode 77, only "2049:77" matches. "2049:78" and "2050:77" differ in one
    // number, "2049:77x" is refused because the host's sscanf finds a third item, and "2049"
    // because it finds only one.
    cases = {
        {"not set", std::nullopt, false},
        {"this stream", device + ":" + inode, true},
        {"another inode (output redirected since)", device + ":" + std::to_string(st.st_ino + 1), false},
        {"another device", std::to_string(st.st_dev + 1) + ":" + inode, false},
        {"trailing text", device + ":" + inode + "x", false},
        {"empty", "", false},
        {"no inode", device, false},
    };
    for (const Case& c : cases) {
      variable.set(c.value);
      // A new host for each case, so no answer can rest on what a host kept from an earlier value.
      PosixHost host;
      answers.push_back(host.console_is_journal());
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(answers[i], cases[i].journal) << cases[i].label;
}

}  // namespace
}  // namespace vantrope
