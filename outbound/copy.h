// The one copy between two open files, with its turning progress glyph.
#pragma once

#include <cstdint>

#include "platform/console.h"
#include "platform/host.h"

namespace vantrope {

// Bytes between two progress glyphs.
inline constexpr std::uint64_t PROGRESS_STEP = 10480;
// Each glyph is drawn over the character before the cursor.
inline constexpr const char* PROGRESS_GLYPHS[4] = {"\b|", "\b/", "\b-", "\b\\"};

// Copies the whole source, from its start, into the destination, measuring
// the source's size once at the start. A glyph is printed, and the console
// flushed, whenever the count of bytes still to copy (the current one
// included) has just been a multiple of PROGRESS_STEP: a copy of S bytes
// shows S / PROGRESS_STEP glyphs, the first after byte S % PROGRESS_STEP + 1,
// and every copy starts again with the first glyph. Opens and closes nothing.
// Returns true only when exactly the measured size was read and written and
// the source had not changed its size by the end.
bool copy_with_progress(HostFile& source, HostFile& destination, Console& console);

}  // namespace vantrope
