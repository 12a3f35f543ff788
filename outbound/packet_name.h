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
  // Steps past every candidate that opens for reading or that `promised`
  // holds for another packet; false when the search has to give up.
  bool find_free(const std::function<bool(const std::string&)>& promised);

 private:
  Platform* platform_;
  std::string first_;
  std::string candidate_;
  int taken_ = 0;
};

}  // namespace vantrope
