// Whether a directory, or the configuration, lies on a path that no one
// but those it trusts can change: each step from "/" looked at without
// following it.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace vantrope {

// One step on a path, looked at without following it: what stands there,
// its host path, and the step that is the directory it was looked up in
// (NONE where that one was not looked at: a way that root keeps).
struct PathStep {
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  FileInfo info;
  std::string path;
  std::size_t parent = NONE;
};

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

constexpr std::uint32_t GROUP_OR_ALL_WRITE = 0022;
constexpr std::uint32_t ALL_WRITE = 0002;
constexpr std::uint32_t STICKY = 01000;

// A directory of root's that only root can change. (A sticky one that
// others may write is not: anyone may make a missing name in it.)
bool root_keeps(const FileInfo& info) {
  return info.owner == 0 && info.type == FileType::directory && (info.mode & GROUP_OR_ALL_WRITE) == 0;
}

bool root_sticky(const FileInfo& info) { return info.owner == 0 && (info.mode & STICKY); }

std::string joined(const std::string& directory, std::string_view name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  if (directory != "/") path.append(directory);
  path.append(1, '/').append(name);
  return path;
}

// Whether the step that `judged` tells is one that no one but the users it
// trusts can change. Its writers: a directory that a group or all users may
// write (for the end itself, where `end_writers` says so, only all users)
// is not, unless it is a sticky one of root's and every step looked up in
// it belongs to a user trusted there.
template <typename TrustedBelow>
bool step_is_safe(const PathStep& step, std::size_t index, const std::vector<PathStep>& steps, bool end,
                  std::uint32_t end_writers, TrustedBelow trusted_below) {
  if (step.info.type != FileType::directory) return true;
  std::uint32_t writers = end ? end_writers : GROUP_OR_ALL_WRITE;
  if ((step.info.mode & writers) == 0) return true;
  if (!root_sticky(step.info)) return false;
  // The end itself holds the names that S18.5's rules guard one by one.
  if (end) return true;
  bool below = false;
  for (const PathStep& other : steps) {
    if (other.parent != index) continue;
    below = true;
    if (!trusted_below(other.info)) return false;
  }
  return below;  // a missing name below it: anyone may make it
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

FileResult Platform::walk(const std::string& path, std::vector<PathStep>* steps, std::string* end,
                          std::string* ambiguous) {
  std::vector<std::string> pending;
  std::string at = path[0] != '/' ? "." : "/";
  FileInfo info;
  FileResult result = FileResult::ok;
  // The step that `at` was found as, where it was looked at.
  std::size_t at_step = PathStep::NONE;
  // A directory that only root can change, on a way that only root can
  // change, stays so for the run: it costs no second look. A sticky one of
  // root's that others may write keeps the way only through a step of
  // root's right below it, which is looked at each time.
  bool root_keeps_the_way = view_.root_keeps(at);
  bool below_sticky = false;
  if (!root_keeps_the_way) {
    if ((result = host_.link_info(at, &info)) != FileResult::ok) return result;
    root_keeps_the_way = root_keeps(info);
    if (root_keeps_the_way) view_.note_root_keeps(at);
    steps->push_back({info, at, PathStep::NONE});
    at_step = 0;
  }
  // Every way that root keeps was noted step by step from "/": where the
  // path's parent, as written, is one of them, so is each step before it,
  // and only the last step is looked at.
  std::size_t last = path.find_last_of('/');
  std::string_view name = std::string_view(path).substr(last == std::string::npos ? 0 : last + 1);
  if (root_keeps_the_way && at == "/" && last != std::string::npos && last > 0 && !name.empty() && name != "." &&
      name != ".." && view_.root_keeps(path.substr(0, last))) {
    at = path.substr(0, last);
    at_step = PathStep::NONE;
    pending.emplace_back(name);
  } else {
    push_components_reversed(path, &pending);
  }
  for (int links = 0; !pending.empty();) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    std::string next;
    if (!pending.empty() && root_keeps_the_way && !below_sticky && view_.root_keeps(joined(at, part))) {
      at = joined(at, part);
      at_step = PathStep::NONE;
      continue;
    }
    result = look_at_step(at, part, &next, &info);
    if (result == FileResult::exists) {
      // Two names that differ only in letter case, neither as written:
      // anyone who made the second could have made it to be taken.
      *ambiguous = joined(at, part);
      return FileResult::other_error;
    }
    if (result != FileResult::ok) {
      *end = at;
      return result;
    }
    steps->push_back({info, next, at_step});
    if (info.type == FileType::symbolic_link) {
      std::string target;
      if (++links > 40 || (result = host_.read_link(next, &target)) != FileResult::ok) return FileResult::other_error;
      push_components_reversed(target, &pending);
      if (!target.empty() && target[0] == '/') {
        at.assign(1, '/');
        at_step = PathStep::NONE;
      }
      root_keeps_the_way = root_keeps_the_way && info.owner == 0;
      below_sticky = false;
      continue;
    }
    at = std::move(next);
    at_step = steps->size() - 1;
    if (info.type != FileType::directory) {
      // Only the end may be a file.
      *end = at;
      return pending.empty() ? FileResult::ok : FileResult::not_found;
    }
    below_sticky = root_sticky(info) && (info.mode & GROUP_OR_ALL_WRITE);
    root_keeps_the_way = root_keeps_the_way && (root_keeps(info) || below_sticky);
    if (!pending.empty() && root_keeps_the_way && !below_sticky) view_.note_root_keeps(at);
  }
  *end = at;
  return FileResult::ok;
}

