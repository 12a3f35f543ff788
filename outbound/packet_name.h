// The search for a free packet name in a destination directory.
#pragma once

#include <functional>
#include <string>

#include "platform/platform.h"

namespace vantrope {

// Taken names tried before the search for a free packet name gives up.
inline constexpr int FREE_NAME_TRIES = 36;

// The next candidate for the stepped character of a packet name: digits run
// on to 'A', capitals to 'Z' and then '0', small letters to 'y' and then
// '0', so that a name never grows or shrinks.
char step_name_character(char c);

// A candidate name that steps the character before its dot and extension
// (the fifth from the end) each time it is found taken, printing a dot.
class PacketName {
 public:
  PacketName(Platform& platform, std::string first);

  const std::string& candidate() const { return candidate_; }
  const std::string& first() const { return first_; }

  // Counts the candidate as taken and moves on to the next one; false when
  // the search has to give up.
  bool step();
  // Steps past every candidate whose name is there (looked at, never
  // opened) or that `promised` holds for another packet; false when the
  // search has to give up.
  bool find_free(const std::function<bool(const std::string&)>& promised);
  // The one way a packet takes its name: finds a free candidate and hands
  // it to `take`, which must never replace anything; a name taken meanwhile
  // (`exists`) counts as taken, exactly as in the search. Returns what
  // `take` returned last, or `exists` when the search gave up.
  FileResult claim(const std::function<bool(const std::string&)>& promised,
                   const std::function<FileResult(const std::string&)>& take);

 private:
  Platform* platform_;
  std::string first_;
  std::string candidate_;
  int taken_ = 0;
};

}  // namespace vantrope
