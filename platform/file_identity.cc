// What a file is known by, on every volume.
#include "platform/file_identity.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vantrope {
namespace {

bool holds_a_letter(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// The name with the case of each ASCII letter turned.
std::string other_case(std::string_view name) {
  std::string turned(name);
  for (char& c : turned) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return turned;
}

std::string lower_case(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

bool Platform::folds_letter_case(const std::string& real, std::uint64_t device) {
  if (auto known = folding_volumes_.find(device); known != folding_volumes_.end()) return known->second;
  // From the file up towards the top of its volume, the first name with a
  // letter tells.
  for (std::string path = real; path.size() > 1; path = parent_directory(path)) {
    std::string directory = parent_directory(path);
    std::string_view name = std::string_view(path).substr(directory.size() + (directory == "/" ? 0 : 1));
    // The name belongs to the volume only where its directory lies on it
    // too: the top of a volume is named by the one it is mounted on.
    FileInfo spelled;
    FileInfo holder;
    FileResult looked = host_.link_info(path, &spelled);
    // A name gone since (a packet moved on) leaves its directory to tell.
    if (looked == FileResult::not_found) continue;
    if (looked != FileResult::ok || spelled.device != device ||
        host_.link_info(directory, &holder) != FileResult::ok || holder.device != device) {
      break;
    }
    if (!holds_a_letter(name)) continue;
    std::string other = other_case(name);
    FileInfo turned;
    FileResult found = host_.link_info(directory + (directory == "/" ? "" : "/") + other, &turned);
    if (found != FileResult::ok && found != FileResult::not_found) break;
    bool folds = found == FileResult::ok && !turned.same_file(spelled);
    if (folds) {
      // Two files whose names differ only in letter case, where the volume
      // tells letter case apart: the directory holds both names.
      std::vector<std::string> names;
      if (host_.list_directory(directory, &names) != FileResult::ok) break;
      folds = std::find(names.begin(), names.end(), other) == names.end();
    }
    folding_volumes_[device] = folds;
    return folds;
  }
  return false;
}

FileIdentity Platform::file_identity(const std::string& host_path, const FileInfo& info) {
  FileIdentity by_inode = FileIdentity::by_inode(info.device, info.inode);
  // Most volumes tell letter case apart, or keep one inode number for every
  // spelling: once that is known, a file costs no look at its path.
  if (auto known = folding_volumes_.find(info.device); known != folding_volumes_.end() && !known->second) {
    return by_inode;
  }
  std::string real;
  bool found = host_.real_path(host_path, &real) == FileResult::ok;
  // A file moved away since it was looked at is known by where it lay.
  if (!found && host_.real_path(parent_directory(host_path), &real) == FileResult::ok) {
    found = true;
    if (real != "/") real.push_back('/');
    real.append(host_path, host_path.find_last_of('/') + 1, std::string::npos);
  }
  if (found && folds_letter_case(real, info.device)) return FileIdentity::by_real_path(info.device, lower_case(real));
  return by_inode;
}

}  // namespace vantrope
