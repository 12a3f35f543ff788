// Delivering a node's files into its destination directory whole and
// durably, with one sync for the whole node: every copy is written under a
// temporary name in the destination directory, then all of them are synced
// at once, then given their final names, then the directory is synced; only
// after that is a source deleted or emptied, or a flow file cut down.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "outbound/packet_name.h"
#include "platform/platform.h"

namespace vantrope {

// What becomes of a source once its copy stands durable under its name.
enum class SourceAction { none, remove, empty };

// A flow-file line that has no delivery of its own.
inline constexpr int KEEP_LINE = -1;  // failed: stays in the flow file
inline constexpr int DROP_LINE = -2;  // done with: leaves the flow file

class NodeDelivery {
 public:
  NodeDelivery(Platform& platform, std::string destination_directory);
  // A delivery that was never completed removes its temporary files and
  // touches no source.
  ~NodeDelivery();
  NodeDelivery(const NodeDelivery&) = delete;
  NodeDelivery& operator=(const NodeDelivery&) = delete;

  const std::string& destination_directory() const { return destination_directory_; }

  // True when a packet of this delivery is to be claimed under `candidate`
  // (letter case ignored).
  bool promised(const std::string& candidate) const;

  // A packet's copy, written under `temporary`: it claims `name`'s
  // candidate without replacing anything (a name taken by then steps on),
  // and then `source_path` is deleted. Returns the delivery's ticket.
  int add_packet_copy(std::string temporary, PacketName name, std::string source_path);
  // A listed file's copy: it replaces `final_name`, then `action` is done
  // to `source_path`.
  int add_listed_copy(std::string temporary, std::string final_name, std::string source_path, SourceAction action);
  // A file already renamed into place under `final_name`.
  int add_moved(std::string final_name);
  // A flow file whose lines are done with once their deliveries are: each
  // line has a ticket, KEEP_LINE or DROP_LINE. The flow file is deleted when
  // no line is kept, otherwise replaced by the kept lines, byte for byte.
  // `sources` holds the file that each line names, so that a "#" file is
  // emptied only once no line that stays names it.
  void add_flow_file(std::string path, std::vector<std::string> lines, std::vector<int> tickets,
                     std::vector<std::string> sources);

  // No "#" file is emptied by this delivery: a flow file that could not be
  // read may still list it.
  void hold_back_emptying() { hold_back_emptying_ = true; }

  // Syncs, claims, syncs the directory, then acts on the sources and the
  // flow files. Failures found now are reported at the end of the node's line.
  void complete();
  // True once the ticket's file stands durable under its final name.
  bool delivered(int ticket) const;

 private:
  struct Item {
    std::string temporary;              // empty: moved into place already
    std::optional<PacketName> packet;   // a packet claims a free name
    std::string final_name;             // a listed file replaces its name
    std::string source_path;
    SourceAction action = SourceAction::none;
    bool failed = false;
    bool delivered = false;
  };
  struct FlowFile {
    std::string path;
    std::vector<std::string> lines;
    std::vector<int> tickets;
    std::vector<std::string> sources;
  };

  const std::string& final_name(const Item& item) const;
  void fail(Item& item, const char* text, const std::string& path);
  void claim(Item& item);
  // Cuts the flow file down to its kept lines, or deletes it when none is
  // kept. Returns false when it stays as it was.
  bool finish(const FlowFile& flow_file);
  // True when the line of this ticket stays in its flow file.
  bool stays(int ticket) const;

  Platform& platform_;
  std::string destination_directory_;
  std::vector<Item> items_;
  std::vector<FlowFile> flow_files_;
  bool completed_ = false;
  bool hold_back_emptying_ = false;
};

enum class Delivery {
  written,        // the copy stands complete under its temporary name
  create_failed,  // no temporary file could be created: nothing was written
  write_failed,   // the copy failed; what was written is removed again
};

// The report for a copy that was not written: "Can't creat destinationfile."
// or "Can't write destinationfile.".
const char* failure_text(Delivery failure);

// Copies the open source (with progress glyphs) into a new temporary file in
// `destination_directory` that keeps the source's permission bits, and
// closes it; NodeDelivery syncs it. On `written`, *temporary_path names it;
// on failure nothing of it is left.
Delivery write_temporary_copy(Platform& platform, HostFile& source, const std::string& destination_directory,
                              std::string* temporary_path);

// Moves the open source to `final_name` by renaming it, when the two lie on
// one file system and `source_path` names the opened file itself (no link):
// nothing is copied, and the console shows the glyphs of a copy of that
// size. With `replace` false an existing final name gives `exists` and
// nothing happens. Any other result than `ok` leaves the source in place,
// for a copy to be made instead.
FileResult move_by_rename(Platform& platform, HostFile& source, const std::string& source_path,
                          const std::string& final_name, bool replace);

// Removes temporary files of ours that runs no longer running left in the
// directory.
void remove_leftover_temporaries(Platform& platform, const std::string& directory);

// Replaces the file, in one step and durably, by one that holds exactly `text`.
bool rewrite_file(Platform& platform, const std::string& path, const std::string& text);

}  // namespace vantrope
