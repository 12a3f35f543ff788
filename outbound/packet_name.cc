/*
 * Steps a packet name through its candidates until one is free. find_free and claim share the
 * count in `taken_`, so a later claim goes on with the tries that an earlier search left.
 */
#include "outbound/packet_name.h"

namespace vantrope {

char step_name_character(char c) {
  ++c;
  if (c == ':') c = 'A';
  if (c == '[') c = '0';
  // A small letter runs only to 'y': the step after it gives '0', not '{'.
  if (c == 'z') c = '0';
  return c;
}

PacketName::PacketName(Platform& platform, std::string first)
    : platform_(&platform), first_(first), candidate_(std::move(first)) {}

bool PacketName::step() {
  platform_->console().write(".");
  // Needs at least five characters: in "00fa001b.pkt", 12 long, index 7 is the 'b'.
  char& stepped = candidate_[candidate_.size() - 5];
  stepped = step_name_character(stepped);
  // The 36th call still prints and steps, then returns false.
  return ++taken_ < FREE_NAME_TRIES;
}

bool PacketName::find_free(const std::function<bool(const std::string&)>& promised) {
  while (platform_->look_up(candidate_, Freshness::listed).some() || promised(candidate_)) {
    if (!step()) return false;
  }
  return true;
}

FileResult PacketName::claim(const std::function<bool(const std::string&)>& promised,
                             const std::function<FileResult(const std::string&)>& take) {
  for (;;) {
    if (!find_free(promised)) return FileResult::exists;
    FileResult taken = take(candidate_);
    if (taken != FileResult::exists) return taken;
    if (!step()) return FileResult::exists;
  }
}

}  // namespace vantrope
