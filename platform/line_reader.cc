/*
 * Cuts a file into lines: read_line hands out bytes from the buffer and refills it, 64 KiB at most
 * at a time, once it is used up.
 */
#include "platform/line_reader.h"

#include <algorithm>

namespace vantrope {
namespace {
constexpr std::size_t READ_SIZE = 64 * 1024;
}

std::string read_to_end(HostFile& file) {
  std::string bytes;
  char block[4096];
  std::size_t got = 0;
  while (file.read(block, sizeof block, &got) == FileResult::ok && got > 0) bytes.append(block, got);
  return bytes;
}

FileResult LineReader::read_line(std::string* line, std::size_t limit) {
  line->clear();
  for (;;) {
    std::size_t available = buffer_.size() - position_;
    std::size_t wanted = limit == 0 ? available : std::min(available, limit - line->size());
    std::size_t end = buffer_.find('\n', position_);
    // With limit 4, "abcdef" and a line feed come as "abcd", then as "ef" with the line feed.
    bool found = end != std::string::npos && end - position_ < wanted;
    std::size_t take = found ? end - position_ + 1 : wanted;
    line->append(buffer_, position_, take);
    position_ += take;
    if (found || (limit != 0 && line->size() == limit) || at_end_) return FileResult::ok;

    buffer_.resize(READ_SIZE);
    std::size_t got = 0;
    FileResult result = file_.read(buffer_.data(), buffer_.size(), &got);
    buffer_.resize(result == FileResult::ok ? got : 0);
    position_ = 0;
    if (result != FileResult::ok) return result;
    // The loop runs once more and returns what was gathered, so a last line without a line feed is
    // not lost.
    if (got == 0) at_end_ = true;
  }
}

}  // namespace vantrope
