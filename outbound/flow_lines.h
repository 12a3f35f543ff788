// The lines of flow files: what each names, and which files the flow files
// of a run still list.
#pragma once

#include <set>
#include <string>
#include <vector>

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
// directory (also when it begins with a backslash).
FlowEntry parse_flow_line(const std::string& line, const std::string& tosser_directory);

// Removes a line end in four fixed tests, so CR LF, LF, CR and LF CR all go.
void strip_line_end(std::string& path);

// The flow file's lines, read whole, each with its line end, through the
// open file.
FileResult read_flow_lines(HostFile& file, std::vector<std::string>* lines);

// What a file is known by, whatever its spelling: its device and inode, or,
// for one that cannot be looked at, its host path.
std::string file_key(const FileInfo& info);
std::string file_key(Platform& platform, const std::string& system_path);

// Every flow file of the run, so that a "#" file is emptied only once no
// line of any of them names it.
struct RunFlowFiles {
  std::string tosser_directory;
  std::vector<std::string> paths;
  // Nodes by the paths of their outbound files without an extension: each
  // has a flow file of every flavour.
  std::vector<std::string> node_base_paths;
};

// Adds the key of every file that the flow files list, each looked at with
// the rights of its flow file's owner. False when a flow file that is there
// cannot be read (or is in use): it may list anything.
bool keys_listed(Platform& platform, const RunFlowFiles& flow_files, std::set<std::string>* keys);

}  // namespace vantrope
