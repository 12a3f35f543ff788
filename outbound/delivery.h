// Delivering a node's files into its destination directory whole and
// durably: every copy is written under a temporary name in the destination
// directory; once all of the node's files are handed over, each copy is
// synced and given its final name, the directory is synced, and only then
// is a source deleted, a flow file cut down, and, once that is on disk, a
// "#" file emptied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "outbound/flow_lines.h"
#include "outbound/packet_name.h"
#include "outbound/plan_lines.h"
#include "platform/durable_file.h"
#include "platform/platform.h"

namespace vantrope {

Owner owner_of(const FileInfo& info);
// No one's rights: the unprivileged user `nobody`, for a step whose owner
// could not be found.
constexpr Owner NO_ONE{NOBODY, NOBODY};
// The rights that everyone who may write a file or directory shares:
// `alone` where no one but its owner may; `nobody` with its group where its
// group may; `nobody` alone where all users may. A sticky bit changes
// nothing: whoever may write a directory may move a file into it.
Owner writers_of(const FileInfo& info, Owner alone);
// A directory of the outbound's side, as the run found it.
struct DirectoryOwner {
  // Whose rights the files in it are taken with.
  Owner owner;
  // The rights that everyone who may put a file in it shares (writers_of).
  Owner writers;
};
// Whose rights the files in a directory are taken with: in a run as root,
// its owner's; a directory reached through a symbolic link stands for the
// link's owner, unless root made the link. Nothing where the directory
// cannot be looked at (missing). In a run of anyone else's, its own rights.
std::optional<DirectoryOwner> directory_owner(Platform& platform, const std::string& directory);
// Whose rights the lines of a flow file act with: the rights that everyone
// who may have written them shares. Its owner's only while neither it nor
// its directory may be written by a group or by all users, and never more
// than the owner of the directory that holds it (a root file in a user's
// directory acts as that user); a flow file with several names (a hard
// link: who made it cannot be told) lends no rights beyond that directory
// owner's, and none at all in a directory of root's. Where a group may
// write either, `nobody` with that group alone (with no group where two
// groups may); where all users may, `nobody` alone.
Owner flow_line_owner(const FileInfo& flow_file, const DirectoryOwner& directory);

// A source opened for the node and held, with the shared locks that keep a
// writer out, until the delivery is done with it.
struct HeldSource {
  std::string path;       // as the reports show it
  std::string host_path;  // as it was found: later steps look up no letter case
  std::unique_ptr<HostFile> file;
  FileInfo info;
  Owner owner;  // whose rights act on it
};

// Opens and locks a source with the rights of `owner`. `locked` when a
// writer holds it. In a run as root, a source with more than one name that
// belongs to anyone but `linked_owner` (where given) fails as one that
// cannot be opened (other_error): its other name may be someone's private
// file, on a host that lets anyone link to another's file.
FileResult hold_source(Platform& platform, const std::string& path, Owner owner,
                       std::optional<std::uint32_t> linked_owner, HeldSource* source);

// How a file was moved into its destination: renamed, or given a second
// name there while its outbound name stays, to be removed later.
enum class Moved { renamed, linked };

// A file handed over to a delivery, to ask after once it is complete.
enum class Ticket : std::size_t {};

// The reports for a copy that was not written.
// no_descriptors: the run has as many files open as it may.
enum class [[nodiscard]] CopyFailure { none, create_failed, write_failed, stopped, no_descriptors };
const char* failure_text(CopyFailure failure);

class NodeDelivery {
 public:
  // `run_flow_files`, when given, lists every flow file of the run; without
  // it only this delivery's own flow files are looked at before a "#" file
  // is emptied.
  NodeDelivery(Platform& platform, std::string destination_directory,
               const RunFlowFiles* run_flow_files = nullptr);
  // A delivery that was never completed removes its temporary files and
  // touches no source.
  ~NodeDelivery();
  NodeDelivery(const NodeDelivery&) = delete;
  NodeDelivery& operator=(const NodeDelivery&) = delete;

