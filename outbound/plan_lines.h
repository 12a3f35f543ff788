// The lines of a plan (--check): what the run's own steps, taken over a
// host that changes nothing, would do with each packet, flow file and flow
// line, told as each step decides it.
#pragma once

#include <string>
#include <string_view>

#include "outbound/flow_lines.h"
#include "platform/console.h"

namespace vantrope {

class PlanLines {
 public:
  explicit PlanLines(Console& console) : console_(console) {}

  // "<packet> -> <destination>": the packet takes that name.
  void packet(std::string_view source, std::string_view destination);
  // What became of a flow file before its lines: read whole, "<path>:";
  // or kept as it is, "<path>: <why>, kept".
  void flow_file(std::string_view path);
  void flow_file_kept(std::string_view path, std::string_view why);
  // A flow line (its line end left out): handed over, "<line> ->
  // <destination>" and what then happens to its file; dropped, "<line>:
  // not found, line dropped"; kept, "<line>: line kept" (after the run's
  // report of why).
  void line_handed_over(std::string_view line, std::string_view destination, SourceAction action);
  void line_dropped(std::string_view line);
  void line_kept(std::string_view line);

 private:
  Console& console_;
};

}  // namespace vantrope
