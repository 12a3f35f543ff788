// Running the built vantrope program in a scratch directory.
#pragma once

#include <string>
#include <vector>

namespace vantrope::testing {

struct ProgramRun {
  int status = -1;
  std::string output;
};

// A fresh directory under the system's temporary directory, with capital
// letters in its name, removed with everything in it at the end.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& relative) const { return path_ + "/" + relative; }

  // Writes a file, creating the directories on its way.
  void write(const std::string& relative, const std::string& contents) const;
  void make_directory(const std::string& relative) const;
  // The file's contents, or "<missing>".
  std::string read(const std::string& relative) const;
  bool exists(const std::string& relative) const;
  // Every path below the directory, sorted; directories end in '/'.
  std::vector<std::string> tree() const;

  // Runs the program with `arguments` in this directory, with `environment`
  // ("NAME=value") added to the test's own, and collects its output. A
  // positive `open_file_limit` caps the descriptors that it may hold.
  ProgramRun run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {},
                 int open_file_limit = 0) const;

 private:
  std::string path_;
};

}  // namespace vantrope::testing
