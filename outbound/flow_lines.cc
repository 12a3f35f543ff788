#include "outbound/flow_lines.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

#include "outbound/addressing.h"
#include "outbound/busy_flag.h"
#include "outbound/delivery.h"

namespace vantrope {
namespace {

constexpr std::size_t READ_SIZE = 64 * 1024;

bool is_absolute_entry(std::string_view line, std::size_t path_start) {
  return (line.size() > 1 && line[1] == ':') || (line.size() > 2 && line[2] == ':') ||
         (path_start < line.size() && line[path_start] == '/');
}

}  // namespace

FlowEntry parse_flow_line(std::string_view line, const std::string& tosser_directory) {
  char prefix = line.empty() ? '\0' : line[0];
  std::size_t path_start = (prefix == '#' || prefix == '^') ? 1 : 0;
  bool tosser_ends_in_separator =
      tosser_directory.empty() || tosser_directory.back() == '\\' || tosser_directory.back() == '/';
  FlowEntry entry;
  if (!is_absolute_entry(line, path_start)) {
    entry.path = tosser_directory;
    if (!tosser_ends_in_separator) entry.path += '\\';
  }
  entry.path.append(line.substr(path_start));
  strip_line_end(entry.path);
  while (!entry.path.empty() && (entry.path.back() == ' ' || entry.path.back() == '\t')) entry.path.pop_back();
  entry.action = prefix == '#' ? SourceAction::empty : prefix == '^' ? SourceAction::remove : SourceAction::none;
  return entry;
}

void strip_line_end(std::string& path) {
  for (char end : {'\n', '\r', '\n', '\r'}) {
    if (!path.empty() && path.back() == end) path.pop_back();
  }
}

FlowFileRead read_flow_text(HostFile& file, std::uint64_t size, std::string* text) {
  text->clear();
  text->reserve(static_cast<std::size_t>(std::min(size, FLOW_FILE_CAPACITY)) + READ_SIZE);
  // Where the line under way began: a line without its end in sight is
  // given up as soon as it is longer than a line can be.
  std::size_t line_start = 0;
  for (;;) {
    std::size_t had = text->size();
    text->resize(had + READ_SIZE);
    std::size_t got = 0;
    FileResult result = file.read(text->data() + had, READ_SIZE, &got);
    text->resize(had + (result == FileResult::ok ? got : 0));
    if (result != FileResult::ok) return FlowFileRead::failed;
    for (std::size_t end; (end = text->find('\n', line_start)) != std::string::npos; line_start = end + 1) {
      if (end + 1 - line_start > FLOW_LINE_CAPACITY) return FlowFileRead::too_large;
    }
    if (text->size() - line_start > FLOW_LINE_CAPACITY || text->size() > FLOW_FILE_CAPACITY) {
      return FlowFileRead::too_large;
    }
    if (got == 0) return FlowFileRead::whole;
  }
}

std::string_view next_line(std::string_view text, std::size_t* at) {
  std::size_t start = std::min(*at, text.size());
  std::size_t end = text.find('\n', start);
  *at = end == std::string_view::npos ? text.size() : end + 1;
  return text.substr(start, *at - start);
}

bool is_entry(std::string_view line) {
  return !line.empty() && line[0] != '~' && line.find_first_not_of(" \t\r\n") != std::string_view::npos;
}

FileIdentity file_key(Platform& platform, const std::string& host_path, const FileInfo& info) {
  return platform.file_identity(host_path, info);
}

FileIdentity file_key(Platform& platform, const std::string& system_path) {
  FileInfo info;
  std::string host_path;
  if (platform.info(system_path, &info, &host_path) == FileResult::ok) return file_key(platform, host_path, info);
  if (platform.host_path(system_path, &host_path) != FileResult::ok) host_path = system_path;
  return FileIdentity::unseen(host_path);
}

namespace {

// The owners of the directories that hold the flow files of one look at
// them all: each directory is looked at once, not once for each of its
// nodes' flavours.
using DirectoryOwners = std::map<std::string, DirectoryOwner, std::less<>>;

// True when the node's flag stands for another run of ours that is alive:
// that run holds the node's flow files under its write lock, and changes
// them only by putting a whole new file in place.
bool held_by_another_run(Platform& platform, const std::string& node_base_path) {
  std::unique_ptr<HostFile> flag;
  if (platform.open_for_reading(node_base_path + ".bsy", &flag) != FileResult::ok) return false;
  char text[128];
  std::size_t got = 0;
  FileInfo info;
  if (flag->read(text, sizeof text, &got) != FileResult::ok || flag->info(&info) != FileResult::ok) return false;
  std::string_view boot;
  long pid = flag_process(std::string_view(text, got), &boot);
  return pid > 0 && pid != platform.process_id() && !platform.run_gone(pid, info.modified, boot);
}

// Adds the key of every file that the flow file lists; false as keys_listed.
// `node_base_path`, where given, is the node whose flow file it is.
bool add_keys_listed(Platform& platform, const std::string& path, const std::string& tosser_directory,
                     DirectoryOwners* owners, std::set<FileIdentity>* keys, const std::string* node_base_path = nullptr) {
  std::string directory_path = directory_of(path);
  auto known = owners->find(directory_path);
  if (known == owners->end()) {
    // Opened once for the run, as at its node's turn: judged, and read, through that descriptor.
    ignore_result(platform.open_workplace(directory_path));
    DirectoryOwner owner = directory_owner(platform, directory_path).value_or(DirectoryOwner{NO_ONE, NO_ONE});
    known = owners->emplace(std::move(directory_path), owner).first;
  }
  const DirectoryOwner directory = known->second;
  ActingAs outbound_owner(platform, directory.owner.user, directory.owner.group);
  std::unique_ptr<HostFile> file;
  FileResult opened = platform.open_for_reading(path, &file);
  if (opened == FileResult::not_found) return true;
  FileInfo info;
  std::string text;
  if (opened != FileResult::ok) return false;
  FileResult locked = file->lock_shared();
  // Another run's write lock keeps no writer's half-written lines from view:
  // what its node's flow file lists is read all the same.
  if (locked == FileResult::locked && node_base_path != nullptr && held_by_another_run(platform, *node_base_path)) {
    locked = FileResult::ok;
  }
  if (locked != FileResult::ok || file->info(&info) != FileResult::ok ||
      read_flow_text(*file, info.size, &text) != FlowFileRead::whole) {
    return false;
  }
  if (keys == nullptr) return true;
  Owner lines_owner = flow_line_owner(info, directory);
  ActingAs flow_file_owner(platform, lines_owner.user, lines_owner.group);
  std::size_t at = 0;
  for (std::string_view line; !(line = next_line(text, &at)).empty();) {
    if (is_entry(line)) keys->insert(file_key(platform, parse_flow_line(line, tosser_directory).path));
  }
  return true;
}

}  // namespace

bool keys_listed(Platform& platform, const RunFlowFiles& flow_files, std::set<FileIdentity>* keys) {
  DirectoryOwners owners;
  for (const std::string& path : flow_files.paths) {
    if (!add_keys_listed(platform, path, flow_files.tosser_directory, &owners, keys)) return false;
  }
  std::string base_path;
  NodeAddresses::Reader addresses(flow_files.nodes.addresses);
  for (NodeAddress address; addresses.next(&address);) {
    flow_files.nodes.base_path(address, &base_path);
    for (const char* flavour : FLOW_FLAVOURS) {
      if (!add_keys_listed(platform, base_path + flavour, flow_files.tosser_directory, &owners, keys, &base_path)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace vantrope
