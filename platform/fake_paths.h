// Paths in the test hosts' trees: absolute, each name once, '.' and '..'
// taken away lexically against the working directory, /work.
#pragma once

#include <string>
#include <vector>

namespace vantrope {

// The directory that holds `normalized`; the root for the root.
std::string fake_parent(const std::string& normalized);
// `name` in `directory`.
std::string fake_join(const std::string& directory, const std::string& name);
// The names of `path` from the root on, empty ones left out.
std::vector<std::string> fake_components(const std::string& path);
// The absolute path that `path` spells, without following any link.
std::string fake_normalize(const std::string& path);

// The entries of a tree, a map from normalized paths, that lie directly in
// `directory`.
template <typename Tree>
auto fake_entries_in(Tree& tree, const std::string& directory) {
  std::string prefix = directory == "/" ? "/" : directory + "/";
  auto begin = tree.lower_bound(prefix);
  auto end = begin;
  std::vector<decltype(begin)> entries;
  for (; end != tree.end() && end->first.rfind(prefix, 0) == 0; ++end) {
    if (end->first.find('/', prefix.size()) == std::string::npos) entries.push_back(end);
  }
  return entries;
}

}  // namespace vantrope
