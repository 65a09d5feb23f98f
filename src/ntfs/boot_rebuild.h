// A volume whose boot sector and its copy are both gone can still be read
// when its $MFT survives: the $MFT's own record lies at the cluster its
// first data run names, which gives the cluster size and the $MFT's place.
// Only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ntfs/stream_ex.h"

namespace velmoran {

// A boot sector made from the $MFT's own record found on ADevice (read in
// large blocks from the start until one is found, under a progress level),
// or nullopt when there is none. AClusterSize (0: any) limits the search
// to that cluster size.
std::optional<std::vector<std::byte>> RebuildBootSector(IStreamEx& ADevice, std::uint32_t AClusterSize = 0);

// ADevice with ABoot in place of its first bytes (a sector): what the
// volume is read through when its boot sector was made again.
PStreamEx WithBootSector(PStreamEx ADevice, std::vector<std::byte> ABoot);

} // namespace velmoran
