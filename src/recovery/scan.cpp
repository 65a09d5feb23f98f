// The scan: every directory and deleted file of a volume becomes an item,
// every deleted file gets the share of its clusters that later files claim,
// and the items form a browse tree under the drive root and the root of lost
// items ("???").
#include <algorithm>
#include <cstring>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/byte_reader.h"
#include "common/checked_math.h"
#include "common/slab_pool.h"
#include "platform/exception.h"
#include "common/text.h"
#include "ntfs/attribute.h"
#include "ntfs/volume.h"
#include "progress/progress_ex.h"
#include "recovery/file_mask.h"
#include "recovery/recovery_context.h"

namespace velmoran {

void TNTFSRecoveryContext::RequireReadable(PNTFSVolume AVolume, const std::string& ADrive) {
  if (!AVolume->Initialized)
    throw Exception("The boot sector of " + ADrive +
                    " could not be read (an I/O error, or the source is empty). Check that the disk is connected "
                    "and readable, or choose another source.");
}

void TNTFSRecoveryContext::WarnIfShort(PNTFSVolume AVolume) {
  const std::int64_t have = AVolume->Device->Size();
  if (have < 0 || AVolume->ClusterSize == 0) return;
  // Compared in clusters: a damaged total-sectors field may describe a
  // volume whose size in bytes does not fit in 64 bits.
  const auto clusters = static_cast<std::uint64_t>(AVolume->NumberOfClusters);
  if (clusters <= static_cast<std::uint64_t>(have) / AVolume->ClusterSize) return;
  const auto want = checkedMul<std::int64_t>(AVolume->NumberOfClusters, AVolume->ClusterSize);
  const std::string size = want && *want > 0 ? std::to_string(*want) + " bytes"
                                             : std::to_string(clusters) + " clusters of " +
                                                   std::to_string(AVolume->ClusterSize) + " bytes";
  ProgressEx::Detail(pdsWarning, "The source holds " + std::to_string(have) +
                                     " bytes, but its boot sector describes a volume of " + size +
                                     " (a truncated image or a failing disk): files stored past the end "
                                     "cannot be read and are reported when recovered.");
}

void TNTFSRecoveryContext::ProcessScan() {
  TBusyScope busy(*this);
  DoClear();
  const std::string drive{GetSourceDriveLetter(), ':'};
  PNTFSVolume volume = NTFSVolumeInit(drive);
  {
    TProgressLevel scanning("Scanning...", 3, "", 100);
    TNTFSVolumeRef ref(volume);
    try {
      RequireReadable(volume, drive);
      WarnIfShort(volume);
      NewItemInfo(FRootItems, volume->RootDirRef, MFT_REF{0}, ToUtf16Drive(GetSourceDriveLetter()), true, false);
      NewItemInfo(FRootItems, MakeMFTRef(1), MFT_REF{0}, u"???", true, true);
      ScanMFT(volume, FItems);
      ProgressEx::DoProgress(1);
      AnalyzeDeletedItems(volume, FItems);
      // The shares are known: the cluster map has done its work, and its
      // memory goes before the tree is built.
      FDriveMap->Clear();
      ProgressEx::DoProgress(2);
      BuildTree(FRootItems, FItems, FMask, FTreeItems);
      ProgressEx::DoProgress(3);
    } catch (const std::exception& e) {
      ShowMessage(e.what());
      DoClear();
    }
    if (!ProgressEx::IsCanceled()) ProgressEx::Detail(pdsInformation, "Scanning completed.");
  }
}

std::u16string TNTFSRecoveryContext::ToUtf16Drive(char ALetter) {
  return std::u16string{static_cast<char16_t>(static_cast<unsigned char>(ALetter)), u':'};
}

void TNTFSRecoveryContext::Search() {
  TBusyScope busy(*this);
  BuildTree(FRootItems, FItems, FMask, FTreeItems);
}

namespace {

std::int64_t Later(std::int64_t a, std::int64_t b) { return a > b ? a : b; }

// The latest change that $STANDARD_INFORMATION records: a file written into
// freed clusters has its data and record changed then, whatever its name
// says (ntfs-3g may leave a file without a name, and a folder's name keeps
// its creation time while its index grows).
std::int64_t StandardInformationDate(std::span<const std::byte> AValue) {
  return Later(readOr0<std::int64_t>(AValue, SI_CHANGE_TIME), readOr0<std::int64_t>(AValue, SI_LAST_WRITE_TIME));
}

bool HasAttributeList(std::span<const std::byte> ARecord) {
  PMFTAttributeRecord list;
  return NTFSAttribute::FindInternal(true, ARecord, ATTR_ATTRIBUTE_LIST, 0, list);
}

} // namespace

struct TNTFSRecoveryContext::TDataRuns {
  static constexpr std::uint32_t kReadAgain = UINT32_MAX; // the data are spread over extension records
  struct TEntry {
    PItemInfo Item;
    std::uint32_t First; // into Runs
    std::uint32_t Count;
  };
  // Chunked: they grow without copying themselves, which at a scan's peak
  // would hold twice their size.
  TChunkedArray<TEntry> Entries;
  TChunkedArray<std::pair<std::int64_t, std::int64_t>> Runs; // first cluster and length, on disk only