  const std::string& destination_directory() const { return destination_directory_; }
  // Whose rights the destination directory's files are made and named with:
  // its owner's.
  Owner destination_owner();
  // Sets it where the caller has just looked at the directory.
  void set_destination_owner(Owner owner) { destination_owner_ = owner; }
  // Whose rights the node's outbound files are read, moved and deleted with.
  Owner outbound_owner() const { return outbound_owner_.owner; }
  // The node's outbound directory: its owner and who else may write it.
  const DirectoryOwner& outbound_directory_owner() const { return outbound_owner_; }
  void set_outbound_owner(DirectoryOwner owner) { outbound_owner_ = owner; }
  // What a copy asks between its blocks: false abandons it. Without it, a
  // copy goes on until the run is asked to stop.
  void set_keep_going(std::function<bool()> keep_going) { keep_going_ = std::move(keep_going); }
  // Where the run only plans (--check): the lines that tell each file's
  // fate as the steps decide it. Nothing in a run that acts.
  void set_plan(PlanLines* plan) { plan_ = plan; }
  PlanLines* plan() const { return plan_; }

  // True when a packet of this delivery is to be claimed under `candidate`
  // (letter case ignored).
  bool promised(const std::string& candidate) const;
  // True when a file of this key was handed over to be deleted (a packet,
  // a "^" file): as far as later entries go, it is gone.
  bool taken(const FileIdentity& key) const { return taken_.count(key) > 0; }
  // True when the key is one of the node's flow files.
  bool is_flow_file(const FileIdentity& key) const { return flow_file_keys_.count(key) > 0; }
  void note_flow_file(FileIdentity key) { flow_file_keys_.insert(std::move(key)); }

  // Copies the held source (with progress glyphs) into a temporary file in
  // the destination directory that keeps the source's permission bits
  // (never set-id or sticky bits). Nothing is left of a failed copy.
  CopyFailure write_copy(HeldSource& source, std::optional<TemporaryFile>* copy);
  // Why the system refused the call that failed the last failed write_copy
  // ("No space left on device"); empty where no refused call was behind it.
  const std::string& copy_refusal() const { return copy_refusal_; }

  // A packet's copy: it claims `name`'s candidate without replacing
  // anything, and then its source is deleted. Returns its ticket.
  Ticket add_packet_copy(TemporaryFile copy, PacketName name, HeldSource source);
  // A listed file: its copy (none when the same file already waits under
  // `final_name`) is put in place under `final_name` (replacing a file of
  // that name only when `action` is none), then `action` is done to the
  // source; `for_emptying` is the source opened for writing up front, or
  // nothing when it could not be, and then `emptying_refusal` tells why.
  // `key` is what the source is known by (file_key).
  Ticket add_listed(std::optional<TemporaryFile> copy, std::string final_name, HeldSource source,
                    SourceAction action, std::unique_ptr<HostFile> for_emptying, const FileIdentity& key,
                    std::string emptying_refusal = {});
  // A file moved into place already (`source` as it was held, known by
  // `key`). Renamed: only its names and what it was are kept, and the
  // source is closed here. Linked: its outbound name goes once its new name
  // is on disk, and the source stays held until that removal is on disk
  // too, as for a copy.
  Ticket add_moved(std::string final_name, HeldSource source, SourceAction action, const FileIdentity& key,
                   Moved moved = Moved::renamed);
  // A packet or flow file that stays where it is, held until the delivery
  // is done, so that its writer stays out meanwhile.
  void hold(HeldSource source);

  // A flow file's lines, each with its ticket or fate; the flow file is
  // held open (read whole) until it is cut down or deleted.
  struct FlowLine {
    enum class Fate { follows_ticket, keep, drop };
    std::string text;  // byte for byte as read; lines kept in a row may share one
    Fate fate = Fate::keep;
    std::optional<Ticket> ticket;  // with follows_ticket
  };
  // `unfinished`: the last line is the rest of the flow file, not yet
  // worked through, left for the next batch (resume_at()).
  void add_flow_file(HeldSource flow_file, std::vector<FlowLine> lines, std::uint64_t size_read,
                     bool unfinished = false);

