/*
 * Builds the lines of a plan on the shared console, one method for each outcome. Each line begins
 * with its own line end and leaves its end open, so flow_file_kept can add its reason to what
 * flow_file wrote. Flow lines are indented two columns deeper than packets and flow files, and so
 * must be told after their flow file.
 */
#include "outbound/plan_lines.h"

namespace vantrope {
namespace {

constexpr const char FILE_INDENT[] = "\n        ";
constexpr const char LINE_INDENT[] = "\n          ";

}  // namespace

void PlanLines::packet(std::string_view source, std::string_view destination) {
  console_.write(FILE_INDENT);
  console_.write_name(source);
  console_.write(" -> ");
  console_.write_name(destination);
}

void PlanLines::flow_file(std::string_view path) {
  console_.write(FILE_INDENT);
  console_.write_name(path);
  console_.write(":");
}

void PlanLines::flow_file_kept(std::string_view path, std::string_view why) {
  flow_file(path);
  console_.write(" ");
  console_.write(why);
  console_.write(", kept");
}

void PlanLines::line_handed_over(std::string_view line, std::string_view destination, SourceAction action) {
  console_.write(LINE_INDENT);
  console_.write_name(line);
  console_.write(" -> ");
  console_.write_name(destination);
  // An action that is neither of these two adds nothing after the destination.
  if (action == SourceAction::remove) console_.write(", then deleted");
  if (action == SourceAction::empty) console_.write(", then emptied");
}

void PlanLines::line_dropped(std::string_view line) {
  console_.write(LINE_INDENT);
  console_.write_name(line);
  console_.write(": not found, line dropped");
}

void PlanLines::line_kept(std::string_view line) {
  console_.write(LINE_INDENT);
  console_.write_name(line);
  console_.write(": line kept");
}

}  // namespace vantrope
