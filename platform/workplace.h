// The directory a node's turn works in, opened once where it was judged,
// and the layer under the platform that takes every step in it through
// that descriptor: a directory moved aside and replaced by a link or by
// another directory after it was judged changes nothing that the run does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"
#include "platform/host_layer.h"
#include "platform/system_paths.h"

namespace vantrope {

// An open directory and the host path kept beside it: the path is what the
// platform's paths in it are spelled by and what is shown, never what a
// step resolves.
struct Workplace {
  std::shared_ptr<HostDirectory> directory;
  std::string host_path;
};

// A host over another that takes each step on an entry of a workplace (a
// host path whose directory is the workplace's path and whose name is a
// plain name), and each step on a workplace itself, through the
// workplace's descriptor; every other step goes on to the host beneath as
// it came. A name in a workplace is never followed as a link there: it is
// looked at as itself, and an opening of a link fails (not_regular). The
// workplaces: the one a node's turn works in (entered and left turn by
// turn), and the outbound's directories, each kept for the run once opened.
class WorkplaceSteps : public HostLayer {
 public:
  explicit WorkplaceSteps(Host& inner) : HostLayer(inner) {}

  // Works in `workplace` from now on, in place of the one before; an empty
  // one (no directory) lets go.
  void enter(Workplace workplace) { workplace_ = std::move(workplace); }
  const Workplace& workplace() const { return workplace_; }
  // Works in `workplace` for the rest of the run, beside the one entered.
  void keep(Workplace workplace);
  // True when a workplace is kept under the host path.
  [[nodiscard]] bool keeps(std::string_view host_path) const { return kept_.find(host_path) != kept_.end(); }
  // The host the steps go on to.
  Host& host_beneath() { return inner(); }

  FileResult open_file(const std::string& path, OpenMode mode, std::uint32_t create_mode,
                       std::unique_ptr<HostFile>* file, FileInfo* info = nullptr) override;
  FileResult stat(const std::string& path, FileInfo* info) override;
  FileResult link_info(const std::string& path, FileInfo* info) override;
  FileResult list_directory(const std::string& path, std::vector<std::string>* names) override;
  FileResult remove_file(const std::string& path) override;
  FileResult rename(const std::string& from, const std::string& to, bool replace) override;
  FileResult link(const std::string& existing, const std::string& path) override;
  FileResult sync_directory(const std::string& path) override;

 private:
  // The workplace's directory where `path` is the workplace itself, else nullptr.
  HostDirectory* itself(const std::string& path) const;
  // The workplace's directory where `path` names an entry of it, with
  // *name the entry's name; else nullptr, and *name the path as it came.
  HostDirectory* holding(const std::string& path, std::string* name) const;

  // The directory of a host path's workplace (the one entered first), or nullptr.
  HostDirectory* workplace_at(std::string_view host_path) const;

  Workplace workplace_;
  PathMap<std::shared_ptr<HostDirectory>> kept_;
  // The entry of kept_ found last (entries stay where they are: none is
  // ever removed).
  mutable const PathMap<std::shared_ptr<HostDirectory>>::value_type* last_kept_ = nullptr;
};

}  // namespace vantrope