  // ADataRuns: the first and last cluster of each run on disk of the file's
  // first $DATA, as the walk collected them for the cluster map.
  void Add(PItemInfo AItem, std::span<const std::pair<std::int64_t, std::int64_t>> ADataRuns, bool AHasList) {
    if (AHasList || Runs.size() > UINT32_MAX / 2) {
      Entries.push_back({AItem, 0, kReadAgain});
      return;
    }
    const auto first = static_cast<std::uint32_t>(Runs.size());
    for (const auto& [from, to] : ADataRuns) Runs.push_back({from, to - from + 1});
    Entries.push_back({AItem, first, static_cast<std::uint32_t>(Runs.size() - first)});
  }
};

struct TNTFSRecoveryContext::TScanState {
  PMFTRunList Runs = MFTRunList::New();
  TFileNameChoice Name; // the name the record is listed by
  // Runs of the current record, registered once its date is known.
  std::vector<std::pair<std::int64_t, std::int64_t>> PendingRuns;
  // Extension records that some base record's attribute list names.
  std::vector<bool> Listed;
  // Extension records holding runs, with the base record they name.
  std::vector<std::pair<std::int64_t, MFT_REF>> Extensions;
  std::int64_t UnreadRecords = 0;

  void CollectRuns(PMFTAttributeRecord AAttribute) {
    if (NTFSAttribute::IsResident(AAttribute)) return;
    Runs->Clear();
    NTFSAttribute::RunListAddNonResidentPart(AAttribute, *Runs);
    for (std::int32_t i = 0; i < Runs->ItemCount(); ++i) {
      const auto run = Runs->Item(i);
      // Sparse runs claim nothing.
      if (run.OnDisk()) PendingRuns.emplace_back(run.LCN, run.LCN + run.Length - 1);
    }
  }
};

void TNTFSRecoveryContext::ScanRecord(PNTFSVolume AVolume, std::int64_t N, std::span<const std::byte> ARecord,
                                      const PExList& AItems, TScanState& AState) {
  const auto header = readAs<TMFTRecord>(ARecord, 0).value_or(TMFTRecord{});
  if (std::memcmp(header.Identifier, "FILE", 4) != 0) return;
  if (header.BaseMFTRecord.Value != 0) {
    // Extension records are never items; their runs are registered through
    // their base record, or afterwards when that record lost track of them.
    PMFTAttributeRecord attribute;
    for (bool first = true; NTFSAttribute::FindInternal(first, ARecord, ATTR_ANY, 0, attribute); first = false)
      if (!NTFSAttribute::IsResident(attribute)) {
        AState.Extensions.emplace_back(N, header.BaseMFTRecord);
        break;
      }
    return;
  }

  // One pass over the base record: names, the first $DATA, the standard
  // information and the runs of every non-resident attribute.
  AState.Name.Clear();
  AState.PendingRuns.clear();
  PMFTAttributeRecord firstData;
  std::span<const std::byte> standard;
  bool hasList = false;
  std::size_t dataRunsFrom = 0, dataRunsTo = 0; // the first $DATA's runs among the pending ones
  PMFTAttributeRecord attribute;
  for (bool first = true; NTFSAttribute::FindInternal(first, ARecord, ATTR_ANY, 0, attribute); first = false) {
    const auto type = readOr0<std::uint32_t>(attribute, 0);
    if (type == ATTR_FILE_NAME) AState.Name.Offer(NTFSAttribute::GetResidentData(attribute));
    else if (type == ATTR_DATA && firstData.empty()) firstData = attribute;
    else if (type == ATTR_ATTRIBUTE_LIST) hasList = true;
    else if (type == ATTR_STANDARD_INFORMATION && standard.empty()) standard = NTFSAttribute::GetResidentData(attribute);
    const std::size_t before = AState.PendingRuns.size();
    AState.CollectRuns(attribute);
    if (attribute.data() == firstData.data()) {
      dataRunsFrom = before;
      dataRunsTo = AState.PendingRuns.size();
    }
  }
  std::int64_t dataSize = firstData.empty() ? -1 : NTFSAttribute::GetAttributeDataSize(firstData);

  if (hasList) {
    // The rest of the file lives in extension records: each is walked once,
    // and its names count like the base record's.
    TNTFSNodeRef node(AVolume, MakeMFTRef(N));
    NTFSAttribute::ForEachExtensionRecord(node.Get(), [&](PNTFSNode ext) {
      const std::int64_t number = MFTRefNumber(ext->MFTNumber);
      if (number >= 0 && static_cast<std::size_t>(number) < AState.Listed.size())
        AState.Listed[static_cast<std::size_t>(number)] = true;
      PMFTAttributeRecord a;
      for (bool first = true; NTFSAttribute::FindInternal(first, ext->Record(), ATTR_ANY, 0, a); first = false) {
        const auto type = readOr0<std::uint32_t>(a, 0);
        if (type == ATTR_FILE_NAME) AState.Name.Offer(NTFSAttribute::GetResidentData(a));
        else if (type == ATTR_DATA && dataSize < 0 && NTFSAttribute::Header(a).NonResidentPart.LowVCN == 0)
          dataSize = NTFSAttribute::GetAttributeDataSize(a);
        AState.CollectRuns(a);
      }
    });
  }

  const auto fn = readAs<TMFTFilenameAttribute>(AState.Name.Value(), 0);
  const bool isDirectory = (header.Flags & MFT_RECORD_IS_DIRECTORY) != 0;
  const bool inUse = (header.Flags & MFT_RECORD_IN_USE) != 0;
  const std::int64_t date = Later(fn ? fn->ChangeTime : 0, StandardInformationDate(standard));
  const MFT_REF self = MakeMFTRef(N, header.SequenceNumber);
  PItemInfo item = nullptr;
  if ((isDirectory || !inUse) && fn && MFTRefNumber(fn->DirectoryFileReferenceNumber) != N) {
    item = NewItemInfo(AItems, self, fn->DirectoryFileReferenceNumber, NTFSUtils::GetFileName(AState.Name.Value()),
                       isDirectory, !inUse);
    item->DataSize = dataSize >= 0 ? dataSize : fn->DataSize;
    item->Attributes = fn->FileAttributes;
    item->CreationTime = fn->CreationTime;
  } else if (!fn && !inUse && !isDirectory && dataSize >= 0) {
    // A deleted file that lost every name still has its data: listed among
    // the lost items under a name made from its record number.
    item = NewItemInfo(AItems, self, MakeMFTRef(1), u"record-" + ToUtf16(std::to_string(N)), false, true);
    item->DataSize = dataSize;
    item->Attributes = readOr0<std::uint32_t>(standard, SI_FILE_ATTRIBUTES);
    item->CreationTime = readOr0<std::int64_t>(standard, SI_CREATION_TIME);
  }
  if (item && !isDirectory && FDataRuns)
    FDataRuns->Add(item, std::span(AState.PendingRuns).subspan(dataRunsFrom, dataRunsTo - dataRunsFrom), hasList);
  if (item) {
    item->ChangeTime = date;
    item->ModificationTime = readOr0<std::int64_t>(standard, SI_CHANGE_TIME); // the data's last write
  }
  for (const auto& [first, last] : AState.PendingRuns) FDriveMap->AddUsing(first, last, item, date);
}

void TNTFSRecoveryContext::RegisterDroppedExtensions(PNTFSVolume AVolume, const PExList& AItems, TScanState& AState) {
  std::unordered_map<std::int64_t, PItemInfo> owners;
  bool ownersBuilt = false;
  TMemBlock base(static_cast<std::int32_t>(AVolume->MFTRecordSize));
  TMemBlock ext(static_cast<std::int32_t>(AVolume->MFTRecordSize));
  for (const auto& [number, baseRef] : AState.Extensions) {
    if (static_cast<std::size_t>(number) < AState.Listed.size() && AState.Listed[static_cast<std::size_t>(number)])
      continue;
    // Only for a base record that is deleted and is still the one the
    // extension was written for.
    NTFSUtils::GetMFTRecord(AVolume, baseRef, base.Bytes());
    const auto header = readAs<TMFTRecord>(base.Bytes(), 0).value_or(TMFTRecord{});
    if (std::memcmp(header.Identifier, "FILE", 4) != 0 || header.BaseMFTRecord.Value != 0 ||
        (header.Flags & MFT_RECORD_IN_USE) != 0 || !MFTRefNames(baseRef, header.SequenceNumber, false))
      continue;
    if (!ownersBuilt) {
      ForEachPointer<PItemInfo>(AItems, [&](PItemInfo i, TExListBookmark) { owners.emplace(MFTRefNumber(i->MFTNumber), i); });
      ownersBuilt = true;
    }
    const auto owner = owners.find(MFTRefNumber(baseRef));
    PItemInfo item = owner == owners.end() ? nullptr : owner->second;
    std::int64_t date = 0;
    if (item) {
      date = item->ChangeTime;
    } else {
      PMFTAttributeRecord a;
      for (bool first = true; NTFSAttribute::FindInternal(first, base.Bytes(), ATTR_ANY, 0, a); first = false) {
        const auto type = readOr0<std::uint32_t>(a, 0);
        const auto value = NTFSAttribute::GetResidentData(a);
        if (type == ATTR_STANDARD_INFORMATION) date = Later(date, StandardInformationDate(value));
        if (type == ATTR_FILE_NAME) date = Later(date, readOr0<std::int64_t>(value, offsetof(TMFTFilenameAttribute, ChangeTime)));
      }
    }
    NTFSUtils::GetMFTRecord(AVolume, MakeMFTRef(number), ext.Bytes());
    AState.PendingRuns.clear();
    PMFTAttributeRecord a;
    for (bool first = true; NTFSAttribute::FindInternal(first, ext.Bytes(), ATTR_ANY, 0, a); first = false)
      AState.CollectRuns(a);
    for (const auto& [first, last] : AState.PendingRuns) FDriveMap->AddUsing(first, last, item, date);
  }
}

void TNTFSRecoveryContext::ScanMFT(PNTFSVolume AVolume, const PExList& AItems) {
  FDriveMap->SetClusterCount(AVolume->NumberOfClusters);
  FDataRuns = std::make_shared<TDataRuns>();
  TScanState state;
  state.Listed.assign(static_cast<std::size_t>(AVolume->MFTRecordCount), false);
  TProgressLevel level("Scanning drive...", AVolume->MFTRecordCount, "records", 100);

  // The $MFT is read a megabyte at a time; each record is fixed up in place
  // and looked at where it lies. Records the device could not deliver are
  // counted, and skipped.
  const std::uint32_t recordSize = AVolume->MFTRecordSize;
  const std::int64_t batch = std::max<std::int64_t>(1, (std::int64_t{1} << 20) >> AVolume->MFTRecordSizeBits);
  TMemBlock buffer(static_cast<std::int32_t>(batch * recordSize));
  IStreamEx& mft = *AVolume->MFTDataStream;
  for (std::int64_t n = 0; n < AVolume->MFTRecordCount;) {
    const std::int64_t count = std::min(batch, AVolume->MFTRecordCount - n);
    const std::int64_t bytes = count * recordSize;
    const std::int64_t start = n * recordSize;
    mft.ClearUnread();
    std::int64_t got = std::max<std::int64_t>(mft.Read(start, bytes, buffer.Ptr()), 0);
    if (got < bytes) std::memset(buffer.Ptr() + got, 0, static_cast<std::size_t>(bytes - got));
    // Which records are whole: all of them, unless the read fell short.
    std::vector<bool> unread;
    if (got < bytes || mft.UnreadAt() >= 0) {
      unread.assign(static_cast<std::size_t>(count), false);
      for (std::int64_t i = 0; i < count; ++i) {
        mft.ClearUnread();
        const std::int64_t one = mft.Read(start + i * recordSize, recordSize, buffer.Ptr() + i * recordSize);
        unread[static_cast<std::size_t>(i)] = one < recordSize || mft.UnreadAt() >= 0;
      }
    }
    for (std::int64_t i = 0; i < count; ++i, ++n) {
      if (!unread.empty() && unread[static_cast<std::size_t>(i)]) {
        ++state.UnreadRecords;
      } else {
        const auto record = buffer.Bytes().subspan(static_cast<std::size_t>(i * recordSize), recordSize);
        NTFSUtils::FixupSectorEnds(record, readOr0<std::uint16_t>(record, 4), readOr0<std::uint16_t>(record, 6));
        ScanRecord(AVolume, n, record, AItems, state);
      }
      if (!ProgressEx::DoProgress(n)) return;
    }
  }
  RegisterDroppedExtensions(AVolume, AItems, state);
  if (FDriveMap->Overflowed())
    ProgressEx::Detail(pdsWarning, "The run lists of this volume claim far more clusters than it holds (a damaged "
                                   "volume): some claims were left out, and overwritten shares may be too low.");
  if (state.UnreadRecords > 0)
    ProgressEx::Detail(pdsWarning, std::to_string(state.UnreadRecords) +
                                       " MFT records could not be read (an I/O error or the end of the image); "
                                       "the files they describe are missing from the list.");
}

void TNTFSRecoveryContext::AnalyzeDeletedItems(PNTFSVolume AVolume, const PExList& AItems) {
  TProgressLevel level("Analyzing deleted files...", AItems->Count(), "objects", 100);
  auto runs = MFTRunList::New();
  TMemBlock record(static_cast<std::int32_t>(AVolume->MFTRecordSize));
  std::int64_t k = 0;
  auto items = AItems->GetItems();
  PItemInfo item = nullptr;
  // The runs the walk kept, item by item; a file it kept none for (its data
  // spread over extension records, or an item the walk did not make) has its
  // record read again.
  const std::shared_ptr<TDataRuns> kept = std::exchange(FDataRuns, nullptr);
  std::size_t next = 0;
  while (items->MoveNext()) {
    items->ReadData(&item);
    if (!item->IsDirectory) {
      // The share is of the clusters the file has on disk: sparse runs hold
      // nothing that could be overwritten.
      std::int64_t overwritten = 0, onDisk = 0;
      const auto claim = [&](std::int64_t ALcn, std::int64_t ALength) {
        onDisk += ALength;
        overwritten += FDriveMap->IsUsed(ALcn, ALcn + ALength - 1, item, item->ChangeTime);
      };
      const TDataRuns::TEntry* entry = kept && next < kept->Entries.size() && kept->Entries[next].Item == item
                                           ? &kept->Entries[next++]
                                           : nullptr;
      if (entry && entry->Count != TDataRuns::kReadAgain) {
        for (std::uint32_t i = 0; i < entry->Count; ++i) {
          const auto& [lcn, length] = kept->Runs[entry->First + i];
          claim(lcn, length);
        }
      } else {
        runs->Clear();
        NTFSUtils::GetMFTRecord(AVolume, item->MFTNumber, record.Bytes());
        PMFTAttributeRecord data;
        if (!HasAttributeList(record.Bytes())) {
          if (NTFSAttribute::FindInternal(true, record.Bytes(), ATTR_DATA, 0, data))
            NTFSAttribute::RunListAddNonResidentPart(data, *runs);
        } else {
          TNTFSNodeRef node(AVolume, item->MFTNumber);
          TAttributeSearch search(node.Get());
          if (search.FindFirst(ATTR_DATA, 0)) NTFSAttribute::RunListBuild(search.Rec(), *runs);
        }
        for (std::int32_t i = 0; i < runs->ItemCount(); ++i) {
          const auto run = runs->Item(i);
          if (run.OnDisk()) claim(run.LCN, run.Length);
        }
      }
      item->OverwritePercent = onDisk == 0 ? 0.0 : static_cast<double>(overwritten) / static_cast<double>(onDisk) * 100.0;
      if (item->OverwritePercent > 100.0) item->OverwritePercent = 100.0;
    }
    if (!ProgressEx::DoProgress(k)) break;
    ++k;
  }
}

namespace {

// Whether a parent reference still names the folder found under its record
// number: a record that was reused for another folder is not the parent.
bool NamesParent(MFT_REF ARef, const TItemInfo& AParent) {
  const std::uint16_t sequence = MFTRefSequence(AParent.MFTNumber);
  return sequence == 0 || MFTRefNames(ARef, sequence, !AParent.IsDeleted);
}

} // namespace

bool TNTFSRecoveryContext::IsAncestor(PTreeItemInfo ANode, PTreeItemInfo ACandidate) {
  for (PTreeItemInfo p = ANode->Parent; p; p = p->Parent)
    if (p == ACandidate) return true;
  return false;
}

void TNTFSRecoveryContext::BuildTree(const PExList& ARootItems, const PExList& AItems, const std::u16string& AMask,
                                     const PExList& ATreeItems) {
  ClearTreeItems(ATreeItems);
  const TFileMask mask(AMask);
  TProgressLevel level("Prepare to view...", AItems->Count(), "objects", 100);

  std::vector<PTreeItemInfo> roots;
  // A new tree starts without ticks, the roots and the items a mask leaves
  // out included: a tick nobody can see would enable Next and write
  // nothing, and a root ticked over an unticked tree could not be ticked.
  ForEachPointer<PItemInfo>(ARootItems, [&](PItemInfo root, TExListBookmark) {
    root->Checked = false;
    roots.push_back(NewTreeItem(ATreeItems, root));
  });

  // Folder nodes are made first (children look their parents up) and kept
  // in the items' order; file nodes are made as they are placed, so that no
  // array of every node is held at this, the scan's fullest moment.
  const auto number = [](PTreeItemInfo t) { return MFTRefNumber(t->Data->MFTNumber); };
  std::vector<PTreeItemInfo> folderNodes;
  ForEachPointer<PItemInfo>(AItems, [&](PItemInfo item, TExListBookmark) {
    if (!item->IsDirectory) return;
    PTreeItemInfo t = NewNode();
    t->Data = item;
    folderNodes.push_back(t);
  });
  // Parents are folders: they are found by record number in a small array
  // of the folder nodes (numbers inline, so that a search stays in the
  // cache). Of folders that share a number the last one counts, then the
  // roots.
  std::vector<std::pair<std::int64_t, PTreeItemInfo>> folders;
  folders.reserve(folderNodes.size());
  for (PTreeItemInfo t : folderNodes) folders.emplace_back(number(t), t);
  std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto find = [&](std::int64_t ANumber) -> PTreeItemInfo {
    const auto after = std::upper_bound(folders.begin(), folders.end(), ANumber,
                                        [](std::int64_t n, const auto& f) { return n < f.first; });
    if (after != folders.begin() && (after - 1)->first == ANumber) return (after - 1)->second;
    for (auto r = roots.rbegin(); r != roots.rend(); ++r)
      if (number(*r) == ANumber) return *r;
    return nullptr;
  };
  PTreeItemInfo lost = nullptr; // the roots' "???"
  for (PTreeItemInfo r : roots)
    if (number(r) == 1) lost = r;

  auto attach = [](PTreeItemInfo T, PTreeItemInfo P) {
    if (!P->SubItems) P->SubItems = ExListBuilder::CreateList(sizeof(PTreeItemInfo));
    P->SubItems->Add(&T);
    T->Parent = P;
  };
  // Each node in the items' order finds its place: below its folder, under
  // "???", or at the top. Once cancelled, the rest stays at the top, as it
  // came.
  std::size_t nextFolder = 0;
  std::int64_t placed = 0;
  bool cancelled = false;
  ForEachPointer<PItemInfo>(AItems, [&](PItemInfo item, TExListBookmark) {
    item->Checked = false;
    if (!item->IsDirectory && !mask.Matches(item->Name())) return;
    PTreeItemInfo t = item->IsDirectory ? folderNodes[nextFolder++] : NewNode();
    t->Data = item;
    if (cancelled) {
      ATreeItems->Add(&t);
      return;
    }
    if (MFTRefNumber(item->DirREF) != 0) {
      PTreeItemInfo parent = nullptr;
      if (MFTRefNumber(item->DirREF) != MFTRefNumber(item->MFTNumber) && (parent = find(MFTRefNumber(item->DirREF))) &&
          parent->Data->IsDirectory && NamesParent(item->DirREF, *parent->Data) &&
          !((t->SubItems && t->SubItems->Count() > 0) && IsAncestor(parent, t))) {
        // (Only a node with children can be its parent's ancestor: most
        // folders come before their contents and skip the walk.)
        attach(t, parent);
      } else if (lost) {
        attach(t, lost);
        item->DirREF = lost->Data->MFTNumber;
      } else {
        ATreeItems->Add(&t);
      }
    } else {
      ATreeItems->Add(&t);
    }
    cancelled = !ProgressEx::DoProgress(++placed);
  });
  std::vector<PTreeItemInfo>().swap(folderNodes);
  std::vector<std::pair<std::int64_t, PTreeItemInfo>>().swap(folders);
  RemoveEmptyFolders(ATreeItems);
}

void TNTFSRecoveryContext::RemoveEmptyFolders(const PExList& AList) {
  // Depth first without recursion: folders may nest tens of thousands deep.
  // A folder is looked at after everything below it.
  // On the way, each folder learns how many unticked files lie below it.
  struct TFrame {
    PExList List;
    PExListEnumerator Items;
    PTreeItemInfo Owner; // the folder whose list this is; null at the top
  };
  std::vector<TFrame> stack;
  stack.push_back({AList, AList->GetItems(), nullptr});
  while (!stack.empty()) {
    TFrame& top = stack.back();
    if (!top.Items->MoveNext()) {
      stack.pop_back();
      if (stack.empty()) break;
      // Back in the parent's walk, positioned on the folder just finished.
      TFrame& parent = stack.back();
      PTreeItemInfo t = nullptr;
      parent.Items->ReadData(&t);
      if (!t->SubItems || t->SubItems->Count() == 0) {
        DisposeTreeItem(t);
        parent.List->Delete(parent.Items->GetBookmark());
      } else if (parent.Owner) {
        parent.Owner->UncheckedFiles += t->UncheckedFiles;
      }
      continue;
    }
    PTreeItemInfo t = nullptr;
    top.Items->ReadData(&t);
    if (!t->Data->IsDirectory) {
      if (top.Owner && !t->Data->Checked) ++top.Owner->UncheckedFiles;
      continue;
    }
    t->UncheckedFiles = 0;
    if (t->SubItems && t->SubItems->Count() > 0) {
      const PExList sub = t->SubItems;
      stack.push_back({sub, sub->GetItems(), t});
    } else {
      DisposeTreeItem(t);
      top.List->Delete(top.Items->GetBookmark());
    }
  }
}

} // namespace velmoran
