// The machine's volumes: block devices and their partitions from sysfs,
// each with its kind, size and what it holds (libblkid, or the udev
// database where the device cannot be opened by this user), under drive
// letters C to Z that a device keeps while it is present and across runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmoran::platform {

// Kinds of drive, in the order of the system's drive-type codes.
enum TDriveType : std::uint8_t { dtUnknown, dtNoDrive, dtFloppy, dtFixed, dtNetwork, dtCDROM, dtRAM };

// One drive of the table.
struct TVolumeInformationRecord {
  char Letter = 0;             // 'C' to 'Z'; 0 for none
  std::string RootPathName;    // "X:\"
  std::string VolumeName;      // the label, or "Local Drive"
  std::uint32_t SerialNumber = 0;
  std::uint32_t MaximumComponentLength = 0;
  std::uint32_t FileSystemFlags = 0;
  std::string FileSystemName;  // "NTFS", "FAT32", "ext4", ... or empty
  TDriveType DriveType = dtUnknown;
  // Beyond the record: where the volume is and what keeps its letter.
  std::string DevicePath;      // "/dev/sdb1" or an image file
  // What keeps the letter: the file system's UUID and where it is
  // ("UUID=...@/dev/sdb1"), since clones share a UUID; else the device path.
  std::string Key;
  std::int64_t SizeBytes = 0;
  bool IsImage = false;
  // A partition that the table read from a whole disk itself (the kernel
  // made no device for it): its number and where it starts on DevicePath.
  int Partition = 0;
  std::int64_t Offset = 0;
  // Why what the volume holds is unknown: the error of opening it (such as
  // EACCES), 0 when it could be read or the system's records told.
  int ReadError = 0;
};

// A block device as sysfs describes it.
struct TBlockDevice {
  std::string Name;       // "sdb1"
  std::string DevicePath; // "/dev/sdb1"
  std::uint32_t Major = 0, Minor = 0;
  std::int64_t SizeBytes = 0;
  TDriveType Type = dtFixed;
  std::string Disk;       // for a partition: its disk's name ("sdb"); empty for a disk
};

// The block devices and partitions under ASysRoot ("/sys/class/block"),
// by name; empty devices (no medium, unbound loop devices) are left out.
std::vector<TBlockDevice> ListBlockDevices(const std::string& ASysRoot = "/sys/class/block");

// The machine's volumes without letters: every block device and partition,
// and the partitions of whole disks whose partition table the kernel did
// not read (a disk image attached without partition scanning).
std::vector<TVolumeInformationRecord> ListVolumes(const std::string& ASysRoot = "/sys/class/block",
                                                  const std::string& AUdevRoot = "/run/udev/data");

// What a device or image holds, as a drive record without a letter: from
// libblkid when it can be read, else from the udev database under
// AUdevRoot ("/run/udev/data").
TVolumeInformationRecord DescribeVolume(const std::string& APath, TDriveType AType,
                                        const std::string& AUdevRoot = "/run/udev/data",
                                        std::uint32_t AMajor = 0, std::uint32_t AMinor = 0,
                                        std::int64_t AOffset = 0, std::int64_t ASize = 0);

// Gives each volume a letter from C to Z: the one it had (by key, in the
// map file AMapPath, one "key=letter" line each; a volume that moved keeps
// its letter by its UUID when no clone of it is present), else the lowest
// free letter; ATaken letters are in use by others. The map file is
// rewritten.
void AssignLetters(std::vector<TVolumeInformationRecord>& AVolumes, const std::string& AMapPath,
                   const std::string& ATaken);

} // namespace velmoran::platform
