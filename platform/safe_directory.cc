// Whether a directory lies on a path that only root and its owner can
// change: each step from "/" looked at without following it.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace vantrope {

namespace {

// Adds the components of a path to the end of `pending`, last first, so
// that the first component is taken from the back first.
void push_components_reversed(const std::string& path, std::vector<std::string>* pending) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  pending->insert(pending->end(), parts.rbegin(), parts.rend());
}

// A directory that someone besides its owner and root may change: one that
// its group or all users may write (for the destination itself, only all
// users: its group's names are guarded one by one), unless it is a sticky
// one of root's.
bool others_may_change(const FileInfo& info, bool destination) {
  std::uint32_t writers = destination ? 0002 : 0022;
  return (info.mode & writers) && !(info.owner == 0 && (info.mode & 01000));
}

// A directory of root's that only root can change, or a sticky one of root's.
bool root_keeps(const FileInfo& info) {
  return info.owner == 0 && info.type == FileType::directory && !others_may_change(info, false);
}

std::string joined(const std::string& directory, std::string_view name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  if (directory != "/") path.append(directory);
  path.append(1, '/').append(name);
  return path;
}

}  // namespace

FileResult Platform::look_at_step(const std::string& directory, std::string_view name, std::string* path,
                                  FileInfo* info) {
  *path = joined(directory, name);
  FileResult result = host_.link_info(*path, info);
  if (result != FileResult::not_found || name == "..") return result;
  // Not there as written: the one name that differs from it only in letter
  // case, as the directory is now.
  std::size_t count = 0;
  std::string spelling;
  if ((result = view_.spellings(directory, name, Freshness::now, &count, &spelling)) != FileResult::ok) return result;
  if (count == 0) return FileResult::not_found;
  if (count > 1) return FileResult::exists;
  *path = joined(directory, spelling);
  return host_.link_info(*path, info);
}

FileResult Platform::safe_directory(const std::string& system_path, SafeDirectory* safe) {
  std::string path;
  FileResult result = written_path(system_path, &path);
  if (result != FileResult::ok) return result;
  std::vector<std::string> pending;
  std::string at = path[0] != '/' ? "." : "/";
  // Every step looked at, with its path: the directories and links on the way.
  std::vector<std::pair<FileInfo, std::string>> steps;
  FileInfo info;
  // A directory that only root can change, on a way that only root can
  // change, stays so for the run: it costs no second look.
  bool root_keeps_the_way = view_.root_keeps(at);
  if (!root_keeps_the_way) {
    if ((result = host_.link_info(at, &info)) != FileResult::ok) return result;
    root_keeps_the_way = root_keeps(info);
    if (root_keeps_the_way) view_.note_root_keeps(at);
    steps.emplace_back(info, at);
  }
  // Every way that root keeps was noted step by step from "/": where the
  // directory's parent, as written, is one of them, so is each step before
  // it, and only the last step is looked at.
  std::size_t last = path.find_last_of('/');
  std::string_view name = std::string_view(path).substr(last == std::string::npos ? 0 : last + 1);
  if (root_keeps_the_way && at == "/" && last != std::string::npos && last > 0 && !name.empty() && name != "." &&
      name != ".." && view_.root_keeps(path.substr(0, last))) {
    at = path.substr(0, last);
    pending.emplace_back(name);
  } else {
    push_components_reversed(path, &pending);
  }
  for (int links = 0; !pending.empty();) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    std::string next;
    if (!pending.empty() && root_keeps_the_way && view_.root_keeps(joined(at, part))) {
      at = joined(at, part);
      continue;
    }
    result = look_at_step(at, part, &next, &info);
    if (result == FileResult::exists) {
      // Two names that differ only in letter case, neither as written:
      // anyone who made the second could have made it to be taken.
      safe->unsafe_step = joined(at, part);
      return FileResult::other_error;
    }
    if (result != FileResult::ok) return result;
    steps.emplace_back(info, next);
    if (info.type == FileType::symbolic_link) {
      std::string target;
      if (++links > 40 || (result = host_.read_link(next, &target)) != FileResult::ok) return FileResult::other_error;
      push_components_reversed(target, &pending);
      if (!target.empty() && target[0] == '/') at.assign(1, '/');
      root_keeps_the_way = root_keeps_the_way && info.owner == 0;
      continue;
    }
    if (info.type != FileType::directory) return FileResult::not_found;
    at = std::move(next);
    root_keeps_the_way = root_keeps_the_way && root_keeps(info);
    if (!pending.empty() && root_keeps_the_way) view_.note_root_keeps(at);
  }
  // The directory itself is always looked at, even where the path ends in
  // "." or ".." after steps found safe before.
  if (steps.empty() || steps.back().second != at) {
    if ((result = host_.link_info(at, &info)) != FileResult::ok) return result;
    if (info.type != FileType::directory) return FileResult::not_found;
    steps.emplace_back(info, at);
  }
  safe->info = steps.back().first;
  safe->host_path = at;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& [step, step_path] = steps[i];
    bool destination = i + 1 == steps.size();
    if ((step.owner != 0 && step.owner != safe->info.owner) ||
        (step.type == FileType::directory && others_may_change(step, destination))) {
      safe->unsafe_step = step_path;
      return FileResult::other_error;
    }
  }
  return FileResult::ok;
}

}  // namespace vantrope
