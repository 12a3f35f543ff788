// Every interleaving, up to a number of preemptions, of three runs and a
// mailer over one node's flag: each look, create, link, rename and removal
// of a run is a step that a scheduler may interleave with the others' steps.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <semaphore>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "outbound/busy_flag.h"
#include "platform/fake_host.h"

namespace vantrope {
namespace {

const char OUTBOUND[] = "/out";
const char NODE[] = "/out/00fa001b";
const char FLAG[] = "/out/00fa001b.bsy";
constexpr long KILLED_RUN = 77;
constexpr long MAILER = 900;

constexpr int RUNS = 3;
constexpr int ACTORS = RUNS + 1;  // the mailer is the last
constexpr int KILL = ACTORS;      // a choice: kill the killable run

std::string name(int actor) { return actor < RUNS ? "run " + std::to_string(actor + 1) : "mailer"; }

// Runs actors in threads of their own, one at a time: an actor runs until
// its next step, and the scheduler then picks who takes the next one. Only
// one thread runs at any time, and the semaphores order what each sees.
class Scheduler {
 public:
  // Called by an actor before each step; returns once it is its turn again.
  // A killed actor takes its steps without waiting.
  // A holder that waits at its hold yields of its own accord: switching away
  // from it is no preemption.
  void step(int actor, const std::string& what, bool yields = false) {
    if (killed_.count(actor)) return;
    yielding_[actor] = yields;
    back_.release();
    turn_[actor].acquire();
    if (!killed_.count(actor)) trace_.push_back(name(actor) + " " + what);
  }
  void finish(int actor) {
    done_.insert(actor);
    back_.release();
  }
  void wait_for_turn(int actor) { turn_[actor].acquire(); }
  // Lets `actor` take its step and waits until it stops at its next one.
  void resume(int actor) {
    turn_[actor].release();
    back_.acquire();
  }
  bool done(int actor) const { return done_.count(actor) > 0; }
  bool yielding(int actor) const { return actor >= 0 && actor < ACTORS && yielding_[actor]; }
  void kill(int actor) {
    killed_.insert(actor);
    trace_.push_back(name(actor) + " killed");
  }
  bool killed(int actor) const { return killed_.count(actor) > 0; }
  const std::vector<std::string>& trace() const { return trace_; }

 private:
  std::binary_semaphore turn_[ACTORS] = {std::binary_semaphore(0), std::binary_semaphore(0), std::binary_semaphore(0),
                                         std::binary_semaphore(0)};
  std::binary_semaphore back_{0};
  bool yielding_[ACTORS] = {};
  std::set<int> done_;
  std::set<int> killed_;
  std::vector<std::string> trace_;
};

// An open file of an actor: a killed actor's files change nothing more.
class StepFile : public HostFile {
 public:
  StepFile(std::unique_ptr<HostFile> file, const bool& dead) : file_(std::move(file)), dead_(dead) {}
  FileResult read(char* buffer, std::size_t capacity, std::size_t* got) override {
    return file_->read(buffer, capacity, got);
  }
  FileResult write(const char* data, std::size_t size) override {
    return dead_ ? FileResult::other_error : file_->write(data, size);
  }
  FileResult copy_from(HostFile& source, std::size_t count, std::size_t* copied) override {
    *copied = 0;
    return dead_ ? FileResult::other_error : file_->copy_from(source, count, copied);
  }
  FileResult info(FileInfo* info) override { return file_->info(info); }
  FileResult set_mode(std::uint32_t mode) override { return dead_ ? FileResult::other_error : file_->set_mode(mode); }
  FileResult set_owner(std::uint32_t owner, std::uint32_t group) override {
    return dead_ ? FileResult::other_error : file_->set_owner(owner, group);
  }
  FileResult truncate() override { return dead_ ? FileResult::other_error : file_->truncate(); }
  FileResult touch() override { return dead_ ? FileResult::other_error : file_->touch(); }
  FileResult sync() override { return file_->sync(); }
  FileResult lock_shared() override { return file_->lock_shared(); }
  FileResult lock_exclusive() override { return file_->lock_exclusive(); }
  FileResult close() override { return file_->close(); }

