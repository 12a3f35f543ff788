// The one copy between two open files, with its turning progress glyph.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/console.h"
#include "platform/host.h"

namespace vantrope {

// Bytes between two progress glyphs.
inline constexpr std::uint64_t PROGRESS_STEP = 10480;
// Each glyph is drawn over the character before the cursor.
inline constexpr const char* PROGRESS_GLYPHS[4] = {"\b|", "\b/", "\b-", "\b\\"};

// The turning glyph of one copy (or move) of `size` bytes: a glyph whenever
// the count of bytes still to copy (the current one included) has just been
// a multiple of PROGRESS_STEP. A copy of S bytes shows S / PROGRESS_STEP
// glyphs, the first after byte S % PROGRESS_STEP + 1, and every copy starts
// again with the first glyph.
class ProgressWheel {
 public:
  ProgressWheel(Console& console, std::uint64_t size);
  // Shows, and flushes, the glyphs of every byte up to `bytes` (counted from
  // the start) not shown yet.
  void passed(std::uint64_t bytes);

 private:
  Console& console_;
  const std::uint64_t size_;
  std::uint64_t next_glyph_;  // the byte after which the next glyph comes; 0: none
  int phase_ = 0;
};

// Copies the whole source, from its start, into the destination, measuring
// the source's size once at the start, in large blocks; after each block the
// wheel shows the glyphs of the bytes that arrived, so that a failed copy too
// has shown exactly the glyphs of what it wrote. Between blocks it asks
// `keep_going` (when given) and abandons the copy when that says no. Opens
// and closes nothing. Returns true only when exactly the measured size was
// read and written and the source had not changed its size by the end.
bool copy_with_progress(HostFile& source, HostFile& destination, Console& console,
                        const std::function<bool()>& keep_going = {});

}  // namespace vantrope
