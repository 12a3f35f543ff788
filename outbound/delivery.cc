#include "outbound/delivery.h"

#include <vector>

#include "outbound/copy.h"

namespace vantrope {

Delivery write_temporary_copy(Platform& platform, HostFile& source, const std::string& destination_directory,
                              std::string* temporary_path) {
  FileInfo source_info;
  if (source.info(&source_info) != FileResult::ok) source_info.mode = 0644;
  std::unique_ptr<HostFile> temporary;
  if (platform.create_temporary(destination_directory, 0600, temporary_path, &temporary) != FileResult::ok) {
    return Delivery::create_failed;
  }
  bool whole = copy_with_progress(source, *temporary, platform.console());
  whole = whole && temporary->set_mode(source_info.mode) == FileResult::ok;
  whole = whole && temporary->sync() == FileResult::ok;
  whole = temporary->close() == FileResult::ok && whole;
  if (!whole) {
    platform.remove_file(*temporary_path);
    return Delivery::write_failed;
  }
  return Delivery::written;
}

FileResult move_by_rename(Platform& platform, HostFile& source, const std::string& source_path,
                          const std::string& final_name, bool replace) {
  FileInfo opened;
  FileInfo named;
  if (source.info(&opened) != FileResult::ok || platform.link_info(source_path, &named) != FileResult::ok ||
      opened.device != named.device || opened.inode != named.inode) {
    return FileResult::other_error;
  }
  FileResult result = platform.rename(source_path, final_name, replace);
  if (result != FileResult::ok) return result;
  ProgressWheel(platform.console(), opened.size).passed(opened.size);
  // The rename is one step of the file system's journal; once the new entry
  // is on disk, so is the old one's removal.
  platform.sync_directory_of(final_name);
  return FileResult::ok;
}

void remove_leftover_temporaries(Platform& platform, const std::string& directory) {
  std::vector<std::string> names;
  if (platform.list_directory(directory, &names) != FileResult::ok) return;
  for (const std::string& name : names) {
    long pid = temporary_name_process(name);
    if (pid > 0 && !platform.host().process_running(pid)) platform.remove_file(inside_directory(directory, name));
  }
}

std::string directory_of(const std::string& system_path) {
  std::size_t separator = system_path.find_last_of("\\/");
  return separator == std::string::npos ? std::string() : system_path.substr(0, separator);
}

}  // namespace vantrope