 private:
  std::unique_ptr<HostFile> file_;
  const bool& dead_;
};

// One actor's process over the shared file tree: its own process id, and a
// step before each call that another process could see or be seen by. Its
// own temporary files are its alone until they get another name.
class StepHost : public Host {
 public:
  StepHost(FakeHost& tree, Scheduler& scheduler, int actor, long pid, const std::set<long>& running)
      : tree_(tree), scheduler_(scheduler), actor_(actor), pid_(pid), running_(running) {}
  bool dead = false;

  FileResult open_file(const std::string& path, OpenMode mode, std::uint32_t create_mode,
                       std::unique_ptr<HostFile>* file, FileInfo* info = nullptr) override {
    if (!step(mode == OpenMode::create_new ? "create" : "open", path)) return FileResult::other_error;
    std::unique_ptr<HostFile> opened;
    FileResult result = tree_.open_file(path, mode, create_mode, &opened, info);
    if (opened) *file = std::make_unique<StepFile>(std::move(opened), dead);
    return result;
  }
  FileResult stat(const std::string& path, FileInfo* info) override {
    return look(path) ? tree_.stat(path, info) : FileResult::other_error;
  }
  FileResult link_info(const std::string& path, FileInfo* info) override {
    return look(path) ? tree_.link_info(path, info) : FileResult::other_error;
  }
  FileResult real_path(const std::string& path, std::string* real) override { return tree_.real_path(path, real); }
  FileResult read_link(const std::string& path, std::string* target) override {
    return tree_.read_link(path, target);
  }
  // Only looks at a name in another letter case depend on a listing, and
  // the scenes hold none: a listing is no step of its own.
  FileResult list_directory(const std::string& path, std::vector<std::string>* names) override {
    return dead ? FileResult::other_error : tree_.list_directory(path, names);
  }
  FileResult remove_file(const std::string& path) override {
    return step("remove", path) ? tree_.remove_file(path) : FileResult::other_error;
  }
  FileResult rename(const std::string& from, const std::string& to, bool replace) override {
    if (!step(replace ? "rename over" : "rename", from + " " + to)) return FileResult::other_error;
    return tree_.rename(from, to, replace);
  }
  FileResult link(const std::string& existing, const std::string& path) override {
    return step("link", existing + " " + path) ? tree_.link(existing, path) : FileResult::other_error;
  }
  FileResult sync_directory(const std::string& path) override {
    return dead ? FileResult::other_error : tree_.sync_directory(path);
  }
  // A step in an open directory is a step on the path where it lies now.
  FileResult open_directory(const std::string& path, std::unique_ptr<HostDirectory>* directory,
                            FileInfo* info = nullptr) override {
    return look(path) ? tree_.open_directory(path, directory, info) : FileResult::other_error;
  }
  FileResult open_file_at(HostDirectory& directory, const std::string& name, OpenMode mode, std::uint32_t create_mode,
                          std::unique_ptr<HostFile>* file, FileInfo* info = nullptr) override {
    return path_steps_.open_file_at(directory, name, mode, create_mode, file, info);
  }
  FileResult link_info_at(HostDirectory& directory, const std::string& name, FileInfo* info) override {
    return path_steps_.link_info_at(directory, name, info);
  }
  FileResult list_directory_at(HostDirectory& directory, std::vector<std::string>* names) override {
    return path_steps_.list_directory_at(directory, names);
  }
  FileResult remove_file_at(HostDirectory& directory, const std::string& name) override {
    return path_steps_.remove_file_at(directory, name);
  }
  FileResult rename_at(HostDirectory* from_directory, const std::string& from, HostDirectory* to_directory,
                       const std::string& to, bool replace) override {
    return path_steps_.rename_at(from_directory, from, to_directory, to, replace);
  }
  FileResult link_at(HostDirectory* from_directory, const std::string& existing, HostDirectory* to_directory,
                     const std::string& path) override {
    return path_steps_.link_at(from_directory, existing, to_directory, path);
  }
  FileResult sync_directory_at(HostDirectory& directory) override { return path_steps_.sync_directory_at(directory); }
  // Watches are left out: the tree notes its changes once, for one taker.
  FileResult watch_directory(const std::string&, int*) override { return FileResult::unsupported; }
  FileResult directory_changes(std::vector<DirectoryChange>* changes) override {
    changes->clear();
    return FileResult::ok;
  }
  std::optional<std::string> environment(const std::string& name) override { return tree_.environment(name); }
  long process_id() override { return pid_; }
  bool process_running(long pid) override { return running_.count(pid) > 0; }
  std::uint64_t random_number() override { return ++random_; }
  std::uint32_t effective_user() override { return tree_.effective_user(); }
  std::optional<Identity> identity_of(std::uint32_t user) override { return tree_.identity_of(user); }
  FileResult act_as(const Identity&) override { return FileResult::ok; }
  int stop_signal() override { return 0; }
  void console_write(std::string_view) override {}
  bool console_is_terminal() override { return false; }
  bool console_is_utf8() override { return false; }
  bool console_is_journal() override { return false; }
  std::uint64_t clock_hundredths() override { return 0; }

