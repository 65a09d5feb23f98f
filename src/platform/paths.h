// Drives and free space for paths. A path written with a drive part ("C:\",
// "\\server\share") keeps it; a Linux path gets the drive of the drive-table
// entry whose device holds the path's nearest existing folder, or a drive of
// its own ("#dev:<number>") that no letter equals. So a target folder on the
// volume being scanned is recognised whatever it is called.
#pragma once

#include <cstdint>
#include <string>

namespace velmoran::platform {

std::string DriveOfPath(const std::string& APath);
// Free bytes available to this user on the file system that holds the path
// (its nearest existing folder); -1 when that cannot be found out.
std::int64_t FreeBytesAvailable(const std::string& APath);
// The nearest existing folder of a path (the path itself when it is one).
std::string NearestExistingFolder(const std::string& APath);

} // namespace velmoran::platform
