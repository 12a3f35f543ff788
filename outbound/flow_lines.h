// The lines of flow files: what each names, and which files the flow files
// of a run still list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/node.h"
#include "outbound/addressing.h"
#include "platform/platform.h"

namespace vantrope {

// What becomes of a listed file once its copy stands durable under its name.
enum class SourceAction { none, remove, empty };

// One entry of a flow file: the file's system path (line end stripped) and
// what its prefix asks for.
struct FlowEntry {
  std::string path;
  SourceAction action = SourceAction::none;
};

// "#": emptied after its copy, "^": deleted after its copy, otherwise left
// alone; absolute with a drive or a leading '/', else under the tosser
// directory (also when it begins with a backslash). The path ends before
// the line end and any spaces and tabs in front of it.
FlowEntry parse_flow_line(std::string_view line, const std::string& tosser_directory);

// Removes a line end in four fixed tests, so CR LF, LF, CR and LF CR all go.
void strip_line_end(std::string& path);

// A mailer's flow file is small: its lines are read whole up to
// FLOW_LINE_CAPACITY bytes each (line end included), the file up to
// FLOW_FILE_CAPACITY bytes. A larger one is left as it is, with every file
// that it lists.
constexpr std::size_t FLOW_LINE_CAPACITY = 64 * 1024;
constexpr std::uint64_t FLOW_FILE_CAPACITY = 64 * 1024 * 1024;

enum class [[nodiscard]] FlowFileRead {
  whole,      // *text holds the file from where it stood to its end
  too_large,  // beyond a capacity: read no further than the capacity shows
  failed,     // a read error
};

// Reads the open flow file, whose size was `size` when it was opened, from
// where it stands to its end into *text, in memory bounded by
// FLOW_FILE_CAPACITY whatever the file holds or grows to meanwhile.
FlowFileRead read_flow_text(HostFile& file, std::uint64_t size, std::string* text);

// The line of `text` that starts at *at, with its line feed, and moves *at
// past it; empty at the end of the text.
std::string_view next_line(std::string_view text, std::size_t* at);

// False for a line that names no file, dropped without a word: a blank one
// (nothing but spaces, tabs and its line end) and one that a mailer marked
// sent ('~' first).
bool is_entry(std::string_view line);

// What a file is known by, whatever its spelling (Platform::file_identity),
// or, for one that cannot be looked at, its host path.
FileIdentity file_key(Platform& platform, const std::string& host_path, const FileInfo& info);
FileIdentity file_key(Platform& platform, const std::string& system_path);

// Every flow file of the run, so that a "#" file is emptied only once no
// line of any of them names it.
struct RunFlowFiles {
  std::string tosser_directory;
  std::vector<std::string> paths;
  // The nodes, each with a flow file of every flavour under its base path
  // (node_base_path): kept as addresses, as a run may name very many.
  struct Nodes {
    std::int32_t home_zone = 0;
    std::string outbound_directory;
    NodeAddresses addresses;
    // The base path of the node at `address`, into *path.
    void base_path(const NodeAddress& address, std::string* path) const {
      node_base_path(home_zone, outbound_directory, address, path);
    }
  } nodes;
};

// Adds the key of every file that the flow files list, each looked at with
// the rights of its flow file's owner; with `keys` null, only reads them.
// False when a flow file that is there cannot be read whole (it is in use,
// too large, or unreadable): it may list anything.
bool keys_listed(Platform& platform, const RunFlowFiles& flow_files, std::set<FileIdentity>* keys);

}  // namespace vantrope
