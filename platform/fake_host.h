// The host that tests run the program on: an in-memory tree (memory_host.h)
// under a fault layer (fake_faults.h), with a power-cut model (fake_disk.h)
// of what stands on disk. A test fills and inspects the tree, makes
// operations fail and cuts the power, all through this one object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake_faults.h"
#include "platform/memory_host.h"
#include "platform/platform.h"
#include "platform/fake_disk.h"

namespace vantrope {

// The tree's filling and inspecting, its process and console, are the
// MemoryHost's; every file operation of its Host goes through the fault
// layer before it reaches the tree.
class FakeHost : public MemoryHost {
 private:
  // The tree's own operations, as a host beneath the fault layer.
  std::unique_ptr<Host> bare_;
  FakeFaults faults_;
  FakeDisk disk_;

 public:
  using Op = FakeFaults::Op;

  FakeHost();

  // Faults: see FakeFaults.
  void fail(Op op, const std::string& path_part, FileResult result, int skip = 0, int times = -1,
            std::string reason = {}) {
    faults_.fail(op, path_part, result, skip, times, std::move(reason));
  }
  void clear_faults() { faults_.clear_faults(); }
  std::function<void(Op op, const std::string& path)>& before = faults_.before;
  std::optional<std::uint64_t>& space_left = faults_.space_left;

  // The power cut: see FakeDisk. Once the power is off, every operation
  // fails and changes nothing, until crash(); a crash also ends the other
  // processes' openings and locks.
  std::optional<std::size_t>& power_cut_after = disk_.power_cut_after;
  bool powered_off() const { return disk_.powered_off(); }
  void commit(const std::string& path) { disk_.commit(path); }
  void crash() { disk_.crash(); }
  void write_directory(const std::string& path) { disk_.write_directory(path); }
  bool& freed_inodes_taken_by_others = disk_.freed_inodes_taken_by_others;
  bool& file_syncs_put_nothing_on_disk = disk_.file_syncs_put_nothing_on_disk;
  bool& directory_syncs_put_nothing_on_disk = disk_.directory_syncs_put_nothing_on_disk;
  bool& new_file_syncs_write_directory = disk_.new_file_syncs_write_directory;

  // Host
  FileResult open_file(const std::string& path, OpenMode mode, std::uint32_t create_mode,
                       std::unique_ptr<HostFile>* file, FileInfo* info = nullptr) override;
  FileResult stat(const std::string& path, FileInfo* info) override;
  FileResult link_info(const std::string& path, FileInfo* info) override;
  FileResult list_directory(const std::string& path, std::vector<std::string>* names) override;
  FileResult remove_file(const std::string& path) override;
  FileResult rename(const std::string& from, const std::string& to, bool replace) override;
  FileResult link(const std::string& existing, const std::string& path) override;
  FileResult sync_directory(const std::string& path) override;
  FileResult watch_directory(const std::string& path, int* watch) override;
  std::string refusal() override { return faults_.refusal(); }
  FileResult open_for_appending(const std::string& path, std::uint32_t create_mode,
                                std::unique_ptr<HostFile>* file) override;
  void forget_refusal() override { faults_.forget_refusal(); }
  // An opening of a directory is a look at it. Steps in an open directory
  // are the tree's steps on the path where the directory lies now (found
  // by what the directory is), and go through the fault layer as those do.
  FileResult open_directory(const std::string& path, std::unique_ptr<HostDirectory>* directory,
                            FileInfo* info = nullptr) override;
};

// A platform over a fake host, for tests.
struct FakeSystem {
  FakeHost host;
  Platform platform{host};

  // Everything written to the console so far, buffered output included.
  const std::string& console() {
    platform.console().flush();
    return host.console;
  }
};

}  // namespace vantrope