 private:
  // A look at the directory itself, as in a lookup of letter case, is no
  // step of its own either.
  bool look(const std::string& path) {
    if (path == OUTBOUND) return !dead;
    return step("look", path);
  }
  // False once the actor is killed: its call then does nothing.
  bool step(const std::string& what, const std::string& paths) {
    std::string own = "/.vantrope-" + std::to_string(pid_) + "-";
    bool only_own = paths.find(own) != std::string::npos && paths.find(' ') == std::string::npos;
    if (!only_own) scheduler_.step(actor_, what + " " + paths);
    dead = scheduler_.killed(actor_);
    return !dead;
  }

  FakeHost& tree_;
  Scheduler& scheduler_;
  int actor_;
  long pid_;
  const std::set<long>& running_;
  std::uint64_t random_ = 0;
  PathSteps path_steps_{*this, [this](const HostDirectory& directory, std::string* path) {
                          return tree_.where_now(directory, path);
                        }};
};

// What one schedule is made of.
struct Scene {
  const char* label;
  bool stale_flag;   // a killed run's flag stands at the start
  int killable = -1;  // the run that may be killed at any of its steps
  bool hard_links = true;
  int preemptions = 1;  // at most, in each schedule
};

// One schedule: the actors, the tree they share, and what was seen.
class Schedule {
 public:
  Schedule(const Scene& scene) : scene_(scene) {
    tree_.watches_directories = false;
    tree_.hard_links = scene.hard_links;
    tree_.add_directory(OUTBOUND);
    if (scene.stale_flag) tree_.add_file(FLAG, busy_flag_text(KILLED_RUN), FLAG_MODE);
    for (int actor = 0; actor < ACTORS; ++actor) running_.insert(pid_of(actor));
    for (int actor = 0; actor < ACTORS; ++actor) {
      hosts_.push_back(std::make_unique<StepHost>(tree_, scheduler_, actor, pid_of(actor), running_));
    }
    for (int actor = 0; actor < ACTORS; ++actor) {
      threads_.emplace_back([this, actor] {
        scheduler_.wait_for_turn(actor);
        if (actor < RUNS) {
          run(actor);
        } else {
          mail(actor);
        }
        scheduler_.finish(actor);
      });
    }
  }
  // Actors still under way are killed: their calls change nothing more.
  ~Schedule() {
    for (int actor = 0; actor < ACTORS; ++actor) {
      if (scheduler_.done(actor)) continue;
      if (!scheduler_.killed(actor)) scheduler_.kill(actor);
      scheduler_.resume(actor);
    }
    for (std::thread& thread : threads_) thread.join();
  }

  static long pid_of(int actor) { return actor < RUNS ? 101 + actor : MAILER; }
  bool runnable(int actor) { return !scheduler_.done(actor) && !scheduler_.killed(actor); }
  bool yielding(int actor) const { return scheduler_.yielding(actor); }
  bool may_kill() { return scene_.killable >= 0 && runnable(scene_.killable) && !killed_any_; }

