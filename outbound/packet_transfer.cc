#include "outbound/packet_transfer.h"

#include <memory>

#include "common/messages.h"
#include "outbound/delivery.h"
#include "platform/system_paths.h"

namespace vantrope {
namespace {

// The search for a free packet name: probes a candidate, and on a taken
// name prints a dot and steps it.
class PacketName {
 public:
  PacketName(Platform& platform, std::string first) : platform_(platform), first_(first), candidate_(std::move(first)) {}

  const std::string& candidate() const { return candidate_; }
  const std::string& first() const { return first_; }

  // Counts the candidate as taken and moves on to the next one; false when
  // the search has to give up.
  bool step() {
    platform_.console().write(".");
    char& stepped = candidate_[candidate_.size() - 5];
    stepped = step_name_character(stepped);
    return ++taken_ < FREE_NAME_TRIES;
  }

  // Steps past every candidate that opens for reading; false when the search
  // has to give up.
  bool find_free() {
    while (platform_.opens_for_reading(candidate_)) {
      if (!step()) return false;
    }
    return true;
  }

 private:
  Platform& platform_;
  const std::string first_;
  std::string candidate_;
  int taken_ = 0;
};

TransferStatus report(Platform& platform, const char* text, const std::string& path) {
  platform.console().write(tried_report(text, path));
  return TransferStatus::kept;
}

}  // namespace

char step_name_character(char c) {
  ++c;
  if (c == ':') c = 'A';
  if (c == '[') c = '0';
  if (c == 'z') c = '0';
  return c;
}

TransferStatus transfer_packet(Platform& platform, const std::string& source_path,
                               const std::string& destination_directory, const std::string& new_extension) {
  std::string_view name = name_in_path(source_path);
  // Outbound packet names are eight digits and an extension; a name too short
  // to have a character to step is no packet of ours.
  if (name.size() < 5) return TransferStatus::kept;
  std::string candidate = destination_directory + "\\" + std::string(name);
  candidate.resize(candidate.size() - 3);
  PacketName packet_name(platform, candidate + new_extension);

  std::unique_ptr<HostFile> source;
  if (platform.open_for_reading(source_path, &source) != FileResult::ok) return TransferStatus::kept;
  if (!packet_name.find_free()) return report(platform, "No free packet name.", packet_name.first());

  // Within one file system the packet is renamed into place, claiming its
  // name like a copy would.
  for (;;) {
    FileResult moved = move_by_rename(platform, *source, source_path, packet_name.candidate(), false);
    if (moved == FileResult::ok) return TransferStatus::completed;
    if (moved != FileResult::exists) break;
    if (!packet_name.step() || !packet_name.find_free()) {
      return report(platform, "No free packet name.", packet_name.first());
    }
  }

  std::string temporary;
  switch (write_temporary_copy(platform, *source, destination_directory, &temporary)) {
    case Delivery::written:
      break;
    case Delivery::create_failed:
      return report(platform, "Can't creat destinationfile.", packet_name.candidate());
    case Delivery::write_failed:
      return report(platform, "Can't write destinationfile.", packet_name.candidate());
  }

  // A packet never replaces anything: a name taken since the search counts
  // as taken, exactly as in the search.
  for (;;) {
    FileResult claimed = platform.rename(temporary, packet_name.candidate(), false);
    if (claimed == FileResult::ok) break;
    if (claimed != FileResult::exists) {
      platform.remove_file(temporary);
      return report(platform, "Can't write destinationfile.", packet_name.candidate());
    }
    if (!packet_name.step() || !packet_name.find_free()) {
      platform.remove_file(temporary);
      return report(platform, "No free packet name.", packet_name.first());
    }
  }
  if (platform.sync_directory_of(packet_name.candidate()) != FileResult::ok) {
    // The packet stands under its name but may not survive a crash: the
    // source stays, so a crash can cost a duplicate, never the mail.
    return report(platform, "Can't write destinationfile.", packet_name.candidate());
  }
  source->close();
  return TransferStatus::completed;
}

}  // namespace vantrope
