#include "platform/fake_host.h"

namespace vantrope {
namespace {

// A tree's own file operations, never those of a host made over it.
class BareTree : public Host {
 public:
  explicit BareTree(MemoryHost& tree) : tree_(tree) {}

  FileResult open_file(const std::string& path, OpenMode mode, std::uint32_t create_mode,
                       std::unique_ptr<HostFile>* file, FileInfo* info) override {
    return tree_.MemoryHost::open_file(path, mode, create_mode, file, info);
  }
  FileResult stat(const std::string& path, FileInfo* info) override { return tree_.MemoryHost::stat(path, info); }
  FileResult link_info(const std::string& path, FileInfo* info) override {
    return tree_.MemoryHost::link_info(path, info);
  }
  FileResult real_path(const std::string& path, std::string* real) override {
    return tree_.MemoryHost::real_path(path, real);
  }
  FileResult read_link(const std::string& path, std::string* target) override {
    return tree_.MemoryHost::read_link(path, target);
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
  FileResult watch_directory(const std::string& path, int* watch) override {
    return tree_.MemoryHost::watch_directory(path, watch);
  }
  FileResult directory_changes(std::vector<DirectoryChange>* changes) override {
    return tree_.MemoryHost::directory_changes(changes);
  }
  std::optional<std::string> environment(const std::string& name) override { return tree_.environment(name); }
  long process_id() override { return tree_.process_id(); }
  bool process_running(long other) override { return tree_.process_running(other); }
  std::uint64_t random_number() override { return tree_.random_number(); }
  std::uint32_t effective_user() override { return tree_.effective_user(); }
  std::optional<Identity> identity_of(std::uint32_t user) override { return tree_.identity_of(user); }
  FileResult act_as(const Identity& identity) override { return tree_.act_as(identity); }
  int stop_signal() override { return tree_.stop_signal(); }
  void console_write(std::string_view bytes) override { tree_.console_write(bytes); }
  bool console_is_terminal() override { return tree_.console_is_terminal(); }
  bool console_is_utf8() override { return tree_.console_is_utf8(); }
  bool console_is_journal() override { return tree_.console_is_journal(); }
  std::uint64_t clock_hundredths() override { return tree_.clock_hundredths(); }

 private:
  MemoryHost& tree_;
};

}  // namespace

FakeHost::FakeHost() : bare_(std::make_unique<BareTree>(*this)), faults_(*bare_), power_(*this) {
  faults_.powered_off = [this] { return power_.powered_off(); };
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

FileResult FakeHost::watch_directory(const std::string& path, int* watch) {
  return faults_.watch_directory(path, watch);
}

}  // namespace vantrope
