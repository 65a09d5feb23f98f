// The first stage of a scan: one walk of the $MFT. Every directory and
// deleted file becomes an item, and every record's clusters are claimed in
// the cluster usage map, so that the next stage can tell which deleted
// files' clusters later files took.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/slab_pool.h"
#include "ntfs/attribute.h"
#include "ntfs/drive_map.h"
#include "ntfs/volume.h"
#include "ntfs/record_search.h"
#include "recovery/items.h"
#include "recovery/recycle_bin.h"

namespace velmoran {

// The clusters a walk saw claimed: the map of every record's claims, and
// the runs on disk of each deleted file's data as the walk decoded them, so
// that the shares need no second read of the $MFT. They count in units of
// kUnit bytes whatever the volume's clusters: the records of a former MFT
// may describe clusters of another size than the volume has now.
struct TClusterClaims {
  static constexpr std::int64_t kUnit = 256; // the smallest cluster NTFS can have
  static constexpr std::uint32_t kReadAgain = UINT32_MAX; // the data are spread over extension records
  // Who claims: a record of the volume's $MFT by its number; a record the
  // deep scan found by its number with kFound set; or one of the two below.
  static constexpr TClaimOwner kFound = TClaimOwner{1} << 62;
  static constexpr TClaimOwner kUnrescued = UINT64_MAX; // what a rescue did not save
  static constexpr TClaimOwner kNobody = UINT64_MAX - 1; // no claim's owner
  static TClaimOwner OwnerOf(std::int64_t ARecord, bool AFound) {
    return static_cast<TClaimOwner>(ARecord) | (AFound ? kFound : 0);
  }
  static TClaimOwner OwnerOf(const TItemInfo& AItem) { return OwnerOf(MFTRefNumber(AItem.MFTNumber), AItem.IsFound); }
  struct TFile {
    PItemInfo Item;
    std::uint32_t First; // into Runs
    std::uint32_t Count; // or kReadAgain
  };

  TDriveMap Map;
  // Chunked: they grow without copying themselves, which at a scan's peak
  // would hold twice their size.
  TChunkedArray<TFile> Files;
  TChunkedArray<std::pair<std::int64_t, std::int64_t>> Runs; // first unit and length

  // AClusters: the first and last unit of each run on disk of the file's
  // first $DATA; with AHasList they are incomplete and read again.
  void AddFile(PItemInfo AItem, std::span<const std::pair<std::int64_t, std::int64_t>> AClusters, bool AHasList);
};

// A stretch of a deleted file's units (first and last) that a later claim
// took, and its owner.
struct TTakenRange {
  std::int64_t First;
  std::int64_t Last;
  TClaimOwner Owner;
  bool operator==(const TTakenRange&) const = default;
};

// The stretches later files took of each overwritten file, in one array (a
// block per file, in the order the shares met them) with an index by item:
// tens of thousands of files make no allocation each.
class TTakenRanges {
public:
  // AItem's stretches; each file once, then Finish before any look-up.
  void Add(const TItemInfo* AItem, std::span<const TTakenRange> ARanges);
  void Finish();
  // What was kept of AItem (empty: nothing taken, or not kept).
  std::span<const TTakenRange> Of(const TItemInfo* AItem) const;
  std::size_t Files() const { return FIndex.size(); }

private:
  struct TBlock {
    const TItemInfo* Item;
    std::uint32_t First, Count;
  };
  std::vector<TTakenRange> FRanges;
  std::vector<TBlock> FIndex; // by item once finished
};

// What a walk of the $MFT found.
struct TScanResult {
  TItemList Roots; // the drive's root and the root of lost items ("???"); the deep scan's too
  TItemList Items; // directories and deleted files, in record order (then the deep scan's)
  // Where the deep scan found records that belong to no current $MFT: the
  // recovery reads its files' records there again.
  std::vector<TRecordFragment> Found;
  std::uint32_t FoundClusterSize = 0; // the clusters their runs count in
  // The records with Recycle Bin names of the volume's own $MFT, and the
  // original names and paths their $I partners give the listed $R files.
  std::vector<TRecycleName> RecycleNames;
  std::vector<TRecycleName> FoundRecycleNames; // the same among the deep scan's records
  std::unordered_map<PItemInfo, TRecycleInfo> Recycled;
  // Made by the walk and kept until the shares are measured: then it goes,
  // as it is the scan's largest part.
  std::unique_ptr<TClusterClaims> Claims;
  // What the shares found taken of each deleted file that later files
  // overwrote: the units and who took them, so that the file's story can
  // name them after the claims are gone.
  TTakenRanges Taken;
};

class TMFTScan {
public:
  // The walk of AVolume, whose root is listed as ARootName. With AFound the
  // records are those the deep scan found (NTFSVolumeOverRecords): every
  // file they hold is listed, in use at the time or not, as found items
  // below a root of their own.
  TMFTScan(PNTFSVolume AVolume, std::u16string ARootName, bool AFound = false);
  ~TMFTScan();
  TMFTScan(const TMFTScan&) = delete;
  TMFTScan& operator=(const TMFTScan&) = delete;

  // Walks every record under a progress level. A cancelled walk returns
  // what it had found.
  TScanResult Run();
  // The same, adding to what AResult holds (its claims too).
  void RunInto(TScanResult& AResult);

private:
  struct TRecordFacts;
  PNTFSVolume FVolume;
  std::u16string FRootName;
  bool FFound;
  std::int64_t FUnitsPerCluster; // claims count in TClusterClaims::kUnit
  TScanResult* FResult = nullptr;
  TFileNameChoice FName; // the name the current record is listed by
  // Runs of the current record, claimed once its date is known.
  std::vector<std::pair<std::int64_t, std::int64_t>> FPendingRuns;
  // Extension records that some base record's attribute list names.
  std::vector<bool> FListed;
  // Extension records holding runs, with the base record they name.
  std::vector<std::pair<std::int64_t, MFT_REF>> FExtensions;
  std::int64_t FUnreadRecords = 0;

  // Reads the $MFT a megabyte at a time; false when cancelled.
  bool WalkRecords();
  // One record: an item when it is a directory or a deleted file, and its
  // clusters in the cluster map.
  void ScanRecord(std::int64_t N, std::span<const std::byte> ARecord);
  void NoteExtension(std::int64_t N, std::span<const std::byte> ARecord, MFT_REF ABase);
  TRecordFacts ReadBaseRecord(std::span<const std::byte> ARecord);
  void ReadExtensionRecords(std::int64_t N, TRecordFacts& AFacts);
  PItemInfo MakeItem(std::int64_t N, const TRecordFacts& AFacts);
  void CollectRuns(PMFTAttributeRecord AAttribute);
  // The runs of extension records whose deleted base record no longer lists
  // them: they still claim their clusters for that file.
  void ClaimDroppedExtensions();
  void WarnOfLosses() const;
};

} // namespace velmoran