  // Takes one choice: an actor's next step, or the kill.
  void take(int choice) {
    if (choice == KILL) {
      scheduler_.kill(scene_.killable);
      running_.erase(pid_of(scene_.killable));
      killed_any_ = true;
    } else {
      scheduler_.resume(choice);
      if (scheduler_.done(choice)) running_.erase(pid_of(choice));
    }
    check_holders();
  }

  // What went wrong, or "" while nothing did.
  const std::string& fault() const { return fault_; }
  std::vector<std::string> trace() { return scheduler_.trace(); }

  // Once every actor is done or killed: a later run raises the flag (a
  // killed holder's flag never keeps the node busy for good), and nothing
  // but a killed run's files is left.
  void check_end() {
    if (!fault_.empty()) return;
    Platform platform(tree_);
    {
      tree_.pid = 500;
      tree_.other_processes.clear();
      NodeBusyFlag flag(platform, NODE, Owner{});
      FlagState state = flag.raise();
      if (state != FlagState::raised) {
        fault_ = "the node stays busy after every holder is gone:" + describe();
        return;
      }
    }
    for (const std::string& path : tree_.tree()) {
      if (path == "/out/" || path == "/work/") continue;
      // A killed run leaves its own file, and a claim that names it.
      bool killed_runs = killed_any_ && (path.find("/.vantrope-" + std::to_string(pid_of(scene_.killable)) + "-") !=
                                             std::string::npos ||
                                         tree_.contents(path) == busy_flag_text(pid_of(scene_.killable)));
      if (!killed_runs) fault_ = "left behind: " + path + describe();
    }
  }

 private:
  void run(int actor) {
    Platform platform(*hosts_[actor]);
    RunFlagFile run_file(platform, OUTBOUND);
    NodeBusyFlag flag(platform, NODE, Owner{}, &run_file);
    if (flag.raise() != FlagState::raised) return;
    hold(actor, busy_flag_text(pid_of(actor)));
  }

  // A mailer raises its flag with an exclusive create, writes its process
  // id into it, and lowers it only while it reads back its own.
  void mail(int actor) {
    StepHost& host = *hosts_[actor];
    std::unique_ptr<HostFile> file;
    if (host.open_file(FLAG, OpenMode::create_new, 0644, &file) != FileResult::ok) return;
    std::string text = std::to_string(MAILER) + "\n";
    scheduler_.step(actor, "write its flag");
    ignore_result(file->write(text.data(), text.size()));
    file.reset();
    hold(actor, text);
    std::unique_ptr<HostFile> again;
    if (host.open_file(FLAG, OpenMode::read, 0, &again) != FileResult::ok) return;
    char read[64];
    std::size_t got = 0;
    if (again->read(read, sizeof read, &got) != FileResult::ok || std::string(read, got) != text) return;
    ignore_result(host.remove_file(FLAG));
  }

  void hold(int actor, const std::string& text) {
    holders_[actor] = text;
    scheduler_.step(actor, "ends its hold", true);
    holders_.erase(actor);
  }

  // Every holder's flag stands under the name: never two holders, and no
  // holder's flag removed, moved or replaced, not even for a moment.
  void check_holders() {
    for (const auto& [actor, text] : holders_) {
      if (scheduler_.killed(actor)) continue;
      if (tree_.contents(FLAG) != text && fault_.empty()) {
        fault_ = "the flag of " + name(actor) + " is not under its name:" + describe();
      }
    }
  }

  std::string describe() {
    std::ostringstream out;
    for (const std::string& step : scheduler_.trace()) out << "\n  " << step;
    out << "\n  then:";
    for (const std::string& path : tree_.tree()) out << " " << path << "=" << tree_.contents(path).value_or("");
    return out.str();
  }

