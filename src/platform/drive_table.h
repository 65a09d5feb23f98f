// The drive table: drive names such as "X:" and the block device or image
// file behind each. Devices found on the machine and images attached by the
// command line or a test share one table, so the engine opens both by name.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/volumes.h"

namespace velmoran::platform {

class DriveTable {
public:
  static DriveTable& Instance();

  // "x:", "X:" and "X" name the same drive; nullopt for anything else.
  static std::optional<char> LetterOf(const std::string& driveName);

  // Puts `path` under a letter; replaces what the letter held.
  void Attach(char letter, const std::string& path);
  // Puts `path` under the first free letter from C on and returns the drive
  // name ("C:"); nullopt when all letters are taken. A window (offset and
  // size in bytes) makes the drive a part of the file: a partition.
  std::optional<std::string> AttachFree(const std::string& path, std::int64_t offset = 0, std::int64_t size = 0);
  // The window of a drive: offset and size, size 0 for the whole device.
  std::pair<std::int64_t, std::int64_t> WindowOf(const std::string& driveName) const;
  void Detach(char letter);
  // The device or image path behind a drive name.
  std::optional<std::string> PathOf(const std::string& driveName) const;
  // The letter whose entry holds the file system with this device number:
  // its block device, an image behind the loop device it is on, or the
  // device or image that its mount (ntfs-3g, a loop mount) was made from.
  std::optional<char> LetterOfDevice(unsigned long long device) const;

  // Reads the machine's volumes again (block devices and partitions) and
  // puts them under their letters, kept across runs in the map file
  // AMapPath; images attached by a program keep theirs.
  void RefreshDevices(const std::string& AMapPath);
  // Every drive of the table, images included, in letter order.
  std::vector<TVolumeInformationRecord> Volumes() const;

private:
  mutable std::mutex lock_;
  std::map<char, std::string> paths_;
  std::map<char, TVolumeInformationRecord> devices_; // letters from RefreshDevices
  std::map<char, std::pair<std::int64_t, std::int64_t>> windows_; // partitions of images
};

// Attaches an image under a free letter for the life of the object.
class ScopedDrive {
public:
  explicit ScopedDrive(const std::string& path, std::int64_t offset = 0, std::int64_t size = 0);
  ~ScopedDrive();
  ScopedDrive(const ScopedDrive&) = delete;
  ScopedDrive& operator=(const ScopedDrive&) = delete;
  const std::string& Name() const { return name_; }

private:
  std::string name_;
};

} // namespace velmoran::platform
