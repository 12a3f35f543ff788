// What a file is known by, whatever name it was reached by.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vantrope {

// Two names of one file give one identity: its device and inode; on a
// volume that folds letter case itself and hands each spelling an inode
// number of its own, its device and where it really lies, in lower case; and
// for a file that could not be looked at, its host path as found.
class FileIdentity {
 public:
  enum class Kind { inode, real_path, unseen_path };

  static FileIdentity by_inode(std::uint64_t device, std::uint64_t inode) { return {Kind::inode, device, inode, {}}; }
  // `lower_case_real_path`: where the file really lies, in lower case.
  static FileIdentity by_real_path(std::uint64_t device, std::string lower_case_real_path) {
    return {Kind::real_path, device, 0, std::move(lower_case_real_path)};
  }
  static FileIdentity unseen(std::string host_path) { return {Kind::unseen_path, 0, 0, std::move(host_path)}; }

  Kind kind() const { return kind_; }
  std::uint64_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }
  // The lower-case real path, or the host path of an unseen file.
  const std::string& path() const { return path_; }

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  friend std::strong_ordering operator<=>(const FileIdentity&, const FileIdentity&) = default;

 private:
  FileIdentity(Kind kind, std::uint64_t device, std::uint64_t inode, std::string path)
      : kind_(kind), device_(device), inode_(inode), path_(std::move(path)) {}

  Kind kind_;
  std::uint64_t device_;
  std::uint64_t inode_;
  std::string path_;
};

// Hashes an identity for the sets that a delivery asks once for each entry:
// two identities that compare equal hash alike.
struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& identity) const {
    std::size_t hash = std::hash<std::uint64_t>{}(identity.inode());
    hash ^= std::hash<std::uint64_t>{}(identity.device()) + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
    if (identity.kind() != FileIdentity::Kind::inode) hash ^= std::hash<std::string>{}(identity.path()) + (hash << 6);
    return hash;
  }
};

}  // namespace vantrope
