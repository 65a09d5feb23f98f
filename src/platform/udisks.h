// Reading a device this user may not open, the desktop's way: the UDisks2
// service on the system bus opens it read-only after asking polkit (which
// may ask the person for authorization) and hands over a descriptor.
#pragma once

#include <string>

namespace velmoran::platform {

struct TUDisksResult {
  int Fd = -1;         // a read-only descriptor of the device, or -1
  std::string Error;   // why not, in words for the user, when Fd is -1
};

// Asks UDisks2 (org.freedesktop.UDisks2.Block.OpenDevice, mode "r") to open
// the block device APath ("/dev/sdb1"). The system bus is the one
// DBUS_SYSTEM_BUS_ADDRESS names, else the machine's.
TUDisksResult OpenThroughUDisks(const std::string& APath);

} // namespace velmoran::platform
