// Special folders by their Windows CSIDL number, answered with the folders
// that stand for them on a Linux desktop: the XDG base directories and user
// directories, the home folder, and the system's shared folders. Virtual
// folders (recycle bin, control panel, drives, internet, network, printers)
// have no path.
#pragma once

#include <cstdint>
#include <string>

namespace velmoran::platform {

// The folder's path without a trailing "/", or empty when it has none.
std::string SpecialFolderPath(std::uint16_t ACsidl);

} // namespace velmoran::platform
