// The search of a disk for NTFS volumes, over a memory disk: every sector
// looked at, each volume found confirmed and its label read.
#include <cstddef>
#include <cstdint>

#include "ntfs/volume_search.h"
#include "progress/progress_ex.h"

using namespace velmoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const PStreamEx disk = StreamEx::GetMemoryStream(data, static_cast<std::int32_t>(size));
  TProgressLevel level("fuzz", 1, "", 100);
  for (const bool every : {false, true})
    for (const auto& v : FindNtfsVolumes(disk, every)) VolumeLabelAt(disk, v.Offset, v.Size);
  return 0;
}
