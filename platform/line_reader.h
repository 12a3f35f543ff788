// Reads a file line by line, through a buffer of its own.
#pragma once

#include <cstddef>
#include <string>

#include "platform/host.h"

namespace vantrope {

// The rest of the file, as far as it can be read: a read error ends it like
// the end of the file.
std::string read_to_end(HostFile& file);

class LineReader {
 public:
  explicit LineReader(HostFile& file) : file_(file) {}

  // Reads the next line, up to and including its line feed, but no more than
  // `limit` bytes (0: no limit; a longer line then comes in pieces). Every
  // byte counts as it is: NUL bytes and CRs are part of the line. On `ok` an
  // empty line means the end of the file; any other result is a read error.
  FileResult read_line(std::string* line, std::size_t limit = 0);

 private:
  HostFile& file_;
  std::string buffer_;
  std::size_t position_ = 0;
  bool at_end_ = false;
};

}  // namespace vantrope
