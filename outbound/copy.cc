/*
 * Copies one open file into another block by block and turns the running byte count into progress
 * glyphs. The wheel hears of each block before its result is checked, so a partly written block
 * counts too. Whether the copy was whole is settled last, by looking at the source again.
 */
#include "outbound/copy.h"

#include <algorithm>

namespace vantrope {
namespace {

// Bytes moved between two looks at the progress wheel.
constexpr std::size_t BLOCK_SIZE = 1 << 20;

}  // namespace

ProgressWheel::ProgressWheel(Console& console, std::uint64_t size)
    : console_(console), size_(size), next_glyph_(size >= PROGRESS_STEP ? size % PROGRESS_STEP + 1 : 0) {}

void ProgressWheel::passed(std::uint64_t bytes) {
  std::string glyphs;
  // For 21060 bytes the glyphs come after bytes 101 and 10581; a third would pass the limit of
  // 10581, so next_glyph_ becomes 0 and ends the loop.
  while (next_glyph_ != 0 && next_glyph_ <= bytes) {
    glyphs += PROGRESS_GLYPHS[phase_];
    phase_ = (phase_ + 1) % 4;
    // The last glyph comes when PROGRESS_STEP - 1 bytes remain.
    next_glyph_ = next_glyph_ + PROGRESS_STEP <= size_ - PROGRESS_STEP + 1 ? next_glyph_ + PROGRESS_STEP : 0;
  }
  if (glyphs.empty()) return;
  console_.write_progress(glyphs);
}

bool copy_with_progress(HostFile& source, HostFile& destination, Console& console,
                        const std::function<bool()>& keep_going) {
  FileInfo measured;
  if (source.info(&measured) != FileResult::ok) return false;
  const std::uint64_t size = measured.size;
  ProgressWheel wheel(console, size);
  std::uint64_t copied = 0;
  while (copied < size) {
    std::size_t moved = 0;
    FileResult result =
        destination.copy_from(source, static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_SIZE, size - copied)), &moved);
    copied += moved;
    wheel.passed(copied);
    // An ok result that moved nothing means the source ended early; going on would loop forever.
    if (result != FileResult::ok || moved == 0) return false;
    if (keep_going && !keep_going()) return false;
  }
  // A source that grew, or changed its size, was not copied whole.
  char extra;
  std::size_t got = 0;
  if (source.read(&extra, 1, &got) != FileResult::ok || got != 0) return false;
  // Measured again because the one-byte read cannot notice a source cut short after it was read.
  FileInfo after;
  return source.info(&after) == FileResult::ok && after.size == size;
}

}  // namespace vantrope
