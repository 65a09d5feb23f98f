// The target folder of a recovery, checked before any work: it must be a
// folder (or creatable as one) that this user may write into, on a file
// system mounted for writing.
#pragma once

#include <optional>
#include <string>

namespace velmoran::platform {

// Why nothing can be written below ADir ("... is a file", "... is on a
// read-only file system", ...), or nullopt when it can.
std::optional<std::string> TargetProblem(const std::string& ADir);

} // namespace velmoran::platform
