#include "outbound/flow_lines.h"

#include <memory>

#include "outbound/addressing.h"
#include "outbound/delivery.h"
#include "platform/line_reader.h"

namespace vantrope {
namespace {

bool is_absolute_entry(const std::string& line, std::size_t path_start) {
  return (line.size() > 1 && line[1] == ':') || (line.size() > 2 && line[2] == ':') ||
         (path_start < line.size() && line[path_start] == '/');
}

}  // namespace

FlowEntry parse_flow_line(const std::string& line, const std::string& tosser_directory) {
  char prefix = line.empty() ? '\0' : line[0];
  std::size_t path_start = (prefix == '#' || prefix == '^') ? 1 : 0;
  bool tosser_ends_in_separator =
      tosser_directory.empty() || tosser_directory.back() == '\\' || tosser_directory.back() == '/';
  FlowEntry entry;
  entry.path = is_absolute_entry(line, path_start)
                   ? line.substr(path_start)
                   : tosser_directory + (tosser_ends_in_separator ? "" : "\\") + line.substr(path_start);
  entry.action = prefix == '#' ? SourceAction::empty : prefix == '^' ? SourceAction::remove : SourceAction::none;
  return entry;
}

void strip_line_end(std::string& path) {
  for (char end : {'\n', '\r', '\n', '\r'}) {
    if (!path.empty() && path.back() == end) path.pop_back();
  }
}

FileResult read_flow_lines(HostFile& file, std::vector<std::string>* lines) {
  LineReader reader(file);
  std::string line;
  FileResult result;
  while ((result = reader.read_line(&line)) == FileResult::ok && !line.empty()) lines->push_back(line);
  return result;
}

std::string file_key(const FileInfo& info) {
  return std::to_string(info.device) + ":" + std::to_string(info.inode);
}

std::string file_key(Platform& platform, const std::string& system_path) {
  FileInfo info;
  if (platform.info(system_path, &info) == FileResult::ok) return file_key(info);
  std::string host_path;
  if (platform.host_path(system_path, &host_path) != FileResult::ok) host_path = system_path;
  return "path:" + host_path;
}

namespace {

// Adds the key of every file that the flow file lists; false as keys_listed.
bool add_keys_listed(Platform& platform, const std::string& path, const std::string& tosser_directory,
                     std::set<std::string>* keys) {
  Owner directory = directory_owner(platform, directory_of(path)).value_or(NO_ONE);
  ActingAs outbound_owner(platform, directory.user, directory.group);
  std::unique_ptr<HostFile> file;
  FileResult opened = platform.open_for_reading(path, &file);
  if (opened == FileResult::not_found) return true;
  FileInfo info;
  std::vector<std::string> lines;
  if (opened != FileResult::ok || file->lock_shared() != FileResult::ok || file->info(&info) != FileResult::ok ||
      read_flow_lines(*file, &lines) != FileResult::ok) {
    return false;
  }
  Owner lines_owner = flow_line_owner(info, directory);
  ActingAs flow_file_owner(platform, lines_owner.user, lines_owner.group);
  for (const std::string& line : lines) {
    FlowEntry entry = parse_flow_line(line, tosser_directory);
    strip_line_end(entry.path);
    keys->insert(file_key(platform, entry.path));
  }
  return true;
}

}  // namespace

bool keys_listed(Platform& platform, const RunFlowFiles& flow_files, std::set<std::string>* keys) {
  for (const std::string& path : flow_files.paths) {
    if (!add_keys_listed(platform, path, flow_files.tosser_directory, keys)) return false;
  }
  for (const std::string& base_path : flow_files.node_base_paths) {
    for (const char* flavour : FLOW_FLAVOURS) {
      if (!add_keys_listed(platform, base_path + flavour, flow_files.tosser_directory, keys)) return false;
    }
  }
  return true;
}

}  // namespace vantrope
