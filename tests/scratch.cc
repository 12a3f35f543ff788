/*
 * Gives a test its own directory on disk and runs the built program inside it as a child process.
 * The constructor makes the directory, the file helpers fill and inspect it through paths relative
 * to it, and the destructor deletes it. A run forks, moves the child into the directory and
 * gathers its standard output through a pipe; standard error stays the test's own. The output's
 * footer is then evened out, so that expected texts do not depend on the machine's speed.
 */
#include "tests/scratch.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "run/banner.h"

extern char** environ;

namespace vantrope::testing {

namespace fs = std::filesystem;

ScratchDirectory::ScratchDirectory() {
  std::string pattern = (fs::temp_directory_path() / "Vantrope-Test-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so the pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  // With an error code, remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void ScratchDirectory::write(const std::string& relative, const std::string& contents) const {
  fs::path file = at(relative);
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << contents;
}

void ScratchDirectory::make_directory(const std::string& relative) const { fs::create_directories(at(relative)); }

std::string ScratchDirectory::read(const std::string& relative) const {
  std::ifstream file(at(relative), std::ios::binary);
  if (!file) return "<missing>";
  std::stringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

bool ScratchDirectory::exists(const std::string& relative) const { return fs::exists(at(relative)); }

std::vector<std::string> ScratchDirectory::tree() const {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(path_)) {
    std::string relative = fs::relative(entry.path(), path_).string();
    paths.push_back(entry.is_directory() ? relative + "/" : relative);
  }
  // Directory iteration has no set order, so sorting is what lets a test compare the whole list.
  std::sort(paths.begin(), paths.end());
  return paths;
}

ProgramRun ScratchDirectory::run(const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment, int open_file_limit) const {
  std::vector<std::string> words = {VANTROPE_BINARY};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // These pointers lead into the strings of `words`, which must not change or grow until execve
  // has used them.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) variables.emplace_back(*variable);
  variables.insert(variables.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  auto started = std::chrono::steady_clock::now();
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) std::abort();
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    if (::chdir(path_.c_str()) != 0) ::_exit(127);
    if (open_file_limit > 0) {
      // Soft and hard limit are both set, and both survive execve.
      rlimit limit{static_cast<rlim_t>(open_file_limit), static_cast<rlim_t>(open_file_limit)};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  ProgramRun result;
  char buffer[4096];
  // Read to the end before waiting: a child that fills the pipe blocks until someone reads, and
  // waitpid would then never return.
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  int wait_status = 0;
  ::waitpid(child, &wait_status, 0);
  // Death by a signal becomes 128 plus its number, as in a shell: SIGABRT, 6, gives 134. A failed
  // chdir or execve shows as 127.
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  // A busy machine may make a run last a second or more: a footer with the
  // seconds that the run can have taken is shown as one of 0 seconds.
  auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  // The cast drops fractions: a run of 1.4 seconds gives 1, so footers for 1 and 2 seconds are
  // tried.
  for (std::uint32_t seconds = 1; seconds <= static_cast<std::uint32_t>(took) + 1; ++seconds) {
    std::string footer = footer_text(seconds);
    if (result.output.ends_with(footer)) {
      result.output.replace(result.output.size() - footer.size(), footer.size(), footer_text(0));
      break;
    }
  }
  return result;
}

}  // namespace vantrope::testing
