// The run: banner, command line, vantrope.cfg, one pass over its nodes,
// footer and exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "outbound/delivery.h"
#include "outbound/flow_lines.h"
#include "platform/platform.h"

namespace vantrope {

// Runs Vantrope with the arguments after the program name: options, then
// the home zone, the outbound directory and the tosser directory. Returns
// the exit status: 1 when the argument count is wrong (an unknown option
// counts so), the configuration cannot be opened or the outbound directory
// cannot be listed (before any node: nothing is touched), 0 after every run
// that read the configuration to its end, and 128 plus the signal's number
// when a signal asked the run to stop (it stops at the next safe point).
// "--config FILE" reads FILE instead of vantrope.cfg in the working
// directory. "--check" tells per node what a run would do (check_node)
// and touches nothing; it returns 1 also when a configuration line is bad.
// A lone "--help" or "--version" writes help_text() or version_text()
// instead, without banner or footer, and returns 0.
int run_vantrope(Platform& platform, const std::vector<std::string>& arguments);

// What a wrong argument count writes between the banner and the footer.
std::string usage_report();
// How to call the program, for --help.
std::string help_text();
// "vantrope <version>" and a line end, for --version.
std::string version_text();

// Moves one free node's mail: its hold, direct and normal packets, then its
// hold, direct and normal flow files, with the rights of `outbound_owner`
// for the outbound's files. An outbound file is deleted (and a listed file
// emptied or deleted) only once its mail stands complete on disk in the
// destination directory. `run_flow_files`, when given, are the flow files
// of every node of the run; `destination_owner`, when given, the owner of
// the destination directory. Stopped by a signal, it leaves every source as
// it was.
void move_node(Platform& platform, const std::string& node_base_path, const std::string& destination_directory,
               const std::string& tosser_directory, Owner outbound_owner = {},
               const RunFlowFiles* run_flow_files = nullptr, std::optional<Owner> destination_owner = std::nullopt);

}  // namespace vantrope
