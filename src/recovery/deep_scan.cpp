#include "recovery/deep_scan.h"

#include <algorithm>
#include <cstring>

#include "common/checked_math.h"
#include "common/byte_reader.h"
#include "ntfs/attribute.h"
#include "ntfs/ntfs_utils.h"
#include "ntfs/run_list.h"

namespace velmoran {
namespace {

// Where the records of an MFT lie: record indexes [First, First + Count)
// from byte Offset of the volume.
struct TExtent {
  std::int64_t First, Count, Offset;
};

// The extents of an MFT from its data runs, up to ARecords records.
std::vector<TExtent> ExtentsOf(const IMFTRunList& ARuns, std::uint32_t AClusterSize, std::uint32_t ARecordSize,
                               std::int64_t ARecords) {
  std::vector<TExtent> extents;
  for (std::int32_t i = 0; i < ARuns.ItemCount(); ++i) {
    const RunListElement run = ARuns.Item(i);
    if (!run.OnDisk()) continue;
    const auto from = checkedMul<std::int64_t>(run.VCN, AClusterSize);
    const auto bytes = checkedMul<std::int64_t>(run.Length, AClusterSize);
    const auto at = checkedMul<std::int64_t>(run.LCN, AClusterSize);
    const auto to = from && bytes ? checkedAdd<std::int64_t>(*from, *bytes) : std::nullopt;
    if (!to || !at) continue;
    // With clusters smaller than a record, a run may begin or end inside
    // a record: such a record is split between two places on the disk, and
    // its halves belong to no extent.
    const std::int64_t first = (*from + ARecordSize - 1) / ARecordSize;
    const std::int64_t end = std::min(*to / ARecordSize, ARecords);
    if (end > first) extents.push_back({first, end - first, *at + (first * ARecordSize - *from)});
  }
  return extents;
}

// The record number an extent puts at byte AOffset, or -1.
std::int64_t NumberAt(const std::vector<TExtent>& AExtents, std::int64_t AOffset, std::uint32_t ARecordSize) {
  for (const TExtent& e : AExtents)
    if (AOffset >= e.Offset && AOffset < e.Offset + e.Count * ARecordSize && (AOffset - e.Offset) % ARecordSize == 0)
      return e.First + (AOffset - e.Offset) / ARecordSize;
  return -1;
}

// The record at AOffset of the volume, when it is a whole FILE record:
// read into ARecord (of the volume's record size) and fixed up.
bool ReadFoundRecord(PNTFSVolume AVolume, std::int64_t AOffset, std::vector<std::byte>& ARecord) {
  std::int64_t number = -1;
  if (AVolume->Device->Read(AOffset, static_cast<std::int64_t>(ARecord.size()), ARecord.data()) !=
          static_cast<std::int64_t>(ARecord.size()) ||
      !IsWholeFileRecord(ARecord, number))
    return false;
  const auto header = readAs<TMFTRecord>(ARecord, 0).value_or(TMFTRecord{});
  NTFSUtils::FixupSectorEnds(ARecord, header.UsaOffset, header.UsaCount);
  return true;
}

// Calls AVisit(run) for each run on disk of the record's attributes that
// lie in clusters.
template <class F>
void ForEachRunOnDisk(std::span<std::byte> ARecord, MFTRunList& ARuns, F&& AVisit) {
  PMFTAttributeRecord a;
  for (bool first = true; NTFSAttribute::FindInternal(first, ARecord, ATTR_ANY, 0, a); first = false) {
    if (NTFSAttribute::IsResident(a)) continue;
    ARuns.Clear();
    NTFSAttribute::RunListAddNonResidentPart(a, ARuns);
    for (std::int32_t k = 0; k < ARuns.ItemCount(); ++k)
      if (const auto run = ARuns.Item(k); run.OnDisk()) AVisit(run);
  }
}

// The clusters that the files of a set of records hold, as ranges by their
// first cluster, each with the farthest cluster any range up to it reaches.
class THeldClusters {
public:
  THeldClusters(PNTFSVolume AVolume, const std::vector<TRecordFragment>& AFragments) {
    const std::uint32_t rs = AVolume->MFTRecordSize;
    std::vector<std::byte> record(rs);
    MFTRunList runs;
    for (const TRecordFragment& f : AFragments)
      for (std::int64_t i = 0; i < f.Count; ++i)
        if (ReadFoundRecord(AVolume, f.Offset + i * rs, record))
          ForEachRunOnDisk(record, runs, [&](const RunListElement& run) {
            FRanges.emplace_back(run.LCN, run.LCN + run.Length - 1);
          });
    std::sort(FRanges.begin(), FRanges.end());
    FReach.reserve(FRanges.size());
    for (const auto& [first, last] : FRanges) FReach.push_back(FReach.empty() ? last : std::max(FReach.back(), last));
  }