  // True when nothing has been handed over yet.
  bool empty() const { return items_.empty(); }
  // True when the delivery should be completed before another entry is
  // handed over: the files it holds open come near what the open-file limit
  // leaves the run, or it holds ITEMS_PER_BATCH files. Never while it holds
  // no file at all.
  bool full();
  // True when a flow file was handed over with lines left for the next batch.
  bool unfinished() const { return unfinished_; }
  // Once complete: where, in the unfinished flow file as it now stands on
  // disk, its lines not yet worked through begin. Nothing when it could not
  // be cut down: the rest waits for the next run.
  std::optional<std::uint64_t> resume_at() const { return resume_at_; }

  // The most files one batch hands over, so that what a node holds in
  // memory is bounded whatever its flow files list.
  static constexpr std::size_t ITEMS_PER_BATCH = 4096;

  // Puts everything handed over in place, then acts on the sources and the
  // flow files. Failures found now are reported at the end of the node's line.
  void complete();
  // complete() in its phases, for deliveries completed side by side: the
  // same phase of each before the next phase of any, so that one sync puts
  // the files of several deliveries on disk. Their order: sync_copies(),
  // name_copies(), sync_destination(), finish(), sync_removals().
  void sync_copies();
  void name_copies();
  void sync_destination();
  void finish();
  // Where the volume may free a removed source's inode before it writes the
  // directory that named it (no journal), puts the removals on disk while
  // the sources are still held; `synced`, where given, the directories
  // that deliveries completed beside this one have synced since their
  // removals, which it adds to.
  void sync_removals(std::set<std::string>* synced = nullptr);
  // True when it has copies to sync and lists nothing beyond the node's own
  // packets (no flow file waits to be cut down): it may wait to be completed
  // beside others.
  bool may_wait_for_syncs() const;
  // The files it holds open, and the bytes of its copies.
  std::size_t open_files() const { return open_files_; }
  std::uint64_t bytes_copied() const;
  // True once the ticket's file stands durable under its final name.
  bool delivered(Ticket ticket) const;

 private:
  // Where a handed-over file stands, in the order it goes through them.
  enum class State {
    handed_over,
    named,                // its copy took its final name in this delivery
    failed,               // reported: its source stays
    delivered,            // durable under its final name
    delivered_line_kept,  // delivered, but its line stays
  };
  struct Item {
    std::optional<TemporaryFile> copy;  // nothing: moved into place, or already there
    std::unique_ptr<PacketName> packet;  // a packet claims a free name (a node has few)
    std::string final_name;             // a listed file replaces its name
    HeldSource source;
    SourceAction action = SourceAction::none;
    std::unique_ptr<HostFile> for_emptying;
    std::string emptying_refusal;  // why it could not be opened for emptying
    State state = State::handed_over;
    bool failed() const { return state == State::failed; }
    bool delivered() const { return state == State::delivered || state == State::delivered_line_kept; }
    // Its line stays, though the file was delivered.
    void keep_line() {
      if (delivered()) state = State::delivered_line_kept;
    }
  };
  struct FlowFile {
    HeldSource file;
    std::vector<FlowLine> lines;
    std::uint64_t size_read = 0;
    bool finished = false;
    bool unfinished = false;  // its last line is the rest, for the next batch
    bool removed = false;     // finished by its removal
  };

  const std::string& final_name(const Item& item) const;
  // `reason`: why the system refused the call behind the failure, if one was.
  void fail(Item& item, const char* text, const std::string& path, std::string reason = {});
  // The steps of finish(), in order.
  void act_on_sources();
  // True where the volume may free the inode of a file removed there before
  // it writes the directory that named it (no journal).
  bool may_free_before_writing(std::uint64_t device, const std::string& host_path);
  // The host directories synced since the sources' removals.
  std::set<std::string> synced_;
  // Keeps the lines of the "#" files that a flow file which cannot be read
  // may list, and reports them.
  void keep_lines_of_unsure_emptyings();
  void finish_flow_files();
  void empty_listed_files();

