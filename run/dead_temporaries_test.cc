// A run clears what dead runs left under temporary names wherever runs make
// them, whether or not the node has mail this run.
#include <gtest/gtest.h>

#include "outbound/busy_flag.h"
#include "platform/durable_file.h"
#include "platform/fake_host.h"
#include "run/banner.h"
#include "run/driver.h"

namespace vantrope {
namespace {

constexpr long DEAD_RUN = 777;
constexpr long LIVING_RUN = 31;
constexpr std::uint32_t NODE = 1027;

TEST(DeadRunsTemporaries, AreClearedInEveryDirectoryThatRunsMakeThemIn) {
  struct Case {
    const char* where;
    const char* config;
    const char* directory;  // where the temporaries lie
    const char* console;
    bool cleared = true;
  } cases[] = {
      // Only a point is configured: the outbound is its node's, not its own.
      {"outbound", "2:250/27.5 e:\\in1\n", "/fido/out", "\n    2:250/27.5 is free...  "},
      {"zone directory", "3:250/27.0 e:\\in3 e:\\flags\\busy.bsy\n", "/fido/out.003",
       "\n    3:250/27.0 is busy...  "},
      {"point directory", "2:250/27.5 e:\\in1 e:\\flags\\busy.bsy\n", "/fido/out/00fa001b.pnt",
       "\n    2:250/27.5 is busy...  "},
      {"destination of a node without mail", "2:250/27.0 e:\\in1\n", "/fido/in1", "\n    2:250/27.0 is free...  "},
      // The second of two nodes whose outbound files share a directory.
      {"destination of the node after one in the same directory", "2:250/26.0 e:\\in3\n2:250/27.0 e:\\in1\n",
       "/fido/in1", "\n    2:250/26.0 is free...  \n    2:250/27.0 is free...  "},
      {"destination of a busy node", "2:250/27.0 e:\\in1 e:\\flags\\busy.bsy\n", "/fido/in1",
       "\n    2:250/27.0 is busy...  "},
      // A node's link to a directory of root's: a run as root clears
      // nothing through a path that a node could change.
      {"destination through a node's link", "2:250/27.0 e:\\nodes\\in\n", "/fido/etc", "\n    2:250/27.0 is free...  ",
       false},
  };
  // After a restart pids begin anew: the dead run's may be a process's
  // that started after the run's files were made.
  for (bool pid_taken_again : {false, true}) for (const Case& c : cases) {
    SCOPED_TRACE(pid_taken_again ? "its pid taken again" : "its pid free");
    FakeSystem system;
    FakeHost& host = system.host;
    host.set_environment("VANTROPE_DRIVE_E", "/fido");
    for (const char* directory : {"/fido/out", "/fido/out.003", "/fido/out/00fa001b.pnt", "/fido/in1", "/fido/in3",
                                  "/fido/tosser"}) {
      host.add_directory(directory);
    }
    host.add_file("/fido/flags/busy.bsy", "");
    host.add_directory("/fido/etc");
    host.add_directory("/fido/nodes");
    host.set_owner("/fido/nodes", NODE, NODE);
    host.add_symlink("/fido/nodes/in", "/fido/etc");
    host.set_owner("/fido/nodes/in", NODE, NODE);
    host.add_file("/work/vantrope.cfg", c.config);
    host.other_processes = {LIVING_RUN};
    if (pid_taken_again) {
      host.other_processes.insert(DEAD_RUN);
      host.process_started[DEAD_RUN] = host.now + 3600LL * 1000000000LL;
    }
    std::string dead = std::string(c.directory) + "/" + temporary_name(DEAD_RUN, 1);
    std::string living = std::string(c.directory) + "/" + temporary_name(LIVING_RUN, 2);
    host.add_file(dead, "a dead run's copy");
    // The dead run's flag file, on disk before its first copy.
    std::string dead_flag_file = "/fido/out/" + temporary_name(DEAD_RUN, 3);
    host.add_file(dead_flag_file, busy_flag_text(DEAD_RUN));
    host.add_file(living, "a living run's copy");
    // Claims on flags that a takeover left when its run was killed: the
    // dead run's goes, a living run's stays.
    const std::string dead_claim = "/fido/out/.00fa001c.bsy.1f.tko";
    const std::string living_claim = "/fido/out/.00fa001d.bsy.2e.tko";
    host.add_file(dead_claim, busy_flag_text(DEAD_RUN, "boot-0"));
    host.add_file(living_claim, busy_flag_text(LIVING_RUN, "boot-0"));
    EXPECT_EQ(run_vantrope(system.platform, {"2", "E:\\OUT", "E:\\TOSSER"}), 0) << c.where;
    EXPECT_EQ(system.console(), banner_text() + c.console + footer_text(0)) << c.where;
    EXPECT_EQ(host.contents(dead).has_value(), !c.cleared) << c.where;
    EXPECT_EQ(host.contents(living), "a living run's copy") << c.where;
    EXPECT_FALSE(host.contents(dead_flag_file)) << c.where;
    EXPECT_FALSE(host.contents(dead_claim)) << c.where;
    EXPECT_TRUE(host.contents(living_claim)) << c.where;
  }
}

}  // namespace
}  // namespace vantrope
