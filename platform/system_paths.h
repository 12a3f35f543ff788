// System paths (drive letters, backslashes, any letter case) and the host
// paths that they name.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host.h"

namespace vantrope {

// Gives the host directory of a drive (its letter in capitals), or nothing
// when the drive is not mapped.
using DriveLookup = std::function<std::optional<std::string>(char drive)>;

// The host path written for a system path, without looking at the disk:
// leading spaces skipped, "X:" replaced by the drive's directory, every
// backslash turned into '/'. Returns other_error, and no path, for a drive
// that is not mapped and for a path holding a NUL byte (it names no file).
FileResult translate_system_path(std::string_view system_path, const DriveLookup& drive_directory,
                                 std::string* host_path);

// The host path that names the file meant by `host_path` on a host that
// tells letter case apart: the path itself when it exists as written,
// otherwise each component looked up in its directory without regard to
// ASCII letter case (the first match in byte order). Components that match
// nothing stay as written, so a new file gets the name it was given.
std::string resolve_ignoring_case(Host& host, const std::string& host_path);

// The last component of a system or host path: the text after the last
// backslash or slash, or the whole path.
std::string_view name_in_path(std::string_view path);

}  // namespace vantrope
