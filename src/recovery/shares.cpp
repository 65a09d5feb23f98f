/*
 * Measures, for each deleted file in AClaims, how much of its on-disk space the claim map counts
 * as used, given the file's own owner and ChangeTime, and stores that share as OverwritePercent. A
 * file's runs come from AClaims.Runs when the walk kept them; otherwise they are read again from
 * its MFT record through ReadDataRuns and scaled from clusters to claim units. With ATaken,
 * KeepTaken turns each overwritten file's runs into merged ranges, and ATaken->Finish runs once
 * after the loop. One run list and one record buffer are reused across all files.
 */
#include "recovery/shares.h"

#include <algorithm>

#include "common/byte_reader.h"
#include "common/checked_math.h"
#include "ntfs/attribute.h"
#include "ntfs/ntfs_utils.h"
#include "progress/progress_ex.h"

namespace velmoran {
namespace {

// True when the record holds an $ATTRIBUTE_LIST, so its attributes may lie in other records and a
// lookup in this record alone may miss $DATA.
bool HasAttributeList(std::span<const std::byte> ARecord) {
  PMFTAttributeRecord list;
  return NTFSAttribute::FindInternal(true, ARecord, ATTR_ATTRIBUTE_LIST, 0, list);
}

// The runs of the file's first $DATA, read from its record.
void ReadDataRuns(PNTFSVolume AVolume, const TItemInfo& AItem, TMemBlock& ARecord, IMFTRunList& ARuns) {
  // Cleared first, so a file whose $DATA is not found leaves an empty list rather than the
  // previous file's runs.
  ARuns.Clear();
  NTFSUtils::GetMFTRecord(AVolume, AItem.MFTNumber, ARecord.Bytes());
  PMFTAttributeRecord data;
  if (!HasAttributeList(ARecord.Bytes())) {
    if (NTFSAttribute::FindInternal(true, ARecord.Bytes(), ATTR_DATA, 0, data))
      NTFSAttribute::RunListAddNonResidentPart(data, ARuns);
  } else {
    // With an attribute list, the search goes through the node, not this one record, and the runs
    // are built from the first $DATA it finds.
    TNTFSNodeRef node(AVolume, AItem.MFTNumber);
    TAttributeSearch search(node.Get());
    if (search.FindFirst(ATTR_DATA, 0)) NTFSAttribute::RunListBuild(search.Rec(), ARuns);
  }
}

// Who took what of a file's runs: in the file's order, neighbouring
// stretches of one owner merged, at most kMaxTakenRanges of them (the last
// one then reaches to the end of what was taken).
void KeepTaken(const TDriveMap& AMap, TClaimOwner ASelf, std::int64_t ADate,
               const std::vector<std::pair<std::int64_t, std::int64_t>>& ARuns, std::vector<TTakenRange>& ATaken) {
  for (const auto& [first, length] : ARuns) {
    std::vector<TTakenRange> here;
    AMap.ForEachUse(first, first + length - 1, ASelf, ADate,
                    [&](std::int64_t ALo, std::int64_t AHi, TClaimOwner AOwner) { here.push_back({ALo, AHi, AOwner}); });
    // Sorted by start, because the merge below relies on ranges arriving in ascending order within
    // a run.
    std::sort(here.begin(), here.end(), [](const TTakenRange& A, const TTakenRange& B) { return A.First < B.First; });
    for (const TTakenRange& r : here) {
      // Merged only with the same owner, when the range starts no later than one past the last end
      // and not before its start. Example: back {100,109,A} with r {110,120,A} becomes
      // {100,120,A}; r {50,60,A} starts a new entry.
      if (!ATaken.empty() && ATaken.back().Owner == r.Owner && r.First <= ATaken.back().Last + 1 &&
          r.First >= ATaken.back().First) {
        ATaken.back().Last = std::max(ATaken.back().Last, r.Last);
      } else if (ATaken.size() < kMaxTakenRanges) {
        ATaken.push_back(r);
      } else {
        // Once kMaxTakenRanges entries exist, the last one absorbs everything later, whatever its
        // owner: back {300,310,A} with r {500,510,B} becomes {300,510,A}.
        ATaken.back().Last = std::max(ATaken.back().Last, r.Last);
      }
    }
  }
}

} // namespace

void MeasureOverwrittenShares(PNTFSVolume AVolume, const TClusterClaims& AClaims, PNTFSVolume AFound,
                              TTakenRanges* ATaken) {
  // Progress counts files. A false DoProgress stops the loop, and later files keep their previous
  // OverwritePercent.
  TProgressLevel level("Analyzing deleted files...", static_cast<std::int64_t>(AClaims.Files.size()), "objects", 100);
  auto runs = MFTRunList::New();
  std::vector<TTakenRange> taken; // one file's, before they join the others
  TMemBlock record(AVolume ? static_cast<std::int32_t>(AVolume->MFTRecordSize) : 0);
  for (std::size_t k = 0; k < AClaims.Files.size(); ++k) {
    const TClusterClaims::TFile& file = AClaims.Files[k];
    PItemInfo item = file.Item;
    std::int64_t overwritten = 0, onDisk = 0;
    const TClaimOwner self = TClusterClaims::OwnerOf(*item);
    std::vector<std::pair<std::int64_t, std::int64_t>> mine; // the runs, for the second look below
    // Each stretch counts wholly toward onDisk and by its used part toward overwritten. Runs are
    // kept in mine from the first overwritten one onward, since earlier untouched runs add nothing
    // to KeepTaken.
    const auto claim = [&](std::int64_t ALcn, std::int64_t ALength) {
      onDisk += ALength;
      const std::int64_t used = AClaims.Map.IsUsed(ALcn, ALcn + ALength - 1, self, item->ChangeTime);
      overwritten += used;
      if (ATaken && (used > 0 || !mine.empty())) mine.emplace_back(ALcn, ALength);
    };
    // kReadAgain marks files whose runs the walk did not keep; the others own Count entries of
    // AClaims.Runs starting at First.
    if (file.Count != TClusterClaims::kReadAgain) {
      for (std::uint32_t i = 0; i < file.Count; ++i) {
        const auto& [lcn, length] = AClaims.Runs[file.First + i];
        claim(lcn, length);
      }
    } else if (PNTFSVolume from = item->IsFound ? AFound : AVolume) {
      ReadDataRuns(from, *item, record, *runs);
      // Claim units per cluster, at least 1. With 8 units, LCN 10 of length 3 becomes first 80,
      // length 24.
      const std::int64_t units = std::max<std::int64_t>(from->ClusterSize / TClusterClaims::kUnit, 1);
      for (std::int32_t i = 0; i < runs->ItemCount(); ++i) {
        const auto run = runs->Item(i);
        const auto first = checkedMul<std::int64_t>(run.LCN, units);
        const auto length = checkedMul<std::int64_t>(run.Length, units);
        // Runs not on disk, and runs whose scaled position or length overflows, are left out of
        // both counts.
        if (run.OnDisk() && first && length) claim(*first, *length);
      }
    }
    if (ATaken && overwritten > 0) {
      taken.clear();
      KeepTaken(AClaims.Map, self, item->ChangeTime, mine, taken);
      ATaken->Add(item, taken);
    }
    // One file of many thousand runs leaves no list of that size behind.
    if (runs->ItemCount() > 4096) runs = MFTRunList::New();
    // A file with nothing on disk gets 0. With onDisk 24 and overwritten 6, the share is 25.0.
    item->OverwritePercent = onDisk == 0 ? 0.0 : static_cast<double>(overwritten) / static_cast<double>(onDisk) * 100.0;
    // Capped at 100 should the used units counted exceed those on disk.
    if (item->OverwritePercent > 100.0) item->OverwritePercent = 100.0;
    if (!ProgressEx::DoProgress(static_cast<std::int64_t>(k))) break;
  }
  // Also reached after a cancel, so what was gathered so far is finished.
  if (ATaken) ATaken->Finish();
}

} // namespace velmoran
