// vantrope <home zone> <outbound directory> <tosser directory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_host.h"
#include "run/driver.h"

int main(int argc, char** argv) {
  vantrope::PosixHost host;
  host.watch_for_stop_signals();
  // The run's listings are many small pieces of memory, which the end of
  // the process returns at once: the platform is not taken apart piece by
  // piece before it.
  static vantrope::Platform& platform = *new vantrope::Platform(host);
  int status = vantrope::run_vantrope(platform, std::vector<std::string>(argv + 1, argv + argc));
  platform.console().flush();
  return status;
}