  Scene scene_;
  FakeHost tree_;
  Scheduler scheduler_;
  std::set<long> running_;
  std::vector<std::unique_ptr<StepHost>> hosts_;
  std::vector<std::thread> threads_;
  std::map<int, std::string> holders_;
  bool killed_any_ = false;
  std::string fault_;
};

// One choice of a schedule, the others it could have been, and the
// preemptions that led to it.
struct Choice {
  std::vector<int> options;
  std::size_t taken = 0;
  int preemptions = 0;
  int last = -1;  // the actor that took the step before
  bool last_yields = false;  // and now waits of its own accord
};

// Cost of choosing `option` after `last`: a switch away from an actor
// that could go on is a preemption; a kill is free, once.
int cost(int option, int last, bool last_yields, const std::vector<int>& options) {
  if (option == KILL || option == last || last_yields) return 0;
  bool last_could_go_on = std::find(options.begin(), options.end(), last) != options.end();
  return last_could_go_on ? 1 : 0;
}

struct Exploration {
  long schedules = 0;
  std::string fault;
};

// Runs every schedule of the scene with at most `bound` preemptions, in
// depth-first order, each replayed from the start; stops at the first fault.
Exploration explore(const Scene& scene, int bound) {
  // One thread runs at a time: on one processor, handing over costs no
  // wake-up on another.
  cpu_set_t here;
  CPU_ZERO(&here);
  CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &here);
  cpu_set_t before;
  bool pinned = sched_getaffinity(0, sizeof before, &before) == 0 && sched_setaffinity(0, sizeof here, &here) == 0;
  struct Unpin {
    bool pinned;
    cpu_set_t before;
    ~Unpin() {
      if (pinned) sched_setaffinity(0, sizeof before, &before);
    }
  } unpin{pinned, before};
  Exploration found;
  std::vector<Choice> path;
  for (;;) {
    ++found.schedules;
    {
      Schedule schedule(scene);
      std::size_t depth = 0;
      int last = -1;
      int preemptions = 0;
      for (;;) {
        std::vector<int> options;
        // Going on with the last actor first, so that each schedule's
        // first run has no preemption at all.
        if (last >= 0 && last != KILL && schedule.runnable(last)) options.push_back(last);
        for (int actor = 0; actor < ACTORS; ++actor) {
          if (actor != last && schedule.runnable(actor)) options.push_back(actor);
        }
        if (options.empty()) break;
        if (schedule.may_kill()) options.push_back(KILL);
        bool last_yields = schedule.yielding(last);
        if (depth == path.size()) path.push_back({options, 0, preemptions, last, last_yields});
        Choice& choice = path[depth];
        int option = choice.options[choice.taken];
        preemptions += cost(option, last, last_yields, options);
        schedule.take(option);
        ++depth;
        if (!schedule.fault().empty()) break;
        if (option != KILL) last = option;
      }
      schedule.check_end();
      if (!schedule.fault().empty()) {
        found.fault = schedule.fault();
        return found;
      }
      path.resize(depth);
    }
    // The next schedule: the deepest choice with an option left within the bound.
    for (;;) {
      if (path.empty()) return found;
      Choice& choice = path.back();
      while (++choice.taken < choice.options.size() &&
             choice.preemptions + cost(choice.options[choice.taken], choice.last, choice.last_yields, choice.options) > bound) {
      }
      if (choice.taken < choice.options.size()) break;
      path.pop_back();
    }
  }
}

TEST(BusyFlagSchedules, NeverTwoHoldersUnderAnyInterleaving) {
  // A kill is a step that a run takes at any point; a run killed while it
  // takes over, or while it holds a claim, is taken over in turn.
  const Scene scenes[] = {
      {"over a killed run's flag", true},
      {"over a killed run's flag, without hard links", true, -1, false},
      {"one run killed at any step", false, 0, true, 0},
      {"over a killed run's flag, one run killed at any step", true, 0, true, 0},
      {"over a killed run's flag, one run killed at any step, without hard links", true, 0, false, 0},
  };
  for (const Scene& scene : scenes) {
    Exploration found = explore(scene, scene.preemptions);
    EXPECT_EQ(found.fault, "") << scene.label << ", after " << found.schedules << " schedules";
    std::printf("%s: %ld schedules\n", scene.label, found.schedules);
  }
}

}  // namespace
}  // namespace vantrope
