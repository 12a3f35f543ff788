#include "outbound/copy.h"

#include <algorithm>
#include <vector>

namespace vantrope {
namespace {
constexpr std::size_t BLOCK_SIZE = 128 * 1024;
}

bool copy_with_progress(HostFile& source, HostFile& destination, Console& console) {
  FileInfo measured;
  if (source.info(&measured) != FileResult::ok) return false;
  const std::uint64_t size = measured.size;
  std::vector<char> block(static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_SIZE, std::max<std::uint64_t>(size, 1))));

  // Glyphs come after the bytes numbered (size % STEP) + 1 + i * STEP, counting
  // from 1, as long as at least STEP - 1 bytes remain after them.
  std::uint64_t next_glyph = size >= PROGRESS_STEP ? size % PROGRESS_STEP + 1 : 0;
  int phase = 0;
  std::uint64_t copied = 0;
  while (copied < size) {
    std::uint64_t wanted = std::min<std::uint64_t>(block.size(), size - copied);
    if (next_glyph != 0) wanted = std::min(wanted, next_glyph - copied);
    std::size_t got = 0;
    if (source.read(block.data(), static_cast<std::size_t>(wanted), &got) != FileResult::ok || got == 0) return false;
    if (destination.write(block.data(), got) != FileResult::ok) return false;
    copied += got;
    if (copied == next_glyph) {
      console.write(PROGRESS_GLYPHS[phase]);
      phase = (phase + 1) % 4;
      console.flush();
      next_glyph = next_glyph + PROGRESS_STEP <= size - PROGRESS_STEP + 1 ? next_glyph + PROGRESS_STEP : 0;
    }
  }
  // A source that grew, or changed its size, was not copied whole.
  char extra;
  std::size_t got = 0;
  if (source.read(&extra, 1, &got) != FileResult::ok || got != 0) return false;
  FileInfo after;
  return source.info(&after) == FileResult::ok && after.size == size;
}

}  // namespace vantrope
