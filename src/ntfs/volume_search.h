// The search of a whole disk (or disk image) for NTFS volumes that no
// partition table shows: lost partitions, a zeroed table, a volume whose
// boot sector is gone but whose copy in its last sector is not. It only
// reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ntfs/stream_ex.h"

namespace velmoran {

struct TFoundVolume {
  std::int64_t Offset = 0; // bytes from the disk's start to the volume's first sector
  std::int64_t Size = 0;   // bytes, the copy's sector included
  std::uint64_t Serial = 0;
  std::uint32_t SectorSize = 0, ClusterSize = 0;
  bool BootSector = false;     // its boot sector was found whole
  bool BootSectorCopy = false; // the copy in its last sector was found
  bool MFTFound = false;       // the $MFT's own record lies where the boot sector says
  std::u16string Label;        // from $Volume, when the volume opens
};

// Looks for NTFS boot sectors and their copies on ADisk: with AEverySector
// at every 512-byte sector (a sequential read of the whole disk), else at
// every 1 MiB and at the places of the old cylinder layout (63-sector
// tracks, cylinders of 255 tracks), each boundary for a boot sector and
// the sector before it for a copy. A volume counts as found when its $MFT
// lies where its boot sector says, or when a boot sector and its copy
// agree. By offset; cancelled under the current progress level, it gives
// what it found so far.
std::vector<TFoundVolume> FindNtfsVolumes(const PStreamEx& ADisk, bool AEverySector);

// The label of an NTFS volume on ADisk at AOffset of ASize bytes, or empty.
std::u16string VolumeLabelAt(const PStreamEx& ADisk, std::int64_t AOffset, std::int64_t ASize);

} // namespace velmoran
