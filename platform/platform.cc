#include "platform/platform.h"

#include <cstdio>

#include "platform/system_paths.h"

namespace vantrope {

Platform::Platform(Host& host) : host_(host), console_(host) {}

std::uint32_t Platform::run_clock() { return static_cast<std::uint32_t>(host_.clock_hundredths()); }

FileResult Platform::written_path(const std::string& system_path, std::string* host_path) {
  FileResult result = translate_system_path(
      system_path, [this](char drive) { return host_.environment(std::string("VANTROPE_DRIVE_") + drive); },
      host_path);
  if (result != FileResult::ok) return result;
  return host_path->empty() ? FileResult::not_found : FileResult::ok;
}

FileResult Platform::host_path(const std::string& system_path, std::string* host_path) {
  FileResult result = written_path(system_path, host_path);
  if (result == FileResult::ok) *host_path = resolve_ignoring_case(host_, *host_path, listings_);
  return result;
}

template <typename Operation>
FileResult Platform::on_existing(const std::string& system_path, Operation operation) {
  std::string written;
  FileResult result = written_path(system_path, &written);
  if (result != FileResult::ok) return result;
  result = operation(written);
  if (result != FileResult::not_found) return result;
  // The file is not there as written: look for it ignoring letter case.
  std::string found = find_ignoring_case(host_, written, listings_);
  return found == written ? result : operation(found);
}

FileResult Platform::open_for_reading(const std::string& system_path, std::unique_ptr<HostFile>* file) {
  file->reset();
  return on_existing(system_path,
                     [&](const std::string& path) { return host_.open_file(path, OpenMode::read, 0, file); });
}

bool Platform::opens_for_reading(const std::string& system_path) {
  std::unique_ptr<HostFile> probe;
  if (open_for_reading(system_path, &probe) != FileResult::ok) return false;
  probe->close();
  return true;
}

FileResult Platform::create_new(const std::string& system_path, std::uint32_t mode,
                                std::unique_ptr<HostFile>* file) {
  file->reset();
  std::string path;
  FileResult result = host_path(system_path, &path);
  if (result != FileResult::ok) return result;
  result = host_.open_file(path, OpenMode::create_new, mode, file);
  if (result == FileResult::ok) listings_.added(path);
  return result;
}

FileResult Platform::create_temporary(const std::string& directory, std::uint32_t mode, std::string* system_path,
                                      std::unique_ptr<HostFile>* file) {
  FileResult result = FileResult::exists;
  for (int attempt = 0; attempt < 16 && result == FileResult::exists; ++attempt) {
    *system_path = inside_directory(directory, temporary_name(host_.process_id(), host_.random_number()));
    result = create_new(*system_path, mode, file);
  }
  return result;
}

FileResult Platform::empty_file(const std::string& system_path) {
  return on_existing(system_path, [&](const std::string& path) {
    std::unique_ptr<HostFile> file;
    FileResult result = host_.open_file(path, OpenMode::truncate, 0, &file);
    return result == FileResult::ok ? file->close() : result;
  });
}

FileResult Platform::remove_file(const std::string& system_path) {
  return on_existing(system_path, [&](const std::string& path) {
    FileResult result = host_.remove_file(path);
    if (result == FileResult::ok) listings_.removed(path);
    return result;
  });
}

FileResult Platform::rename(const std::string& from, const std::string& to, bool replace) {
  std::string to_path;
  FileResult result = host_path(to, &to_path);
  if (result != FileResult::ok) return result;
  return on_existing(from, [&](const std::string& from_path) {
    FileResult renamed = host_.rename(from_path, to_path, replace);
    if (renamed == FileResult::ok) {
      listings_.removed(from_path);
      listings_.added(to_path);
    }
    return renamed;
  });
}

FileResult Platform::sync_directory_of(const std::string& system_path) {
  std::string path;
  FileResult result = host_path(system_path, &path);
  if (result != FileResult::ok) return result;
  std::size_t separator = path.find_last_of('/');
  std::string directory = separator == std::string::npos ? "." : path.substr(0, separator + 1);
  return host_.sync_directory(directory);
}

FileResult Platform::sync_directory(const std::string& directory) {
  return on_existing(directory, [&](const std::string& path) { return host_.sync_directory(path); });
}

FileResult Platform::sync_file_system(const std::string& directory) {
  return on_existing(directory, [&](const std::string& path) { return host_.sync_file_system(path); });
}

FileResult Platform::info(const std::string& system_path, FileInfo* info) {
  return on_existing(system_path, [&](const std::string& path) { return host_.stat(path, info); });
}

FileResult Platform::link_info(const std::string& system_path, FileInfo* info) {
  return on_existing(system_path, [&](const std::string& path) { return host_.link_info(path, info); });
}

FileResult Platform::list_directory(const std::string& system_path, std::vector<std::string>* names) {
  return on_existing(system_path, [&](const std::string& path) { return listings_.names(host_, path, names); });
}

std::string inside_directory(const std::string& directory, const std::string& name) {
  return directory.empty() ? name : directory + "\\" + name;
}

std::string directory_of(const std::string& system_path) {
  std::size_t separator = system_path.find_last_of("\\/");
  return separator == std::string::npos ? std::string() : system_path.substr(0, separator);
}

std::string temporary_name(long pid, std::uint64_t random) {
  char name[64];
  std::snprintf(name, sizeof name, ".vantrope-%ld-%016llx.tmp", pid, static_cast<unsigned long long>(random));
  return name;
}

long temporary_name_process(const std::string& name) {
  long pid = -1;
  unsigned long long random = 0;
  if (std::sscanf(name.c_str(), ".vantrope-%ld-%16llx.tmp", &pid, &random) != 2 || pid <= 0) return -1;
  // Only a name written exactly as we write it is ours.
  return temporary_name(pid, random) == name ? pid : -1;
}

}  // namespace vantrope
