#include "recovery/mft_scan.h"

#include "platform/scope_exit.h"

#include "common/checked_math.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "common/byte_reader.h"
#include "common/checked_math.h"
#include "common/text.h"
#include "ntfs/ntfs_utils.h"
#include "progress/progress_ex.h"

namespace velmoran {
namespace {

std::int64_t Later(std::int64_t a, std::int64_t b) { return a > b ? a : b; }

// The latest change that $STANDARD_INFORMATION records: a file written into
// freed clusters has its data and record changed then, whatever its name
// says (ntfs-3g may leave a file without a name, and a folder's name keeps
// its creation time while its index grows).
std::int64_t StandardInformationDate(std::span<const std::byte> AValue) {
  return Later(readOr0<std::int64_t>(AValue, SI_CHANGE_TIME), readOr0<std::int64_t>(AValue, SI_LAST_WRITE_TIME));
}

} // namespace

void TTakenRanges::Add(const TItemInfo* AItem, std::span<const TTakenRange> ARanges) {
  if (ARanges.empty()) return;
  FIndex.push_back({AItem, static_cast<std::uint32_t>(FRanges.size()), static_cast<std::uint32_t>(ARanges.size())});
  FRanges.insert(FRanges.end(), ARanges.begin(), ARanges.end());
}

void TTakenRanges::Finish() {
  std::sort(FIndex.begin(), FIndex.end(), [](const TBlock& A, const TBlock& B) { return A.Item < B.Item; });
  FRanges.shrink_to_fit();
  FIndex.shrink_to_fit();
}

std::span<const TTakenRange> TTakenRanges::Of(const TItemInfo* AItem) const {
  const auto it = std::lower_bound(FIndex.begin(), FIndex.end(), AItem,
                                   [](const TBlock& B, const TItemInfo* I) { return B.Item < I; });
  if (it == FIndex.end() || it->Item != AItem) return {};
  return std::span(FRanges).subspan(it->First, it->Count);
}

void TClusterClaims::AddFile(PItemInfo AItem, std::span<const std::pair<std::int64_t, std::int64_t>> AClusters,
                             bool AHasList) {
  if (AHasList || Runs.size() > UINT32_MAX / 2) {
    Files.push_back({AItem, 0, kReadAgain});
    return;
  }
  const auto first = static_cast<std::uint32_t>(Runs.size());
  for (const auto& [from, to] : AClusters) Runs.push_back({from, to - from + 1});
  Files.push_back({AItem, first, static_cast<std::uint32_t>(Runs.size() - first)});
}

// What one pass over a base record (and its extension records) learns.
struct TMFTScan::TRecordFacts {
  TMFTRecord Header{};
  std::span<const std::byte> Standard; // the resident $STANDARD_INFORMATION value
  // The first $DATA: its size is read only for the records that become items.
  PMFTAttributeRecord FirstData;
  std::int64_t DataSize = -1; // from an extension record when the base record holds no $DATA
  bool HasList = false;
  std::int64_t SizeOfData() const {
    return !FirstData.empty() ? NTFSAttribute::GetAttributeDataSize(FirstData) : DataSize;
  }
  std::size_t DataRunsFrom = 0, DataRunsTo = 0; // the first $DATA's runs among the pending ones
};

TMFTScan::TMFTScan(PNTFSVolume AVolume, std::u16string ARootName, bool AFound)
    : FVolume(AVolume), FRootName(std::move(ARootName)), FFound(AFound),
      FUnitsPerCluster(std::max<std::int64_t>(AVolume->ClusterSize / TClusterClaims::kUnit, 1)) {}

TMFTScan::~TMFTScan() = default;

TScanResult TMFTScan::Run() {
  TScanResult result;
  RunInto(result);
  return result;
}

void TMFTScan::RunInto(TScanResult& AResult) {
  FResult = &AResult;
  if (FFound) {
    // One top folder for what the deep scan found, its lost items below it.
    FResult->Roots.Add(FVolume->RootDirRef, FVolume->RootDirRef, FRootName, true, false)->IsFound = true;
    FResult->Roots.Add(MakeMFTRef(1), FVolume->RootDirRef, u"???", true, true)->IsFound = true;
  } else {
    FResult->Roots.Add(FVolume->RootDirRef, MFT_REF{0}, FRootName, true, false);
    FResult->Roots.Add(MakeMFTRef(1), MFT_REF{0}, u"???", true, true);
  }
  if (!FResult->Claims) {
    FResult->Claims = std::make_unique<TClusterClaims>();
    FResult->Claims->Map.SetClusterCount(FVolume->NumberOfClusters * FUnitsPerCluster);
  }
  FListed.assign(static_cast<std::size_t>(FVolume->MFTRecordCount), false);
  if (WalkRecords()) {
    ClaimDroppedExtensions();
    WarnOfLosses();
  }
  FResult = nullptr;
}

namespace {

// The $MFT as the walk reads it: the megabyte being walked, and the one
// after it once anything there is asked for, stand in memory, and the reads
// of single records there (a base record's extension records lie mostly
// beside it) are served from it instead of the device. The walk moves on
// into the next megabyte without reading it twice.
class TWalkWindow final : public IStreamEx {
public:
  TWalkWindow(PStreamEx AInner, std::int64_t ABlock)
      : FInner(std::move(AInner)), FBlock(ABlock), FCurrent(static_cast<std::size_t>(ABlock)),
        FNext(static_cast<std::size_t>(ABlock)) {}
  // The walk's next block, from byte AStart, ABytes long: read, or taken from
  // what was read ahead. Its bytes, and whether all of it was delivered.
  std::span<std::byte> Load(std::int64_t AStart, std::int64_t ABytes, bool& AWhole) {
    if (FNextStart == AStart && FNextBytes == ABytes) {
      std::swap(FCurrent, FNext);
      AWhole = FNextWhole;
    } else {
      AWhole = Fill(FCurrent, AStart, ABytes);
    }
    FCurrentStart = AStart;
    FCurrentBytes = ABytes;
    FNextStart = -1;
    FNextBytes = 0;
    return std::span(FCurrent).first(static_cast<std::size_t>(ABytes));
  }

