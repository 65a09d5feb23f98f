// What a device or image holds, told by libblkid: a file system's type and
// label, or a partition table and how many partitions it has.
#pragma once

#include <optional>
#include <cstdint>
#include <string>
#include <vector>

namespace velmoran::platform {

struct TProbeResult {
  std::string Type;           // "ntfs", "vfat", "ext4", ... (empty when none was found)
  std::string Version;        // "FAT32" for vfat, where libblkid tells
  std::string Label;
  std::string Uuid;
  std::string PartitionTable; // "dos", "gpt" when the source holds one
  int Partitions = 0;
};

// nullopt when the source cannot be opened or probed. A window (offset and
// size in bytes, size 0 for all) probes a part of it: a partition.
std::optional<TProbeResult> ProbeSource(const std::string& APath, std::int64_t AOffset = 0, std::int64_t ASize = 0);

// A partition of a partition table and what it holds.
struct TPartition {
  int Number = 0;           // as the table numbers it, from 1
  std::int64_t Offset = 0;  // bytes from the start of the disk
  std::int64_t Size = 0;    // bytes
  std::string Type;         // "ntfs", ... as libblkid names its content
  std::string Label;
};

// The partitions of a disk or disk image (empty when it holds no table).
std::vector<TPartition> ListPartitions(const std::string& APath);

// The name people know a file system by: "NTFS", "FAT32", "exFAT", "ext4".
std::string FileSystemDisplayName(const std::string& AType, const std::string& AVersion);

// A sentence that says what the source holds instead of NTFS, for messages
// ("it holds an ext4 file system", "it holds a GPT partition table with 2
// partitions"), or empty when nothing is known.
std::string DescribeContents(const TProbeResult& AResult);

} // namespace velmoran::platform