  // Whether any cluster of [AFirst, ALast] is held.
  bool Overlaps(std::int64_t AFirst, std::int64_t ALast) const {
    const auto end = std::upper_bound(FRanges.begin(), FRanges.end(), std::pair{ALast, INT64_MAX});
    return end != FRanges.begin() && FReach[static_cast<std::size_t>(end - FRanges.begin() - 1)] >= AFirst;
  }

private:
  std::vector<std::pair<std::int64_t, std::int64_t>> FRanges;
  std::vector<std::int64_t> FReach;
};

} // namespace

TFormerRecords SortFoundRecords(PNTFSVolume AVolume, const std::vector<TRecordFragment>& AFragments,
                                const TClaimedProc& AClaimed) {
  TFormerRecords out;
  const std::uint32_t rs = AVolume->MFTRecordSize;
  std::vector<TExtent> current;
  // Where record 0 of the $MFT's first extent lies. The boot sector's
  // cluster numbers are outside input: one past any volume stands for none.
  std::int64_t base = checkedMul<std::int64_t>(AVolume->MFTLcn, AVolume->ClusterSize).value_or(INT64_MIN);
  if (const auto* stream = dynamic_cast<const TMFTRunListStream*>(AVolume->MFTDataStream.get())) {
    current = ExtentsOf(*stream->RunList(), AVolume->ClusterSize, rs, AVolume->MFTRecordCount);
    if (!current.empty()) base = current.front().Offset - current.front().First * rs;
  }
  const std::int64_t mirror =
      AVolume->MFTMirrLcn >= 0 ? checkedMul<std::int64_t>(AVolume->MFTMirrLcn, AVolume->ClusterSize).value_or(INT64_MIN)
                               : INT64_MIN;
  if (AVolume->MFTLcn < 0) {
    // No MFT is known (every copy of its own record is gone): its first
    // extent is taken to be the longest run of records that begins with
    // the system records, where record 0 would lie on a cluster boundary.
    base = INT64_MIN;
    std::int64_t longest = 0;
    for (const TRecordFragment& f : AFragments) {
      const std::int64_t start = f.Offset - f.FirstNumber * rs;
      if (f.FirstNumber < 16 && f.Count > longest && start > 0 && start % AVolume->ClusterSize == 0) {
        longest = f.Count;
        base = start;
      }
    }
  }

  // Record by record, in runs: what the $MFT holds is the normal scan's,
  // the mirror's copies are nobody's; the rest is sorted below.
  std::vector<TRecordFragment> rest;
  for (const TRecordFragment& f : AFragments) {
    for (std::int64_t i = 0; i < f.Count; ++i) {
      const std::int64_t offset = f.Offset + i * rs;
      const std::int64_t number = f.FirstNumber + i;
      if (NumberAt(current, offset, rs) >= 0) {
        ++out.Current;
        continue;
      }
      if (number < 4 && offset == mirror + number * rs) continue;
      if (!rest.empty() && rest.back().Offset + rest.back().Count * rs == offset && rest.back().End() == number)
        ++rest.back().Count;
      else
        rest.push_back({number, 1, offset});
    }
  }

  // A former MFT's own record 0, when one survived, tells where its other
  // extents lie.
  std::vector<TExtent> former;
  for (const TRecordFragment& f : rest) {
    if (f.FirstNumber != 0 || f.Offset % AVolume->ClusterSize != 0) continue;
    std::vector<std::byte> record(rs);
    if (AVolume->Device->Read(f.Offset, rs, record.data()) != rs ||
        !IsMFTOwnRecord(record, f.Offset / AVolume->ClusterSize))
      continue;
    PMFTAttributeRecord data;
    MFTRunList runs;
    if (NTFSAttribute::FindInternal(true, record, ATTR_DATA, 0, data)) NTFSAttribute::RunListAddNonResidentPart(data, runs);
    const auto more = ExtentsOf(runs, AVolume->ClusterSize, rs, INT64_MAX / 2);
    former.insert(former.end(), more.begin(), more.end());
  }
  std::vector<TRecordFragment> others;
  for (const TRecordFragment& f : rest) {
    const bool inPlace = f.Offset - f.FirstNumber * rs == base;
    if (inPlace || NumberAt(former, f.Offset, rs) == f.FirstNumber)
      out.Found.push_back(f);
    else
      others.push_back(f);
  }
  const auto taken = [&](const TRecordFragment& AFragment) {
    for (const TRecordFragment& f : out.Found)
      if (AFragment.FirstNumber < f.End() && f.FirstNumber < AFragment.End()) return true;
    return false;
  };
  // The clusters the former MFT's files held: records inside them belong
  // to those files (a volume image stored on the volume).
  const THeldClusters held(AVolume, others.empty() ? std::vector<TRecordFragment>{} : out.Found);
  const auto heldByFormer = [&](const TRecordFragment& f) {
    const std::int64_t c = AVolume->ClusterSize;
    return held.Overlaps(f.Offset / c, (f.Offset + f.Count * rs - 1) / c);
  };
  std::vector<TRecordFragment> more;
  for (const TRecordFragment& f : others) {
    if (f.FirstNumber >= 16 && !taken(f) && !heldByFormer(f) && !(AClaimed && AClaimed(f.Offset, f.Count * rs)))
      more.push_back(f);
    else
      out.Foreign += f.Count;
  }
  out.Found.insert(out.Found.end(), more.begin(), more.end());
  return out;
}

std::vector<std::pair<std::int64_t, std::int64_t>> SystemFileBytes(PNTFSVolume AVolume) {
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  if (AVolume->MFTRecordCount < 16) return ranges;
  std::vector<std::byte> record(AVolume->MFTRecordSize);
  MFTRunList runs;
  for (std::int64_t n = 1; n < 16; ++n) {
    NTFSUtils::GetMFTRecord(AVolume, MakeMFTRef(n), record);
    ForEachRunOnDisk(record, runs, [&](const RunListElement& run) {
      const auto at = checkedMul<std::int64_t>(run.LCN, AVolume->ClusterSize);
      const auto bytes = checkedMul<std::int64_t>(run.Length, AVolume->ClusterSize);
      if (at && bytes) ranges.emplace_back(*at, *bytes);
    });
  }
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

std::uint32_t FormerClusterSize(PNTFSVolume AVolume, const std::vector<TRecordFragment>& AFound) {
  const std::uint32_t rs = AVolume->MFTRecordSize;
  // The first cluster of up to 32 folders' index blocks, from the first
  // 4096 records read.
  constexpr std::size_t kSample = 32;
  constexpr std::int64_t kRecordsRead = 4096;
  std::vector<std::int64_t> blocks;
  std::vector<std::byte> record(rs);
  std::int64_t read = 0;
  for (const TRecordFragment& f : AFound)
    for (std::int64_t i = 0; i < f.Count && blocks.size() < kSample && read < kRecordsRead; ++i, ++read) {
      if (!ReadFoundRecord(AVolume, f.Offset + i * rs, record)) continue;
      PMFTAttributeRecord index;
      if (!NTFSAttribute::FindInternal(true, record, ATTR_INDEX_ALLOCATION, 0, index) ||
          NTFSAttribute::IsResident(index))
        continue;
      MFTRunList runs;
      NTFSAttribute::RunListAddNonResidentPart(index, runs);
      if (runs.ItemCount() > 0 && runs.Item(0).OnDisk() && runs.Item(0).VCN == 0) blocks.push_back(runs.Item(0).LCN);
    }
  std::uint32_t best = AVolume->ClusterSize;
  std::int64_t bestHits = 0;
  for (std::uint32_t cluster = 512; cluster <= 65536; cluster *= 2) {
    std::int64_t hits = 0;
    for (const std::int64_t lcn : blocks) {
      char magic[4] = {};
      const auto at = checkedMul<std::int64_t>(lcn, cluster);
      if (at && AVolume->Device->Read(*at, 4, magic) == 4 && std::memcmp(magic, "INDX", 4) == 0) ++hits;
    }
    // The volume's own size wins a tie.
    if (hits > bestHits || (hits == bestHits && hits > 0 && cluster == AVolume->ClusterSize)) {
      best = cluster;
      bestHits = hits;
    }
  }
  return best;
}

TFormerRecords FindFormerRecords(PNTFSVolume AVolume, const TClaimedProc& AClaimed, TRecordSearch* ASearch) {
  // To the device's end: the volume's last clusters and the sectors past
  // them, which a former volume of smaller clusters may have used.
  const auto end = checkedMul<std::int64_t>(AVolume->NumberOfClusters, AVolume->ClusterSize);
  const std::int64_t size = AVolume->Device->Size();
  const std::int64_t to = size > 0 ? size : end.value_or(0);
  TRecordSearch fresh{AVolume->MFTRecordSize, NTFS_FIXUP_STRIDE, 0, {}};
  TRecordSearch& search = ASearch && ASearch->RecordSize == fresh.RecordSize && ASearch->Align == fresh.Align
                              ? *ASearch
                              : (ASearch ? *ASearch = fresh : fresh);
  ContinueRecordSearch(*AVolume->Device, to, search);
  return SortFoundRecords(AVolume, search.Fragments, AClaimed);
}

} // namespace velmoran