  // The delivered "#" files that are still to be emptied.
  std::vector<Item*> items_to_empty();
  // keys_listed over the run's flow files, or this delivery's own.
  bool flow_files_list(std::set<FileIdentity>* keys) const;
  void report_not_emptied(const std::vector<Item*>& items);

  Ticket add(Item item);
  // Counts the files that it holds open.
  void count_open(const Item& item);
  void claim(Item& item);
  // True when the file under `final_name` holds the same bytes as the source.
  bool already_there(Item& item);
  // Cuts the flow file down to its kept lines (and any a writer appended
  // meanwhile), or deletes it when none stays. False when it stays as it was.
  bool finish(FlowFile& flow_file);
  bool line_stays(const FlowLine& line) const;

  Platform& platform_;
  std::string destination_directory_;
  const RunFlowFiles* run_flow_files_;
  std::optional<Owner> destination_owner_;
  DirectoryOwner outbound_owner_;
  std::function<bool()> keep_going_ = [this] { return platform_.stop_signal() == 0; };
  PlanLines* plan_ = nullptr;
  // Never moved once handed over: a batch's files are many.
  std::deque<Item> items_;
  std::vector<FlowFile> flow_files_;
  std::vector<HeldSource> held_;
  // Asked once for each entry: hashed.
  std::unordered_set<FileIdentity, FileIdentityHash> taken_;
  std::unordered_set<FileIdentity, FileIdentityHash> flow_file_keys_;
  std::string copy_refusal_;
  bool completed_ = false;
  bool unfinished_ = false;
  std::optional<std::uint64_t> resume_at_;
  // Files held open, and the most that this delivery may hold, once looked at.
  std::size_t open_files_ = 0;
  std::optional<std::size_t> open_file_budget_;
};

// Moves the held source to `final_name`, when the two lie on one file
// system, one user's rights may do both, and its name leads to the opened
// file itself (no link): nothing is copied, and the console shows the
// glyphs of a copy of that size. Where the volume puts a rename on disk
// whole, by a rename; elsewhere the kernel may write the outbound's side of
// a rename before the destination's at any moment, so the file is given
// its final name as a second name (*moved says linked), and its outbound
// name goes only once that is on disk (add_moved). With `replace` false an
// existing final name gives `exists` and nothing happens; where it is true
// and no rename may be made, `unsupported`. Any other result than `ok`
// leaves the source in place, for a copy to be made instead.
FileResult move_by_rename(Platform& platform, HeldSource& source, const std::string& final_name, bool replace,
                          Owner destination_owner, Moved* moved);

// Clears what dead runs left under temporary names in the directories where
// runs make them, whether or not a node has mail or is busy: the outbound,
// the directory of each configured node's outbound files (a zone's or a
// point directory) and each node's destination, each directory once a run.
// An outbound directory is cleared with its owner's rights, a destination,
// in a run as root, only where its path is safe, with its owner's rights.
// Never a living run's temporary; nothing once the run is asked to stop.
class DeadRunTemporaries {
 public:
  // `outbound_names`: the outbound as listed at the run's start (its names
  // that begin like a temporary of ours are enough). Only a dead run's
  // temporary there (the flag file that a run puts on disk before its first
  // copy) tells that destinations may hold some too: a run after which none
  // stands there costs no look at each destination.
  DeadRunTemporaries(Platform& platform, std::string outbound, const std::vector<std::string>& outbound_names);

  // Clears the node's directories, but those in `cleared` (the directories
  // cleared already this run), and adds them there.
  // True when the outbound showed a dead run's temporary at the start: only
  // then may a destination hold one.
  bool dead_run_seen() const { return dead_run_seen_; }
  void clear_node(const std::string& node_base_path, const std::string& destination,
                  const std::string& destination_as_written, std::unordered_set<std::string>* cleared);

 private:
  Platform& platform_;
  std::string outbound_;
  bool dead_run_seen_ = false;
  // The outbound, and the directory of the last node's files, once found
  // in the cleared directories (which only grow).
  bool outbound_cleared_ = false;
  std::optional<std::string> last_node_directory_;
};

}  // namespace vantrope
