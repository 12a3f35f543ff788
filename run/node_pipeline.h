// Nodes whose deliveries are completed together: several nodes' copies are
// written before any of their syncs is waited for, and then each step of
// completing them is taken for all of them before the next (copies synced,
// named, destinations synced, sources acted on), so that one commit of a
// volume's journal puts many nodes' files on disk. Every file keeps its
// order: its copy on disk before its final name, its final name on disk
// before its source is removed. A waiting node holds its flag and its
// destination until it is complete, and what the nodes after it show is
// held back until then: the console shows each node's line whole, in the
// order of the configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "outbound/busy_flag.h"
#include "outbound/delivery.h"
#include "platform/platform.h"

namespace vantrope {

class NodePipeline {
 public:
  explicit NodePipeline(Platform& platform) : platform_(platform) {}
  // Completes what still waits.
  ~NodePipeline() { complete(); }
  NodePipeline(const NodePipeline&) = delete;
  NodePipeline& operator=(const NodePipeline&) = delete;

  bool empty() const { return waiting_.empty(); }
  // True when a waiting node's files begin with `node_base_path`.
  bool holds_node(const std::string& node_base_path) const;
  // True when a waiting node works in the directory pinned now, or in the
  // system directory `destination`.
  bool holds_destination(const std::string& destination) const;

  // Takes the node's delivery, flag and destination over, to be completed
  // beside other nodes' (the pipeline's first node begins a batch, and the
  // batch is completed once it is full); what the console is given from
  // now on is held back until it is complete. Takes nothing, and returns
  // false, when the delivery is to be completed now: it may not wait
  // (NodeDelivery::may_wait_for_syncs), or it is larger than a batch.
  bool take(std::unique_ptr<NodeDelivery>* delivery, std::unique_ptr<NodeBusyFlag>* flag,
            DirectoryView::Hold* destination, const std::string& node_base_path);
  // Completes every waiting delivery, reporting at the end of each node's
  // line; lowers their flags, lets go of their destinations, and shows what
  // was held back. The directory pinned before stays pinned.
  void complete();
  // Keeps the flags of the waiting nodes fresh.
  void refresh_flags();

  // A batch's bounds: its nodes, the files they hold open (and no more than
  // half of what the run may open beside its other files, as found at its
  // first batch), and the bytes of their copies.
  static constexpr std::size_t NODES_PER_BATCH = 64;
  static constexpr std::size_t FILES_PER_BATCH = 256;
  static constexpr std::uint64_t BYTES_PER_BATCH = std::uint64_t{64} << 20;

 private:
  struct Waiting {
    std::unique_ptr<NodeDelivery> delivery;
    std::unique_ptr<NodeBusyFlag> flag;
    DirectoryView::Hold destination;
    Platform::Pin pin;
    Console::Part part = 0;
    std::string base_path;
  };

  Platform& platform_;
  std::vector<Waiting> waiting_;
  // What is shown after the waiting nodes' lines.
  std::optional<Console::Part> after_;
  std::size_t open_files_ = 0;
  std::uint64_t bytes_ = 0;
  std::optional<std::size_t> file_budget_;
};

}  // namespace vantrope
