#include "outbound/packet_transfer.h"

#include <memory>

#include "common/messages.h"
#include "platform/system_paths.h"

namespace vantrope {
namespace {

TransferStatus report(Platform& platform, const char* text, const std::string& path) {
  platform.console().write(tried_report(text, path));
  return TransferStatus::kept;
}

}  // namespace

TransferStatus transfer_packet(Platform& platform, const std::string& source_path, const std::string& new_extension,
                               NodeDelivery& delivery) {
  std::string_view name = name_in_path(source_path);
  // Outbound packet names are eight digits and an extension; a name too short
  // to have a character to step is no packet of ours.
  if (name.size() < 5) return TransferStatus::kept;
  std::string candidate = delivery.destination_directory() + "\\" + std::string(name);
  candidate.resize(candidate.size() - 3);
  PacketName packet_name(platform, candidate + new_extension);
  auto promised = [&delivery](const std::string& taken) { return delivery.promised(taken); };

  std::unique_ptr<HostFile> source;
  if (platform.open_for_reading(source_path, &source) != FileResult::ok) return TransferStatus::kept;
  if (!packet_name.find_free(promised)) return report(platform, "No free packet name.", packet_name.first());

  // Within one file system the packet is renamed into place, claiming its
  // name like a copy would.
  for (;;) {
    FileResult moved = move_by_rename(platform, *source, source_path, packet_name.candidate(), false);
    if (moved == FileResult::ok) {
      delivery.add_moved(packet_name.candidate());
      return TransferStatus::completed;
    }
    if (moved != FileResult::exists) break;
    if (!packet_name.step() || !packet_name.find_free(promised)) {
      return report(platform, "No free packet name.", packet_name.first());
    }
  }

  std::string temporary;
  Delivery copy = write_temporary_copy(platform, *source, delivery.destination_directory(), &temporary);
  if (copy != Delivery::written) return report(platform, failure_text(copy), packet_name.candidate());
  delivery.add_packet_copy(std::move(temporary), std::move(packet_name), source_path);
  return TransferStatus::completed;
}

}  // namespace vantrope
