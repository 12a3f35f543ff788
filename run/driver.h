// The run: banner, command line, vantrope.cfg, one pass over its nodes,
// footer and exit status.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace vantrope {

// Runs Vantrope with the arguments after the program name (home zone,
// outbound directory, tosser directory). Returns the exit status: 1 when the
// argument count is wrong or vantrope.cfg cannot be opened, 0 after every run
// that read vantrope.cfg to its end. A lone "--help" or "--version" writes
// help_text() or version_text() instead, without banner or footer, and
// returns 0.
int run_vantrope(Platform& platform, const std::vector<std::string>& arguments);

// What a wrong argument count writes between the banner and the footer.
std::string usage_report();
// How to call the program, for --help.
std::string help_text();
// "vantrope <version>" and a line end, for --version.
std::string version_text();

// Moves one free node's mail: its hold, direct and normal packets, then its
// hold, direct and normal flow files. An outbound file is deleted (and a
// listed file emptied or deleted) only once its mail stands complete on disk
// in the destination directory.
void move_node(Platform& platform, const std::string& node_base_path, const std::string& destination_directory,
               const std::string& tosser_directory);

}  // namespace vantrope
