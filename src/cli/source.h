// The SOURCE argument of the command line: a drive name of the drive table
// ("X:"), or the path of an image file or block device, attached under a
// free letter for the run.
#pragma once

#include <memory>
#include <string>

#include "platform/drive_table.h"

namespace velmoran::cli {

class TSource {
public:
  // Raises std::runtime_error with a message for the user when SOURCE is
  // neither a known drive nor an existing file or device.
  explicit TSource(const std::string& ASource);
  // The drive name, "X:".
  const std::string& Drive() const { return FDrive; }

private:
  std::string FDrive;
  std::unique_ptr<platform::ScopedDrive> FAttached;
};

} // namespace velmoran::cli
