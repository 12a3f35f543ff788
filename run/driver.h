// The run: banner, command line, vantrope.cfg, one pass over its nodes,
// footer and exit status.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace vantrope {

// Runs Vantrope with the arguments after the program name: options, then
// the home zone, the outbound directory and the tosser directory. Returns
// the exit status: 1 when the argument count is wrong (an unknown option
// counts so), the home zone is not a number, the configuration cannot be
// opened or the outbound directory cannot be listed (before any node:
// nothing is touched); after a run that read the configuration to its end,
// 2 when anything was reported but mail that only waits (a file still being
// written), else 0 (also when nodes were busy); and 128 plus the signal's
// number when a signal asked the run to stop (it stops at the next safe point).
// "--config FILE" reads FILE instead of vantrope.cfg in the working
// directory. "--check" takes the run's own steps over a host that plans
// every change instead of making it (PlanHost), tells per node what they
// would do, names a node listed twice and lists mail that no line names
// (tell_unconfigured_mail); it touches nothing, and returns 1 also when a
// configuration line is bad or anything but a file in use was reported.
// A lone "--help" or "--version" writes help_text() or version_text()
// instead, without banner or footer, and returns 0.
int run_vantrope(Platform& platform, const std::vector<std::string>& arguments);

// What a wrong argument count writes between the banner and the footer.
std::string usage_report();
// How to call the program, for --help.
std::string help_text();
// "vantrope <version>" and a line end, for --version.
std::string version_text();

}  // namespace vantrope