FileResult Platform::safe_directory(const std::string& system_path, SafeDirectory* safe,
                                    std::optional<std::uint32_t> outbound_owner) {
  std::string path;
  FileResult result = written_path(system_path, &path);
  if (result != FileResult::ok) return result;
  // Every step looked at, with its path: the directories and links on the way.
  std::vector<PathStep> steps;
  std::string at;
  FileResult found = walk(path, &steps, &at, &safe->unsafe_step);
  if (!safe->unsafe_step.empty()) return FileResult::other_error;
  // The directory itself is always looked at, even where the path ends in
  // "." or ".." after steps found safe before.
  FileInfo info;
  if (found == FileResult::ok && (steps.empty() || steps.back().path != at)) {
    if ((found = host_.link_info(at, &info)) == FileResult::ok) steps.push_back({info, at, PathStep::NONE});
  }
  if (found == FileResult::ok && steps.back().info.type != FileType::directory) {
    // A file where the directory should be: what stands on its way is judged.
    steps.pop_back();
    found = FileResult::not_found;
  }
  // Where the directory is missing, the steps that stand are judged all the
  // same, each as a step on the way: whoever may make the missing name
  // receives what the run would put there.
  bool whole = found == FileResult::ok;
  if (found != FileResult::ok && found != FileResult::not_found) return found;
  if (whole) {
    safe->info = steps.back().info;
    safe->host_path = at;
  }
  if (steps.empty()) return found;
  // Whose steps are trusted: root's, the owner's of the directory (of the
  // deepest step that stands, where it is missing: who may make it), and
  // the owner's of the outbound, who holds the node's mail already.
  const std::uint32_t owner = steps.back().info.owner;
  auto trusted = [&](std::uint32_t user) { return user == 0 || user == owner || user == outbound_owner; };
  // Right below a sticky directory of root's, a step that anyone could have
  // made before the run is trusted only where it is root's or the outbound
  // owner's.
  auto trusted_below = [&](const FileInfo& below) { return below.owner == 0 || below.owner == outbound_owner; };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const PathStep& step = steps[i];
    if (!trusted(step.info.owner) ||
        !step_is_safe(step, i, steps, whole && i + 1 == steps.size(), ALL_WRITE, trusted_below)) {
      safe->unsafe_step = step.path;
      return FileResult::other_error;
    }
  }
  return found;
}

FileResult Platform::safe_configuration(const std::string& system_path, std::string* unsafe_step, FileInfo* info) {
  std::string path;
  FileResult result = written_path(system_path, &path);
  if (result != FileResult::ok) return result;
  if (path[0] != '/') {
    // Judged from "/": the working directory is on its way too.
    std::string working;
    if ((result = host_.real_path(".", &working)) != FileResult::ok) return result;
    path = joined(working, path);
  }
  std::vector<PathStep> steps;
  std::string at;
  FileResult found = walk(path, &steps, &at, unsafe_step);
  if (!unsafe_step->empty()) return FileResult::other_error;
  if (found != FileResult::ok && found != FileResult::not_found) return found;
  // Only root may change any step, the file itself included: it is no
  // directory, and is judged by its own write bits.
  // A step of another user's is named before a sticky directory that only
  // it makes unsafe.
  auto roots = [](const FileInfo& below) { return below.owner == 0; };
  auto mine = [](const PathStep& step) {
    return step.info.owner == 0 && !(step.info.type == FileType::regular && (step.info.mode & GROUP_OR_ALL_WRITE));
  };
  auto unsafe = std::find_if(steps.begin(), steps.end(), [&](const PathStep& step) { return !mine(step); });
  for (std::size_t i = 0; i < steps.size() && unsafe == steps.end(); ++i) {
    if (!step_is_safe(steps[i], i, steps, false, GROUP_OR_ALL_WRITE, roots)) unsafe = steps.begin() + i;
  }
  if (unsafe != steps.end()) {
    *unsafe_step = unsafe->path;
    return FileResult::other_error;
  }
  if (found == FileResult::ok) *info = steps.back().info;
  return found;
}

}  // namespace vantrope
