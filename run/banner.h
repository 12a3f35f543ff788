// The banner at the start of every run and the elapsed-time footer at its end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vantrope {

// What the banner's lower box says about the program.
inline constexpr const char CREDIT_TEXT[] = "Moves the mail waiting in a Binkley-style outbound to a folder per node";

// Reads the run clock (the start mark), clears the console and writes the
// banner. Returns the start mark.
std::uint32_t show_banner(Platform& platform);

// Writes the footer with the whole seconds elapsed since `start_mark`.
void show_elapsed(Platform& platform, std::uint32_t start_mark);

// The banner's bytes in code page 437, naming this build's version.
std::string banner_text();
// The banner's bytes for another version, centred in the same box.
std::string banner_text(std::string_view version);
// The footer's bytes in code page 437 for `seconds`.
std::string footer_text(std::uint32_t seconds);
// Whole seconds between two run clock readings, the remainder dropped.
std::uint32_t elapsed_seconds(std::uint32_t start_mark, std::uint32_t now);

}  // namespace vantrope
