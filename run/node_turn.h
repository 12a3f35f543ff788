// A node's turn in a run: its flags judged, its destination prepared and
// its mail delivered, one step after the other, with what the run keeps
// from one turn to the next.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/node.h"
#include "outbound/addressing.h"
#include "outbound/busy_flag.h"
#include "outbound/delivery.h"
#include "outbound/flow_lines.h"
#include "platform/platform.h"
#include "run/node_pipeline.h"

namespace vantrope {

// The outbound's own flag of the node whose files begin with `node_base_path`.
std::string outbound_flag_path(const std::string& node_base_path);


// What the run keeps from one node's turn to the next.
class RunState {
 public:
  // `flag_file` is the file that the nodes' flags are second names of; it
  // must outlive the run's turns.
  RunState(Platform& platform, std::string outbound_directory, RunFlowFiles flow_files, RunFlagFile& flag_file);
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  const std::string& outbound_directory() const { return outbound_directory_; }
  // The flow files of every node of the run, and the tosser directory.
  const RunFlowFiles& flow_files() const { return flow_files_; }
  RunFlagFile& flag_file() { return flag_file_; }
  // Whether a dead run may have left temporaries in the nodes' destinations
  // (its flag file, put on disk before its first copy, was found): where
  // not, the sweep after the nodes does not look at destinations.
  void set_destinations_may_hold_leftovers(bool may) { destinations_may_hold_leftovers_ = may; }
  // Removes the temporaries of runs no longer running from a node's
  // destination at its turn, with the rights of `owner`; remembers it as
  // cleared only where the sweep after the nodes would look at it again.
  void clear_destination(const std::string& directory, Owner owner);

  // The owner of one of the outbound's directories, looked at once a run;
  // NO_ONE for a missing one, which is looked at again at its next use
  // (it may be made later in the run, by anyone).
  DirectoryOwner outbound_owner(const std::string& directory);
  // Removes a killed run's temporary files from the directory, with the
  // rights of `owner`, at the first call for it in the run only; from an
  // outbound directory, with `claims`, its claims on flags too.
  void clear_leftovers_once(const std::string& directory, Owner owner, bool claims = false);
  // True when the directory of a node's files (the directory part of
  // `node_base_path`) is the one readied last, with its owner in *owner:
  // nodes in a row in one directory look it up once.
  [[nodiscard]] bool flag_directory_ready(const std::string& node_base_path, DirectoryOwner* owner) const;
  // Notes that the directory of a node's files was readied: its owner
  // known (outbound_owner) and cleared (clear_leftovers_once). A missing
  // one is not noted: it is looked at again at its next turn.
  void note_flag_directory_ready(std::string directory);
  // The directories cleared so far this run, for the sweep after the nodes.
  std::unordered_set<std::string>* cleared_directories() { return &cleared_directories_; }
  // Keeps the destination that a turn worked in held until the next turn's
  // is: nodes in a row that share a destination list it once.
  void keep_destination(DirectoryView::Hold destination) { last_destination_ = std::move(destination); }
  // The nodes whose deliveries wait to be completed together.
  NodePipeline& pipeline() { return pipeline_; }
  // Where the run only plans (--check), the lines that tell each file's
  // fate; nothing in a run that acts.
  void set_plan(PlanLines* plan) { plan_ = plan; }
  PlanLines* plan() const { return plan_; }
  // Holds a point directory for the rest of the run, watched from its first look.
  void hold_point_directory(const std::string& directory) {
    if (point_directories_.count(directory) == 0) {
      point_directories_.emplace(directory, platform_.hold(directory, Platform::Watch::from_now));
    }
  }

 private:
  Platform& platform_;
  std::string outbound_directory_;
  RunFlowFiles flow_files_;
  RunFlagFile& flag_file_;
  std::unordered_set<std::string> cleared_directories_;
  bool destinations_may_hold_leftovers_ = true;
  std::unordered_map<std::string, DirectoryView::Hold> point_directories_;
  DirectoryView::Hold last_destination_;
  std::unordered_map<std::string, DirectoryOwner> outbound_owners_;
  std::optional<std::string> ready_flag_directory_;
  PlanLines* plan_ = nullptr;
  DirectoryOwner ready_owner_{NO_ONE, NO_ONE};
  // Last: what waits there holds flags and destinations.
  NodePipeline pipeline_;
};

// One node's turn. Its steps, in order: judge the configured flag; plan
// (the owner of the node's outbound directory, and whether anything waits
// there); judge the outbound flag by raising it; prepare the destination
// (where it really lies, whether its path is safe, its owner); deliver.
// A step that finds the node busy, free of mail or not to be worked in
// ends the turn. The outbound flag stays raised, and the destination
// pinned, until the turn is destroyed; or, where its delivery waits to be
// completed beside later nodes' (NodePipeline), until it is complete.
class NodeTurn {
 public:
  // The entry and the base path must outlive the turn.
  NodeTurn(Platform& platform, RunState& run, const NodeEntry& entry, const std::string& node_base_path);
  NodeTurn(const NodeTurn&) = delete;
  NodeTurn& operator=(const NodeTurn&) = delete;

  // Takes the turn: writes the node's line ("is busy..." or "is free...")
  // and the report of what kept its mail, and moves a free node's mail: its
  // hold, direct and normal packets, then its hold, direct and normal flow
  // files. An outbound file is deleted (and a listed file emptied or
  // deleted) only once its mail stands complete on disk in the destination
  // directory. Stopped by a signal, it leaves every source as it was.
  // What the run keeps of the destination goes once a later turn holds
  // another, unless a watch keeps it.
  void take();

 private:
  // The node's destination pinned for its turn, and let go of at its end.
  class PinnedDestination {
   public:
    explicit PinnedDestination(Platform& platform) : platform_(platform) {}
    ~PinnedDestination();
    PinnedDestination(const PinnedDestination&) = delete;
    PinnedDestination& operator=(const PinnedDestination&) = delete;
    // Platform::pin_directory's result.
    FileResult pin(const std::string& system_directory, const std::string& host_directory, const FileInfo& info);

   private:
    Platform& platform_;
    bool pinned_ = false;
  };

  // True when the configured flag stands and is not the outbound flag
  // (whose rules are the outbound flag's), once no node that waits to be
  // completed could be what raised it.
  bool configured_flag_stands();
  bool configured_flag_stands_now();
  // False when none of the node's files waits and no outbound flag stands:
  // the node is free and only looked at.
  bool plan();
  // Raises the outbound flag; true when the node is the run's now.
  bool judge_outbound_flag();
  // True when the destination may be worked in: it is pinned and its owner
  // known. False, after its report, for an unsafe path in a root run.
  bool prepare_destination();
  void deliver();
  // A fresh delivery for the node (one per batch), told which of the node's
  // flow files wait, and their keys.
  void start_delivery(std::unique_ptr<NodeDelivery>* delivery, std::array<bool, FLOW_FLAVOURS.size()>* flow_waiting);
  // Between files and blocks of a copy: keeps the flag fresh; false once
  // the run has been asked to stop.
  bool keep_going();

  Platform& platform_;
  RunState& run_;
  const NodeEntry& entry_;
  const std::string& base_path_;
  DirectoryOwner outbound_owner_{NO_ONE, NO_ONE};
  std::optional<Owner> destination_owner_;
  std::unique_ptr<NodeBusyFlag> flag_;
  PinnedDestination pinned_;
  // The destination held for the turn; let go of while it is still pinned.
  DirectoryView::Hold destination_;
};

}  // namespace vantrope