  std::int64_t Read(std::int64_t APos, std::int64_t ASize, void* ADest) override {
    if (ASize > 0 && ASize <= FBlock) {
      if (Serves(FCurrentStart, FCurrentBytes, APos, ASize)) return Copy(FCurrent, FCurrentStart, APos, ASize, ADest);
      if (FCurrentStart >= 0 && FNextStart < 0 && APos >= FCurrentStart + FCurrentBytes &&
          APos + ASize <= FCurrentStart + FCurrentBytes + FBlock) {
        FNextStart = FCurrentStart + FCurrentBytes;
        FNextBytes = std::min(FBlock, std::max<std::int64_t>(FInner->Size() - FNextStart, 0));
        FNextWhole = Fill(FNext, FNextStart, FNextBytes);
      }
      if (FNextWhole && Serves(FNextStart, FNextBytes, APos, ASize)) return Copy(FNext, FNextStart, APos, ASize, ADest);
    }
    return FInner->Read(APos, ASize, ADest);
  }
  std::int64_t Size() override { return FInner->Size(); }
  std::int64_t UnreadAt() const override { return FInner->UnreadAt(); }
  void ClearUnread() override { FInner->ClearUnread(); }

private:
  static bool Serves(std::int64_t AStart, std::int64_t ABytes, std::int64_t APos, std::int64_t ASize) {
    return AStart >= 0 && APos >= AStart && APos + ASize <= AStart + ABytes;
  }
  static std::int64_t Copy(const std::vector<std::byte>& AFrom, std::int64_t AStart, std::int64_t APos,
                           std::int64_t ASize, void* ADest) {
    std::memcpy(ADest, AFrom.data() + (APos - AStart), static_cast<std::size_t>(ASize));
    return ASize;
  }
  bool Fill(std::vector<std::byte>& ATo, std::int64_t AStart, std::int64_t ABytes) {
    FInner->ClearUnread();
    const std::int64_t got = std::max<std::int64_t>(FInner->Read(AStart, ABytes, ATo.data()), 0);
    if (got < ABytes) std::memset(ATo.data() + got, 0, static_cast<std::size_t>(ABytes - got));
    return got == ABytes && FInner->UnreadAt() < 0;
  }
  PStreamEx FInner;
  std::int64_t FBlock;
  std::vector<std::byte> FCurrent, FNext;
  std::int64_t FCurrentStart = -1, FCurrentBytes = 0, FNextStart = -1, FNextBytes = 0;
  bool FNextWhole = false;
};

} // namespace

bool TMFTScan::WalkRecords() {
  TProgressLevel level("Scanning drive...", FVolume->MFTRecordCount, "records", 100);
  // The $MFT is read a megabyte at a time; each record is fixed up in place
  // and looked at where it lies. Records the device could not deliver are
  // counted, and skipped. Meanwhile the volume reads its records through
  // the walk's window (extension records come from memory).
  const std::uint32_t recordSize = FVolume->MFTRecordSize;
  const std::int64_t batch = std::max<std::int64_t>(1, (std::int64_t{1} << 20) >> FVolume->MFTRecordSizeBits);
  const PStreamEx inner = FVolume->MFTDataStream;
  auto window = std::make_shared<TWalkWindow>(inner, batch * recordSize);
  FVolume->MFTDataStream = window;
  const TScopeExit restore([&] { FVolume->MFTDataStream = inner; });
  IStreamEx& mft = *inner;
  for (std::int64_t n = 0; n < FVolume->MFTRecordCount;) {
    const std::int64_t count = std::min(batch, FVolume->MFTRecordCount - n);
    const std::int64_t bytes = count * recordSize;
    const std::int64_t start = n * recordSize;
    bool whole = true;
    const std::span<std::byte> buffer = window->Load(start, bytes, whole);
    // Which records are whole: all of them, unless the read fell short.
    std::vector<bool> unread;
    if (!whole) {
      unread.assign(static_cast<std::size_t>(count), false);
      for (std::int64_t i = 0; i < count; ++i) {
        mft.ClearUnread();
        const std::int64_t one = mft.Read(start + i * recordSize, recordSize, buffer.data() + i * recordSize);
        unread[static_cast<std::size_t>(i)] = one < recordSize || mft.UnreadAt() >= 0;
      }
    }
    for (std::int64_t i = 0; i < count; ++i, ++n) {
      if (!unread.empty() && unread[static_cast<std::size_t>(i)]) {
        ++FUnreadRecords;
      } else {
        const auto record = buffer.subspan(static_cast<std::size_t>(i * recordSize), recordSize);
        NTFSUtils::FixupSectorEnds(record, readOr0<std::uint16_t>(record, 4), readOr0<std::uint16_t>(record, 6));
        ScanRecord(n, record);
      }
      // Every 16 records: the clock is not read for each one.
      if ((n & 15) == 0 && !ProgressEx::DoProgress(n)) return false;
    }
  }
  return ProgressEx::DoProgress(FVolume->MFTRecordCount);
}

void TMFTScan::CollectRuns(PMFTAttributeRecord AAttribute) {
  if (NTFSAttribute::IsResident(AAttribute)) return;
  const std::size_t at = readOr0<std::uint16_t>(
      AAttribute, offsetof(TMFTAttributeRecord, NonResidentPart) + offsetof(TMFTNonResidentPart, RunListOffset));
  if (at >= AAttribute.size()) return;
  // Decoded straight into the claims: no run list is built for them.
  DecodeMappingPairs(AAttribute.subspan(at), 0, 0, [&](NTFS_VCN, NTFS_LCN ALcn, std::int64_t ALength) {
    // Sparse runs claim nothing; runs past any volume (damage) neither.
    if (ALcn == 0 || ALength <= 0) return;
    const auto first = checkedMul<std::int64_t>(ALcn, FUnitsPerCluster);
    const auto last = checkedAdd<std::int64_t>(ALcn, ALength);
    const auto end = last ? checkedMul<std::int64_t>(*last, FUnitsPerCluster) : std::nullopt;
    if (first && end) FPendingRuns.emplace_back(*first, *end - 1);
  });
}

void TMFTScan::ScanRecord(std::int64_t N, std::span<const std::byte> ARecord) {
  const auto header = readAs<TMFTRecord>(ARecord, 0).value_or(TMFTRecord{});
  if (std::memcmp(header.Identifier, "FILE", 4) != 0) return;
  if (header.BaseMFTRecord.Value != 0) {
    NoteExtension(N, ARecord, header.BaseMFTRecord);
    return;
  }
  TRecordFacts facts = ReadBaseRecord(ARecord);
  if (facts.HasList) {
    ReadExtensionRecords(N, facts);
    // Each is read once: the volume keeps none of these records (its cache
    // would hold thousands of them, a few dozen bytes a record of the
    // volume).
    NTFSVolumeTrimUnusedNodes(FVolume);
  }
  PItemInfo item = MakeItem(N, facts);
  // (The name is made only for the few that begin with "$", not for every
  // record of the walk.)
  const std::span<const std::byte> fn = FName.Value(); // a whole $FILE_NAME value, or empty
  constexpr std::size_t kNameAt = offsetof(TMFTFilenameAttribute, NameLength) + 2;
  if (!fn.empty() && (facts.Header.Flags & MFT_RECORD_IS_DIRECTORY) == 0 && readOr0<std::uint16_t>(fn, kNameAt) == u'$')
    if (std::u16string name = NTFSUtils::GetFileName(fn); IsRecycleName(name))
      (FFound ? FResult->FoundRecycleNames : FResult->RecycleNames)
          .push_back({N, MFTRefNumber(readAs<MFT_REF>(fn, 0).value_or(MFT_REF{0})), std::move(name), item});
  const std::int64_t date =
      Later(readOr0<std::int64_t>(fn, offsetof(TMFTFilenameAttribute, ChangeTime)), StandardInformationDate(facts.Standard));
  if (item) {
    item->ChangeTime = date;
    item->ModificationTime = readOr0<std::int64_t>(facts.Standard, SI_CHANGE_TIME); // the data's last write
    if (!item->IsDirectory)
      FResult->Claims->AddFile(
          item, std::span(FPendingRuns).subspan(facts.DataRunsFrom, facts.DataRunsTo - facts.DataRunsFrom),
          facts.HasList);
  }
  const TClaimOwner owner = TClusterClaims::OwnerOf(N, FFound);
  for (const auto& [first, last] : FPendingRuns) FResult->Claims->Map.AddUsing(first, last, owner, date);
  // A file of a hundred thousand runs leaves no buffer of that size behind.
  if (FPendingRuns.capacity() > 4096) std::vector<std::pair<std::int64_t, std::int64_t>>().swap(FPendingRuns);
}

void TMFTScan::NoteExtension(std::int64_t N, std::span<const std::byte> ARecord, MFT_REF ABase) {
  // Extension records are never items; their runs are claimed through their
  // base record, or afterwards when that record lost track of them.
  PMFTAttributeRecord attribute;
  for (bool first = true; NTFSAttribute::FindInternal(first, ARecord, ATTR_ANY, 0, attribute); first = false)
    if (!NTFSAttribute::IsResident(attribute)) {
      FExtensions.emplace_back(N, ABase);
      return;
    }
}

TMFTScan::TRecordFacts TMFTScan::ReadBaseRecord(std::span<const std::byte> ARecord) {
  // One pass: names, the first $DATA, the standard information and the
  // runs of every non-resident attribute.
  TRecordFacts facts;
  facts.Header = readAs<TMFTRecord>(ARecord, 0).value_or(TMFTRecord{});
  FName.Clear();
  FPendingRuns.clear();
  PMFTAttributeRecord firstData;
  NTFSAttribute::ForEach(ARecord, [&](PMFTAttributeRecord attribute, std::uint32_t type) {
    if (type == ATTR_FILE_NAME) FName.Offer(NTFSAttribute::GetResidentData(attribute), /*AStays=*/true);
    else if (type == ATTR_DATA && firstData.empty()) firstData = attribute;
    else if (type == ATTR_ATTRIBUTE_LIST) facts.HasList = true;
    else if (type == ATTR_STANDARD_INFORMATION && facts.Standard.empty())
      facts.Standard = NTFSAttribute::GetResidentData(attribute);
    const std::size_t before = FPendingRuns.size();
    CollectRuns(attribute);
    if (attribute.data() == firstData.data()) {
      facts.DataRunsFrom = before;
      facts.DataRunsTo = FPendingRuns.size();
    }
  });
  facts.FirstData = firstData;
  return facts;
}

void TMFTScan::ReadExtensionRecords(std::int64_t N, TRecordFacts& AFacts) {
  // The rest of the file lives in extension records: each is walked once,
  // and its names count like the base record's.
  TNTFSNodeRef node(FVolume, MakeMFTRef(N));
  NTFSAttribute::ForEachExtensionRecord(node.Get(), [&](PNTFSNode ext) {
    const std::int64_t number = MFTRefNumber(ext->MFTNumber);
    if (number >= 0 && static_cast<std::size_t>(number) < FListed.size()) FListed[static_cast<std::size_t>(number)] = true;
    NTFSAttribute::ForEach(ext->Record(), [&](PMFTAttributeRecord a, std::uint32_t type) {
      if (type == ATTR_FILE_NAME) FName.Offer(NTFSAttribute::GetResidentData(a));
      else if (type == ATTR_DATA && AFacts.FirstData.empty() && AFacts.DataSize < 0 &&
               NTFSAttribute::Header(a).NonResidentPart.LowVCN == 0)
        AFacts.DataSize = NTFSAttribute::GetAttributeDataSize(a);
      CollectRuns(a);
    });
  });
}

PItemInfo TMFTScan::MakeItem(std::int64_t N, const TRecordFacts& AFacts) {
  const bool isDirectory = (AFacts.Header.Flags & MFT_RECORD_IS_DIRECTORY) != 0;
  const bool inUse = (AFacts.Header.Flags & MFT_RECORD_IN_USE) != 0;
  // Most records are live files: never items.
  if (inUse && !isDirectory && !FFound) return nullptr;
  const auto fn = readAs<TMFTFilenameAttribute>(FName.Value(), 0);
  const std::int64_t dataSize = AFacts.SizeOfData();
  const MFT_REF self = MakeMFTRef(N, AFacts.Header.SequenceNumber);
  // Found records are listed live or deleted: the volume's own metadata
  // among them (the system records and the files below $Extend) are not
  // the user's files. Their clusters are still claimed.
  constexpr std::int64_t kFirstUserRecord = 16, kExtendRecord = 11;
  if (FFound && (N < kFirstUserRecord || (fn && MFTRefNumber(fn->DirectoryFileReferenceNumber) == kExtendRecord)))
    return nullptr;
  if ((isDirectory || !inUse || FFound) && fn && MFTRefNumber(fn->DirectoryFileReferenceNumber) != N) {
    PItemInfo item = FResult->Items.Add(self, fn->DirectoryFileReferenceNumber, NTFSUtils::GetFileName(FName.Value()),
                                       isDirectory, !inUse);
    item->IsFound = FFound;
    item->DataSize = dataSize >= 0 ? dataSize : fn->DataSize;
    item->Attributes = fn->FileAttributes;
    item->CreationTime = fn->CreationTime;
    return item;
  }
  if (!fn && (!inUse || FFound) && !isDirectory && dataSize >= 0) {
    // A deleted file that lost every name still has its data: listed among
    // the lost items under a name made from its record number.
    PItemInfo item =
        FResult->Items.Add(self, MakeMFTRef(1), u"record-" + ToUtf16(std::to_string(N)), false, !inUse);
    item->IsFound = FFound;
    item->DataSize = dataSize;
    item->Attributes = readOr0<std::uint32_t>(AFacts.Standard, SI_FILE_ATTRIBUTES);
    item->CreationTime = readOr0<std::int64_t>(AFacts.Standard, SI_CREATION_TIME);
    return item;
  }
  return nullptr;
}

void TMFTScan::ClaimDroppedExtensions() {
  TMemBlock base(static_cast<std::int32_t>(FVolume->MFTRecordSize));
  TMemBlock ext(static_cast<std::int32_t>(FVolume->MFTRecordSize));
  // Only for a base record that is deleted and is still the one the
  // extension was written for.
  const auto readBase = [&](MFT_REF ABaseRef) {
    NTFSUtils::GetMFTRecord(FVolume, ABaseRef, base.Bytes());
    const auto header = readAs<TMFTRecord>(base.Bytes(), 0).value_or(TMFTRecord{});
    return std::memcmp(header.Identifier, "FILE", 4) == 0 && header.BaseMFTRecord.Value == 0 &&
           (header.Flags & MFT_RECORD_IN_USE) == 0 && MFTRefNames(ABaseRef, header.SequenceNumber, false);
  };
  std::vector<std::pair<std::int64_t, MFT_REF>> dropped;
  for (const auto& [number, baseRef] : FExtensions)
    if ((static_cast<std::size_t>(number) >= FListed.size() || !FListed[static_cast<std::size_t>(number)]) &&
        readBase(baseRef))
      dropped.emplace_back(number, baseRef);
  if (dropped.empty()) return;
  // The items of those base records (few): looked up once.
  std::vector<std::int64_t> wanted;
  for (const auto& [number, baseRef] : dropped) wanted.push_back(MFTRefNumber(baseRef));
  std::sort(wanted.begin(), wanted.end());
  std::unordered_map<std::int64_t, PItemInfo> owners;
  ForEachPointer<PItemInfo>(FResult->Items.List(), [&](PItemInfo i, TExListBookmark) {
    if (i->IsFound == FFound && std::binary_search(wanted.begin(), wanted.end(), MFTRefNumber(i->MFTNumber)))
      owners.emplace(MFTRefNumber(i->MFTNumber), i);
  });
  for (const auto& [number, baseRef] : dropped) {
    readBase(baseRef);
    const auto owner = owners.find(MFTRefNumber(baseRef));
    PItemInfo item = owner == owners.end() ? nullptr : owner->second;
    std::int64_t date = 0;
    if (item) {
      date = item->ChangeTime;
    } else {
      NTFSAttribute::ForEach(base.Bytes(), [&](PMFTAttributeRecord a, std::uint32_t type) {
        const auto value = NTFSAttribute::GetResidentData(a);
        if (type == ATTR_STANDARD_INFORMATION) date = Later(date, StandardInformationDate(value));
        if (type == ATTR_FILE_NAME)
          date = Later(date, readOr0<std::int64_t>(value, offsetof(TMFTFilenameAttribute, ChangeTime)));
      });
    }
    NTFSUtils::GetMFTRecord(FVolume, MakeMFTRef(number), ext.Bytes());
    FPendingRuns.clear();
    NTFSAttribute::ForEach(ext.Bytes(), [&](PMFTAttributeRecord a, std::uint32_t) { CollectRuns(a); });
    const TClaimOwner claimer = TClusterClaims::OwnerOf(MFTRefNumber(baseRef), FFound);
    for (const auto& [first, last] : FPendingRuns) FResult->Claims->Map.AddUsing(first, last, claimer, date);
  }
}

void TMFTScan::WarnOfLosses() const {
  if (FResult->Claims->Map.Overflowed())
    ProgressEx::Detail(pdsWarning, "The run lists of this volume claim far more clusters than it holds (a damaged "
                                   "volume): some claims were left out, and overwritten shares may be too low.");
  if (FUnreadRecords > 0)
    ProgressEx::Detail(pdsWarning, std::to_string(FUnreadRecords) +
                                       " MFT records could not be read (an I/O error or the end of the image); "
                                       "the files they describe are missing from the list.");
}

} // namespace velmoran
