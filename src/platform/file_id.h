// Which file a name stands for, whatever the name: the device and inode of a
// regular file, or the device number of a block device node. Two names with
// one identity are one file (hard links, bind mounts, a path through links).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct stat;

namespace velmoran::platform {

struct TFileId {
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  bool BlockDevice = false; // Device is then the device number it stands for
  bool operator==(const TFileId&) const = default;
};

// The identity of what a stat call described; nullopt for anything but a
// regular file or block device.
std::optional<TFileId> FileIdOf(const struct stat& AStat);
// The identity of a path, following links; nullopt when it cannot be stated.
std::optional<TFileId> FileIdOf(const std::string& APath);

// The image file behind a loop device (by device number), when it is one.
std::optional<std::string> LoopBackingFile(std::uint64_t ADevice);

// Every file whose bytes a source path delivers: the image file itself, or
// the block device and, for a loop device, the image file behind it.
std::vector<TFileId> FilesBehind(const std::string& APath);

} // namespace velmoran::platform
