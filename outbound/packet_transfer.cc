#include "outbound/packet_transfer.h"

#include <memory>
#include <optional>

#include "common/messages.h"
#include "platform/system_paths.h"

namespace vantrope {
namespace {

TransferStatus report(Platform& platform, const char* text, const std::string& path, std::string reason = {}) {
  platform.console().write(tried_report(text, path, std::move(reason)));
  return TransferStatus::kept;
}

// The candidate name in the destination, from `first` on, under which the
// very file `source` stands already, or nothing. The search ends at the
// first free candidate, as a claim does.
std::optional<std::string> delivered_under(Platform& platform, const std::string& first, const FileInfo& source) {
  std::string candidate = first;
  for (int tried = 0; tried < FREE_NAME_TRIES; ++tried) {
    FileInfo info;
    if (!platform.look_up(candidate, Freshness::listed, &info).some()) return std::nullopt;
    if (info.is_regular() && info.same_file(source)) return candidate;
    char& stepped = candidate[candidate.size() - 5];
    stepped = step_name_character(stepped);
  }
  return std::nullopt;
}

}  // namespace

TransferStatus transfer_packet(Platform& platform, const std::string& source_path, const std::string& new_extension,
                               NodeDelivery& delivery) {
  std::string_view name = name_in_path(source_path);
  // Outbound packet names are eight digits and an extension; a name too short
  // to have a character to step is no packet of ours.
  if (name.size() < 5 || platform.look_up(source_path, Freshness::listed).none()) return TransferStatus::kept;
  // The packet's name in the destination, its extension replaced.
  std::string candidate;
  candidate.reserve(delivery.destination_directory().size() + 1 + name.size() - 3 + new_extension.size());
  candidate.append(delivery.destination_directory()).append(1, '\\').append(name.substr(0, name.size() - 3));
  candidate.append(new_extension);
  PacketName packet_name(platform, std::move(candidate));
  auto promised = [&delivery](const std::string& taken) { return delivery.promised(taken); };

  HeldSource source;
  // A packet with a second name is taken only where no one but its owner
  // may write the outbound: a member of a group that may would link
  // anyone's file there, root's too.
  FileResult opened = hold_source(platform, source_path, delivery.outbound_owner(),
                                  delivery.outbound_directory_owner().writers.user, &source);
  if (opened == FileResult::locked) {
    platform.console().write(in_use_report(source_path));
    return TransferStatus::kept;
  }
  if (opened != FileResult::ok) return TransferStatus::kept;

  // Within one file system the packet is renamed into place, claiming its
  // name like a copy would.
  // A packet under two names, its own and one among its candidates in the
  // destination, was moved there by a run that a kill or a power cut
  // stopped before its old name went: it is delivered, and only that name
  // is to go.
  if (source.info.links > 1) {
    if (std::optional<std::string> delivered = delivered_under(platform, packet_name.first(), source.info)) {
      FileIdentity key = file_key(platform, source.host_path, source.info);
      delivery.add_listed(std::nullopt, std::move(*delivered), std::move(source), SourceAction::remove, nullptr, key);
      return TransferStatus::completed;
    }
  }
  Owner destination_owner = delivery.destination_owner();
  std::optional<FileResult> moved;
  Moved how = Moved::renamed;
  {
    ActingAs as(platform, destination_owner.user, destination_owner.group);
    moved = packet_name.claim(promised, [&](const std::string& name) {
      return move_by_rename(platform, source, name, false, destination_owner, &how);
    });
  }
  if (*moved == FileResult::ok) {
    if (delivery.plan()) delivery.plan()->packet(source_path, packet_name.candidate());
    FileIdentity key = file_key(platform, source.host_path, source.info);
    delivery.add_moved(packet_name.candidate(), std::move(source), SourceAction::remove, key, how);
    return TransferStatus::completed;
  }
  if (*moved == FileResult::exists) return report(platform, "No free packet name.", packet_name.first());

  std::optional<TemporaryFile> copy;
  CopyFailure failure = delivery.write_copy(source, &copy);
  if (failure == CopyFailure::stopped) return TransferStatus::kept;
  if (failure != CopyFailure::none) {
    return report(platform, failure_text(failure), packet_name.candidate(), delivery.copy_refusal());
  }
  delivery.add_packet_copy(std::move(*copy), std::move(packet_name), std::move(source));
  return TransferStatus::completed;
}

}  // namespace vantrope
