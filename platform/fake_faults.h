// A layer over a host that makes its operations fail as a test asks: a
// full disk, read and write errors, refusals, and a power that is off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_layer.h"

namespace vantrope {

class FakeFaults : public HostLayer {
 public:
  // Operations that a test can make fail, or watch through `before`.
  enum class Op {
    open_read,
    create,
    read,
    write,
    sync,
    close,
    rename,
    remove,
    sync_directory,
    list,
    look,
    set_mode,
    set_owner,
    truncate,
    lock,
    link,
  };

  // Every operation goes on to `inner` unless a fault stops it.
  explicit FakeFaults(Host& inner) : HostLayer(inner) {}

  // Makes calls of `op` on paths that contain `path_part` fail with
  // `result`, after `skip` such calls have succeeded: `times` calls, or all
  // of them when `times` is negative. Paths are matched as the fake trees
  // spell them (fake_paths.h); an open file's, where the file lies.
  // The refusal it leaves (Host::refusal) is `reason`, or without one the
  // C library's usual text for such a result.
  void fail(Op op, const std::string& path_part, FileResult result, int skip = 0, int times = -1,
            std::string reason = {});
  void clear_faults() { faults_.clear(); }
  // Runs before every operation of the kind, with the path it names.
  std::function<void(Op op, const std::string& path)> before;
  // Bytes that the disk still takes; nothing set: no limit.
  std::optional<std::uint64_t> space_left;
  // While this says so the power is off: every file operation fails with
  // other_error and goes no further.
  std::function<bool()> powered_off;

  // Used by the layer's open files: the fault, if any, for `op` on `path`
  // (normalized), and the bytes of `wanted` that the disk still takes.
  FileResult check(Op op, const std::string& path);
  FileResult take_space(std::size_t wanted, std::size_t* granted);
  bool off() const { return powered_off && powered_off(); }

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
  // Faults for Op::create stop it (the file may be made).
  FileResult open_for_appending(const std::string& path, std::uint32_t create_mode,
                                std::unique_ptr<HostFile>* file) override;
  // What failed last since forget_refusal(): a fault's reason, or the usual
  // text for a failure of the tree beneath.
  std::string refusal() override { return refusal_; }
  void forget_refusal() override { refusal_.clear(); }
  // Notes a failure of the tree beneath as a refusal; gives it back.
  FileResult noted(FileResult result);

 private:
  struct Fault {
    Op op;
    std::string path_part;
    FileResult result;
    int skip;
    int times;
    std::string reason;
  };
  std::string refusal_;

  std::vector<Fault> faults_;
};

}  // namespace vantrope
