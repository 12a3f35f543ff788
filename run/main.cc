// vantrope <home zone> <outbound directory> <tosser directory>
#include <csignal>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_host.h"
#include "run/driver.h"

int main(int argc, char** argv) {
  // A log reader that goes away must not stop a run in the middle of a node.
  std::signal(SIGPIPE, SIG_IGN);
  vantrope::PosixHost host;
  vantrope::Platform platform(host);
  int status = vantrope::run_vantrope(platform, std::vector<std::string>(argv + 1, argv + argc));
  platform.console().flush();
  return status;
}
