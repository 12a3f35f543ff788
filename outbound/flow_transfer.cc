#include "outbound/flow_transfer.h"

#include <memory>
#include <vector>

#include "common/messages.h"
#include "outbound/delivery.h"
#include "platform/line_reader.h"
#include "platform/system_paths.h"

namespace vantrope {
namespace {

// Removes a line end in four fixed tests, so CR LF, LF, CR and LF CR all go.
void strip_line_end(std::string& path) {
  for (char end : {'\n', '\r', '\n', '\r'}) {
    if (!path.empty() && path.back() == end) path.pop_back();
  }
}

EntryOutcome report(Platform& platform, const char* text, const std::string& path, EntryOutcome outcome) {
  platform.console().write(tried_report(text, path));
  return outcome;
}

bool same_file(const FileInfo& a, const FileInfo& b) { return a.device == b.device && a.inode == b.inode; }

// The flow file's entries, read whole before any of them is acted on.
FileResult read_lines(Platform& platform, const std::string& path, std::vector<std::string>* lines) {
  std::unique_ptr<HostFile> file;
  FileResult result = platform.open_for_reading(path, &file);
  if (result != FileResult::ok) return result;
  LineReader reader(*file);
  std::string line;
  while ((result = reader.read_line(&line)) == FileResult::ok && !line.empty()) lines->push_back(line);
  file->close();
  return result;
}

// Replaces the flow file, in one step, by one that holds exactly `text`.
bool rewrite_flow_file(Platform& platform, const std::string& path, const std::string& text) {
  FileInfo info;
  std::uint32_t mode = platform.info(path, &info) == FileResult::ok ? info.mode : 0644;
  std::string temporary;
  std::unique_ptr<HostFile> file;
  if (platform.create_temporary(directory_of(path), mode, &temporary, &file) != FileResult::ok) return false;
  bool written = file->write(text.data(), text.size()) == FileResult::ok && file->set_mode(mode) == FileResult::ok &&
                 file->sync() == FileResult::ok;
  written = file->close() == FileResult::ok && written;
  if (written && platform.rename(temporary, path, true) == FileResult::ok) {
    platform.sync_directory_of(path);
    return true;
  }
  platform.remove_file(temporary);
  return false;
}

bool is_absolute_entry(const std::string& line, std::size_t path_start) {
  return (line.size() > 1 && line[1] == ':') || (line.size() > 2 && line[2] == ':') ||
         (path_start < line.size() && line[path_start] == '/');
}

}  // namespace

EntryOutcome copy_attached_file(Platform& platform, std::string& source_path, const std::string& destination_directory,
                                bool may_move) {
  std::string destination = destination_directory + "\\" + std::string(name_in_path(source_path));
  strip_line_end(source_path);
  strip_line_end(destination);

  std::unique_ptr<HostFile> source;
  FileResult opened = platform.open_for_reading(source_path, &source);
  if (opened != FileResult::ok) {
    bool missing = opened == FileResult::not_found || opened == FileResult::is_directory;
    return report(platform, "Can't open sourcefile.", source_path, missing ? EntryOutcome::dropped : EntryOutcome::kept);
  }
  FileInfo source_info;
  FileInfo destination_info;
  if (source->info(&source_info) == FileResult::ok &&
      platform.info(destination, &destination_info) == FileResult::ok && same_file(source_info, destination_info)) {
    return report(platform, "Source and destination are the same file.", destination, EntryOutcome::kept);
  }
  if (may_move && move_by_rename(platform, *source, source_path, destination, true) == FileResult::ok) {
    return EntryOutcome::copied;
  }

  std::string temporary;
  switch (write_temporary_copy(platform, *source, destination_directory, &temporary)) {
    case Delivery::written:
      break;
    case Delivery::create_failed:
      return report(platform, "Can't creat destinationfile.", destination, EntryOutcome::kept);
    case Delivery::write_failed:
      return report(platform, "Can't write destinationfile.", destination, EntryOutcome::kept);
  }
  if (platform.rename(temporary, destination, true) != FileResult::ok) {
    platform.remove_file(temporary);
    return report(platform, "Can't write destinationfile.", destination, EntryOutcome::kept);
  }
  if (platform.sync_directory_of(destination) != FileResult::ok) {
    return report(platform, "Can't write destinationfile.", destination, EntryOutcome::kept);
  }
  source->close();
  return EntryOutcome::copied;
}

TransferStatus transfer_flow_file(Platform& platform, const std::string& tosser_directory,
                                  const std::string& flow_file_path, const std::string& destination_directory) {
  std::vector<std::string> lines;
  if (read_lines(platform, flow_file_path, &lines) != FileResult::ok) return TransferStatus::kept;

  std::string kept_lines;
  for (const std::string& line : lines) {
    char prefix = line[0];
    std::size_t path_start = (prefix == '#' || prefix == '^') ? 1 : 0;
    std::string path;
    if (is_absolute_entry(line, path_start)) {
      path = line.substr(path_start);
    } else {
      bool ends_in_separator =
          tosser_directory.empty() || tosser_directory.back() == '\\' || tosser_directory.back() == '/';
      path = tosser_directory + (ends_in_separator ? "" : "\\") + line.substr(path_start);
    }
    switch (copy_attached_file(platform, path, destination_directory, prefix == '^')) {
      case EntryOutcome::copied:
        if (prefix == '#') platform.empty_file(path);
        if (prefix == '^') platform.remove_file(path);
        break;
      case EntryOutcome::dropped:
        break;
      case EntryOutcome::kept:
        kept_lines += line;
        break;
    }
  }
  if (kept_lines.empty()) return TransferStatus::completed;
  rewrite_flow_file(platform, flow_file_path, kept_lines);
  return TransferStatus::kept;
}

}  // namespace vantrope
