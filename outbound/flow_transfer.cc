#include "outbound/flow_transfer.h"

#include <memory>
#include <vector>

#include "common/messages.h"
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

bool is_absolute_entry(const std::string& line, std::size_t path_start) {
  return (line.size() > 1 && line[1] == ':') || (line.size() > 2 && line[2] == ':') ||
         (path_start < line.size() && line[path_start] == '/');
}

}  // namespace

EntryOutcome copy_attached_file(Platform& platform, std::string& source_path, SourceAction action,
                                NodeDelivery& delivery, int* ticket) {
  *ticket = KEEP_LINE;
  std::string destination = delivery.destination_directory() + "\\" + std::string(name_in_path(source_path));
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
  if (action == SourceAction::remove &&
      move_by_rename(platform, *source, source_path, destination, true) == FileResult::ok) {
    *ticket = delivery.add_moved(destination);
    return EntryOutcome::handed_over;
  }

  std::string temporary;
  Delivery copy = write_temporary_copy(platform, *source, delivery.destination_directory(), &temporary);
  if (copy != Delivery::written) return report(platform, failure_text(copy), destination, EntryOutcome::kept);
  *ticket = delivery.add_listed_copy(std::move(temporary), destination, source_path, action);
  return EntryOutcome::handed_over;
}

TransferStatus transfer_flow_file(Platform& platform, const std::string& tosser_directory,
                                  const std::string& flow_file_path, NodeDelivery& delivery) {
  std::vector<std::string> lines;
  FileResult read = read_lines(platform, flow_file_path, &lines);
  if (read != FileResult::ok) {
    // A flow file that is there but cannot be read whole may list any file:
    // none is emptied this time, or the next run could send it out empty.
    if (read != FileResult::not_found) delivery.hold_back_emptying();
    return TransferStatus::kept;
  }

  bool tosser_ends_in_separator =
      tosser_directory.empty() || tosser_directory.back() == '\\' || tosser_directory.back() == '/';
  std::vector<int> tickets;
  std::vector<std::string> sources;
  for (const std::string& line : lines) {
    char prefix = line[0];
    std::size_t path_start = (prefix == '#' || prefix == '^') ? 1 : 0;
    std::string path = is_absolute_entry(line, path_start)
                           ? line.substr(path_start)
                           : tosser_directory + (tosser_ends_in_separator ? "" : "\\") + line.substr(path_start);
    SourceAction action = prefix == '#' ? SourceAction::empty : prefix == '^' ? SourceAction::remove : SourceAction::none;
    int ticket = KEEP_LINE;
    switch (copy_attached_file(platform, path, action, delivery, &ticket)) {
      case EntryOutcome::handed_over:
      case EntryOutcome::kept:
        break;
      case EntryOutcome::dropped:
        ticket = DROP_LINE;
        break;
    }
    tickets.push_back(ticket);
    sources.push_back(std::move(path));
  }
  delivery.add_flow_file(flow_file_path, std::move(lines), std::move(tickets), std::move(sources));
  return TransferStatus::completed;
}

}  // namespace vantrope
