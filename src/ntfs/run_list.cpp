#include "ntfs/run_list.h"

#include <algorithm>
#include <cstring>

#include "common/checked_math.h"
#include "ntfs/lznt1.h"
#include "ntfs/ntfs_utils.h"
#include "ntfs/physical_file.h"

namespace velmoran {

// Runs are contiguous in VCN order (each decode continues where the last run
// ended), so the run that covers a VCN is the last one starting at or before
// it; zero-length runs never cover anything.
NTFS_LCN MFTRunList::LookUp(NTFS_VCN AVCN, std::int64_t& AContiguous) const {
  auto it = std::upper_bound(FItems.begin(), FItems.end(), AVCN,
                             [](NTFS_VCN v, const RunListElement& r) { return v < r.VCN; });
  const auto next = it;
  while (it != FItems.begin()) {
    --it;
    if (it->Length > 0 && AVCN - it->VCN < it->Length) {
      AContiguous = it->Length - (AVCN - it->VCN);
      return it->LCN == 0 ? 0 : it->LCN + (AVCN - it->VCN);
    }
    if (it->Length > 0) break;
  }
  // Unmapped: up to the next run, or without end.
  AContiguous = next != FItems.end() && next->VCN > AVCN ? next->VCN - AVCN : INT64_MAX;
  return 0;
}

NTFS_LCN MFTRunList::VCN2LCN(NTFS_VCN AVCN) const {
  std::int64_t contiguous = 0;
  return LookUp(AVCN, contiguous);
}

std::int32_t MFTRunList::Decompress(std::span<const std::byte> AData) {
  const NTFS_VCN vcn = FItems.empty() ? 0 : FItems.back().VCN + FItems.back().Length;
  std::int32_t added = 0;
  FLastStop = DecodeMappingPairs(AData, vcn, FVCNCount, [&](NTFS_VCN AVcn, NTFS_LCN ALcn, std::int64_t ALength) {
    FItems.push_back({AVcn, ALcn, ALength});
    FVCNCount += ALength;
    ++added;
  });
  // Keep the runs in VCN order; equal VCNs keep their decoding order. The
  // runs just decoded follow each other, so only where they join the
  // earlier ones can the order break (the scan decodes millions of lists:
  // no sort, and no buffer for it, when it holds).
  const auto byVcn = [](const RunListElement& a, const RunListElement& b) { return a.VCN < b.VCN; };
  const auto joined = FItems.end() - added;
  if (added > 0 && joined != FItems.begin() && byVcn(*joined, *(joined - 1)))
    std::stable_sort(FItems.begin(), FItems.end(), byVcn);
  return added;
}

TMFTRunListStream::TMFTRunListStream(PStreamEx AVolumeStream, std::uint32_t AClusterSize, PMFTRunList ARunList,
                                     std::int64_t ADataSize, std::int64_t AInitializedSize,
                                     std::uint32_t ACompressionUnitClusters)
    : FDataSize(std::max<std::int64_t>(ADataSize, 0)),
      FInitializedSize(AInitializedSize < 0 ? FDataSize : std::min(AInitializedSize, FDataSize)),
      FRunList(std::move(ARunList)),
      FVolumeStream(std::move(AVolumeStream)),
      FClusterSize(AClusterSize),
      FClusterSizeBits(NTFSUtils::GetSizeBits(AClusterSize)),
      FUnitClusters(ACompressionUnitClusters) {
  // NTFS compresses in units of 16 clusters of at most 4 KiB. Parameters far
  // beyond that come from a damaged record: the value is read as stored and
  // reported damaged from its start.
  if (FUnitClusters != 0 && (std::uint64_t{FUnitClusters} << FClusterSizeBits) > (std::uint64_t{1} << 20)) {
    FUnitClusters = 0;
    FDamagedAt = 0;
  }
  const std::int64_t vcns = FRunList ? FRunList->VCNCount() : 0;
  FMappedSize = vcns > (FDataSize >> FClusterSizeBits) ? FDataSize : vcns << FClusterSizeBits;
}

void TMFTRunListStream::ReadCluster(NTFS_VCN vcn, std::uint32_t offset, std::uint32_t count, std::byte* dest) {
  std::int64_t contiguous = 0;
  const NTFS_LCN lcn = FRunList->LookUp(vcn, contiguous);
  std::int64_t got = 0;
  if (lcn != 0) {
    if (const auto start = checkedMul<std::int64_t>(lcn, FClusterSize))
      if (const auto at = checkedAdd<std::int64_t>(*start, offset))
        got = std::max<std::int64_t>(FVolumeStream->Read(*at, count, dest), 0);
    if (got < count) NoteUnread((vcn << FClusterSizeBits) + offset + got);
  }
  if (got < count) std::memset(dest + got, 0, count - static_cast<std::size_t>(got));
}

std::int64_t TMFTRunListStream::Read(std::int64_t APos, std::int64_t ASize, void* ADest) {
  if (APos < 0 || APos >= FMappedSize || ASize <= 0) return 0;
  ASize = std::min(ASize, FMappedSize - APos);
  auto* dest = static_cast<std::byte*>(ADest);
  const std::int64_t got = FUnitClusters ? ReadCompressed(APos, ASize, dest) : ReadPlain(APos, ASize, dest);
  // Past the initialised size NTFS defines the value as zeros.
  if (got > 0 && APos + got > FInitializedSize) {
    const std::int64_t from = std::max(APos, FInitializedSize);
    std::memset(dest + (from - APos), 0, static_cast<std::size_t>(APos + got - from));
  }
  return got;
}

std::int64_t TMFTRunListStream::CopyToFile(std::int64_t APos, std::int64_t ASize, int AFd) {
  // Only where the bytes are exactly as on the device: not compressed, below
  // the initialised size, in allocated clusters of a device that can copy.
  auto* device = dynamic_cast<TPhysicalFile*>(FVolumeStream.get());
  if (!device || FUnitClusters != 0 || APos < 0 || APos >= std::min(FMappedSize, FInitializedSize) || ASize <= 0)
    return -1;
  const NTFS_VCN vcn = APos >> FClusterSizeBits;
  const std::int64_t offset = APos - (vcn << FClusterSizeBits);
  std::int64_t contiguous = 0;
  const NTFS_LCN lcn = FRunList->LookUp(vcn, contiguous);
  if (lcn == 0) return -1; // sparse: zeros are written the plain way
  contiguous = std::min(contiguous, FRunList->VCNCount() - vcn);
  const auto start = checkedMul<std::int64_t>(lcn, FClusterSize);
  const auto clusterBytes = checkedMul<std::int64_t>(contiguous, FClusterSize);
  if (!start || !clusterBytes || !checkedAdd<std::int64_t>(*start, offset)) return -1;
  const std::int64_t span = std::min({ASize, *clusterBytes - offset, std::min(FMappedSize, FInitializedSize) - APos});
  if (span <= 0) return -1;
  // A short copy may be the target's doing as well as the device's: the
  // caller goes on, and a read of what is left tells which.
  return device->CopyRange(*start + offset, span, AFd, APos);
}

std::int64_t TMFTRunListStream::ReadCompressed(std::int64_t APos, std::int64_t ASize, std::byte* ADest) {
  const std::int64_t unitBytes = std::int64_t{FUnitClusters} << FClusterSizeBits;
  std::int64_t wanted = std::min(ASize, FMappedSize - APos);
  std::int64_t delivered = 0;
  while (wanted > 0) {
    const std::int64_t unit = APos / unitBytes;
    DecodeUnit(unit);
    const std::int64_t offset = APos - unit * unitBytes;
    const std::int64_t n = std::min(wanted, unitBytes - offset);
    std::memcpy(ADest, FUnit.data() + offset, static_cast<std::size_t>(n));
    ADest += n;
    APos += n;
    wanted -= n;
    delivered += n;
  }
  return delivered;
}

void TMFTRunListStream::DecodeUnit(std::int64_t AUnit) {
  if (AUnit == FUnitIndex) return;
  const std::size_t unitBytes = std::size_t{FUnitClusters} << FClusterSizeBits;
  FUnit.assign(unitBytes, std::byte{0});
  FUnitIndex = AUnit;
  const NTFS_VCN first = AUnit * FUnitClusters;
  std::vector<NTFS_VCN> allocated;
  for (NTFS_VCN v = first; v < first + FUnitClusters; ++v)
    if (FRunList->VCN2LCN(v) != 0) allocated.push_back(v);
  if (allocated.empty()) return; // a sparse unit: zeros
  if (allocated.size() == FUnitClusters) {
    // Stored raw: it did not compress.
    for (std::size_t i = 0; i < allocated.size(); ++i)
      ReadCluster(allocated[i], 0, FClusterSize, FUnit.data() + (i << FClusterSizeBits));
    return;
  }
  std::vector<std::byte> packed(allocated.size() << FClusterSizeBits);
  for (std::size_t i = 0; i < allocated.size(); ++i)
    ReadCluster(allocated[i], 0, FClusterSize, packed.data() + (i << FClusterSizeBits));
  const TLznt1Result r = Lznt1Decompress(packed, FUnit);
  if (r.Status != TLznt1Status::Ok) {
    // What decoded before the damage stays; the rest of the unit is zeros,
    // and the stream remembers where its data stopped being trustworthy.
    std::fill(FUnit.begin() + static_cast<std::ptrdiff_t>(r.Written), FUnit.end(), std::byte{0});
    const std::int64_t at = AUnit * static_cast<std::int64_t>(unitBytes) + static_cast<std::int64_t>(r.Written);
    if (FDamagedAt < 0 || at < FDamagedAt) FDamagedAt = at;
  }
}

std::int64_t TMFTRunListStream::ReadPlain(std::int64_t APos, std::int64_t ASize, std::byte* dest) {
  NTFS_VCN vcn = APos >> FClusterSizeBits;
  auto offset = static_cast<std::uint32_t>(APos - (vcn << FClusterSizeBits));
  std::int64_t wanted = std::min(ASize, FMappedSize - APos);

  if (std::int64_t{offset} + wanted <= FClusterSize) {
    // Inside one cluster: straight into the caller's buffer.
    ReadCluster(vcn, offset, static_cast<std::uint32_t>(wanted), dest);
    return wanted;
  }
  // Across clusters, ending where the runs end; clusters that follow each
  // other on the volume are read in one go.
  std::int64_t delivered = 0;
  while (wanted > 0 && vcn < FRunList->VCNCount()) {
    std::int64_t contiguous = 1;
    const NTFS_LCN lcn = FRunList->LookUp(vcn, contiguous);
    // No more clusters than the request needs, so the byte count cannot overflow.
    contiguous = std::min({contiguous, FRunList->VCNCount() - vcn, (wanted + offset) / FClusterSize + 1});
    const std::int64_t span = std::min<std::int64_t>(wanted, contiguous * FClusterSize - offset);
    std::int64_t got = 0;
    if (lcn != 0)
      if (const auto start = checkedMul<std::int64_t>(lcn, FClusterSize))
        if (const auto at = checkedAdd<std::int64_t>(*start, offset))
          got = std::max<std::int64_t>(FVolumeStream->Read(*at, span, dest), 0);
    if (got < span) {
      if (lcn != 0) NoteUnread((vcn << FClusterSizeBits) + offset + got);
      std::memset(dest + got, 0, static_cast<std::size_t>(span - got));
    }
    dest += span;
    wanted -= span;
    delivered += span;
    const std::int64_t end = offset + span; // bytes from the start of cluster vcn
    vcn += end / FClusterSize;
    offset = static_cast<std::uint32_t>(end % FClusterSize);
  }
  return delivered;
}

} // namespace velmoran
