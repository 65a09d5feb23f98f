// The deep scan's search: every MFT record on the volume, wherever it lies,
// and which of them belong to a former MFT of this volume (a quick format
// leaves the old records beyond the new $MFT's first few; a damaged $MFT
// leaves its records in place). Records the current $MFT holds are the
// normal scan's; records of no MFT of this volume (a volume image stored
// as a file on it, the $MFTMirr copies) are left out.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ntfs/record_search.h"
#include "ntfs/volume.h"

namespace velmoran {

struct TFormerRecords {
  std::vector<TRecordFragment> Found; // of a former MFT of the volume
  std::int64_t Current = 0;           // records found where the $MFT has them
  std::int64_t Foreign = 0;           // records of no MFT of this volume, left out
};

// Whether bytes [AOffset, AOffset + ABytes) of the volume lie in clusters
// that a file of the volume holds.
using TClaimedProc = std::function<bool(std::int64_t AOffset, std::int64_t ABytes)>;

// Reads the whole volume (under a progress level of bytes; cancelled, it
// keeps what it found so far). ASearch: a search stopped before, which it
// goes on with (and leaves as far as it came), when it is one of this
// volume's kind (its record size).
TFormerRecords FindFormerRecords(PNTFSVolume AVolume, const TClaimedProc& AClaimed, TRecordSearch* ASearch = nullptr);

// The bytes of the volume that its system files ($LogFile, $Bitmap and the
// others of records 1 to 15) hold, by start: a format writes them anew,
// often over records of the former MFT that it leaves whole (a quick
// format need not write all of the new log), so records there are the
// former MFT's, not a file's.
std::vector<std::pair<std::int64_t, std::int64_t>> SystemFileBytes(PNTFSVolume AVolume);

// The cluster size the records of a former MFT were written with: a format
// may have chosen another than the volume has now. Folders' index blocks
// ("INDX") must lie where their runs say; the size under which most of a
// sample of them do, or the volume's own when no folder tells.
std::uint32_t FormerClusterSize(PNTFSVolume AVolume, const std::vector<TRecordFragment>& AFound);

// The fragments sorted into the three kinds, without reading the volume
// again but for a found $MFT record of a former MFT. Records of a former
// MFT are those where the $MFT's first extent puts their numbers (an MFT
// made again where the old one began), where a surviving former $MFT
// record's runs put them, and the other runs of records that share no
// number with those, hold no system record (0 to 15, which only an MFT's
// first extent holds) and lie in no file's clusters (a current file's:
// AClaimed; a former one's, from those records' runs): the extents of a
// former MFT whose own record is gone. Records inside a file (a volume
// image stored on the volume) fail one of these.
TFormerRecords SortFoundRecords(PNTFSVolume AVolume, const std::vector<TRecordFragment>& AFragments,
                                const TClaimedProc& AClaimed);

} // namespace velmoran
