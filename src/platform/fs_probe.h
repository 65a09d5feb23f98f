// What a device or image holds, told by libblkid: a file system's type and
// label, or a partition table and how many partitions it has.
#pragma once

#include <optional>
#include <string>

namespace velmoran::platform {

struct TProbeResult {
  std::string Type;           // "ntfs", "vfat", "ext4", ... (empty when none was found)
  std::string Version;        // "FAT32" for vfat, where libblkid tells
  std::string Label;
  std::string Uuid;
  std::string PartitionTable; // "dos", "gpt" when the source holds one
  int Partitions = 0;
};

// nullopt when the source cannot be opened or probed.
std::optional<TProbeResult> ProbeSource(const std::string& APath);

// A sentence that says what the source holds instead of NTFS, for messages
// ("it holds an ext4 file system", "it holds a GPT partition table with 2
// partitions"), or empty when nothing is known.
std::string DescribeContents(const TProbeResult& AResult);

} // namespace velmoran::platform
