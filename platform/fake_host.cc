/*
 * Joins the in-memory tree, the fault layer and the disk model into one host. A file operation
 * called on FakeHost goes to faults_, which may stop it; otherwise it goes on to BareTree, which
 * calls the MemoryHost version on the same object. The round trip ends there because BareTree
 * names the base class in its calls. Opening a directory is the exception: it asks the fault layer
 * for a verdict and then calls the tree itself.
 */
#include "platform/fake_host.h"

#include "platform/fake_paths.h"
#include "platform/host_layer.h"

namespace vantrope {
namespace {

// A tree's own file operations, never those of a host made over it: the
// ones that FakeHost sends through its fault layer.
class BareTree : public HostLayer {
 public:
  explicit BareTree(MemoryHost& tree) : HostLayer(tree), tree_(tree) {}

  FileResult open_file(const std::string& path, OpenMode mode, std::uint32_t create_mode,
                       std::unique_ptr<HostFile>* file, FileInfo* info) override {
    // The qualified name switches off virtual dispatch. A plain tree_.open_file() would land in
    // FakeHost::open_file, go back through the fault layer to here and never end. A file operation
    // newly sent through faults_ needs the same kind of override in this class.
    return tree_.MemoryHost::open_file(path, mode, create_mode, file, info);
  }
  FileResult stat(const std::string& path, FileInfo* info) override { return tree_.MemoryHost::stat(path, info); }
  FileResult link_info(const std::string& path, FileInfo* info) override {
    return tree_.MemoryHost::link_info(path, info);
  }
  FileResult list_directory(const std::string& path, std::vector<std::string>* names) override {
    return tree_.MemoryHost::list_directory(path, names);
  }
  FileResult remove_file(const std::string& path) override { return tree_.MemoryHost::remove_file(path); }
  FileResult rename(const std::string& from, const std::string& to, bool replace) override {
    return tree_.MemoryHost::rename(from, to, replace);
  }
  FileResult link(const std::string& existing, const std::string& path) override {
    return tree_.MemoryHost::link(existing, path);
  }
  FileResult sync_directory(const std::string& path) override { return tree_.MemoryHost::sync_directory(path); }
  FileResult open_for_appending(const std::string& path, std::uint32_t create_mode,
                                std::unique_ptr<HostFile>* file) override {
    return tree_.MemoryHost::open_for_appending(path, create_mode, file);
  }
  FileResult watch_directory(const std::string& path, int* watch) override {
    return tree_.MemoryHost::watch_directory(path, watch);
  }

 private:
  // Kept as a MemoryHost, since the qualified calls need that type and not just a Host.
  MemoryHost& tree_;
};

}  // namespace

// The members are built in the order of their declaration, and faults_ needs *bare_ to exist, so
// bare_ must stay declared before it.
FakeHost::FakeHost() : bare_(std::make_unique<BareTree>(*this)), faults_(*bare_), disk_(*this) {
  // The power is asked anew at each check, so a cut takes effect without telling the fault layer.
  // The lambda holds `this`, so the host must stay at the address where it was built.
  faults_.powered_off = [this] { return disk_.powered_off(); };
}

FileResult FakeHost::open_file(const std::string& path, OpenMode mode, std::uint32_t create_mode,
                               std::unique_ptr<HostFile>* file, FileInfo* info) {
  return faults_.open_file(path, mode, create_mode, file, info);
}

FileResult FakeHost::stat(const std::string& path, FileInfo* info) { return faults_.stat(path, info); }

FileResult FakeHost::link_info(const std::string& path, FileInfo* info) { return faults_.link_info(path, info); }

FileResult FakeHost::list_directory(const std::string& path, std::vector<std::string>* names) {
  return faults_.list_directory(path, names);
}

FileResult FakeHost::remove_file(const std::string& path) { return faults_.remove_file(path); }

FileResult FakeHost::rename(const std::string& from, const std::string& to, bool replace) {
  return faults_.rename(from, to, replace);
}

FileResult FakeHost::link(const std::string& existing, const std::string& path) {
  return faults_.link(existing, path);
}

FileResult FakeHost::sync_directory(const std::string& path) { return faults_.sync_directory(path); }
FileResult FakeHost::open_for_appending(const std::string& path, std::uint32_t create_mode,
                                        std::unique_ptr<HostFile>* file) {
  return faults_.open_for_appending(path, create_mode, file);
}

FileResult FakeHost::watch_directory(const std::string& path, int* watch) {
  return faults_.watch_directory(path, watch);
}

FileResult FakeHost::open_directory(const std::string& path, std::unique_ptr<HostDirectory>* directory,
                                    FileInfo* info) {
  directory->reset();
  // Counts as a look, so it uses up the same skip and times as stat and link_info. The check also
  // covers the power being off, and `*directory` is already null if it fails.
  if (FileResult fault = faults_.check(Op::look, fake_normalize(path)); fault != FileResult::ok) return fault;
  return MemoryHost::open_directory(path, directory, info);
}

}  // namespace vantrope
