// The scan: every directory and deleted file of a volume becomes an item,
// every deleted file gets the share of its clusters that later files claim,
// and the items form a browse tree under the drive root and the root of lost
// items ("???").
#include <cstring>

#include "common/byte_reader.h"
#include "common/exception.h"
#include "ntfs/attribute.h"
#include "ntfs/volume.h"
#include "progress/progress_ex.h"
#include "recovery/file_mask.h"
#include "recovery/recovery_context.h"

namespace velmoran {
namespace {

constexpr std::int32_t kRecordKeySize = 6; // the 48-bit record number

void RecordKey(MFT_REF ARef, std::byte (&AKey)[kRecordKeySize]) {
  const std::int64_t number = MFTRefNumber(ARef);
  std::memcpy(AKey, &number, kRecordKeySize);
}

// Moves T from the top level below P.
void MoveBelow(PTreeItemInfo T, PTreeItemInfo P, const PExList& ATopLevel, TExListBookmark ABookmark) {
  if (!P->SubItems) P->SubItems = ExListBuilder::CreateList(sizeof(PTreeItemInfo));
  P->SubItems->Add(&T);
  T->Parent = P;
  ATopLevel->Delete(ABookmark);
}

} // namespace

void TNTFSRecoveryContext::ProcessScan() {
  Clear();
  const std::string drive{GetSourceDriveLetter(), ':'};
  PNTFSVolume volume = NTFSVolumeInit(drive);
  {
    TProgressLevel scanning("Scanning...", 3, "", 100);
    TNTFSVolumeRef ref(volume);
    try {
      NewItemInfo(FRootItems, volume->RootDirRef, MFT_REF{0}, ToUtf16Drive(GetSourceDriveLetter()), true, false);
      NewItemInfo(FRootItems, MakeMFTRef(1), MFT_REF{0}, u"???", true, true);
      ScanMFT(volume, FItems);
      ProgressEx::DoProgress(1);
      AnalyzeDeletedItems(volume, FItems);
      ProgressEx::DoProgress(2);
      BuildTree(FRootItems, FItems, FMask, FTreeItems);
      ProgressEx::DoProgress(3);
    } catch (const std::exception& e) {
      ShowMessage(e.what());
      Clear();
    }
    if (!ProgressEx::IsCanceled()) ProgressEx::Detail(pdsInformation, "Scanning completed.");
  }
}

std::u16string TNTFSRecoveryContext::ToUtf16Drive(char ALetter) {
  return std::u16string{static_cast<char16_t>(static_cast<unsigned char>(ALetter)), u':'};
}

void TNTFSRecoveryContext::Search() { BuildTree(FRootItems, FItems, FMask, FTreeItems); }

namespace {

// Registers every run with clusters on disk (sparse runs claim nothing).
void RegisterRuns(TDriveMap& AMap, const IMFTRunList& ARuns, const void* AOwner, std::int64_t ADate) {
  for (std::int32_t i = 0; i < ARuns.ItemCount(); ++i) {
    const auto run = ARuns.Item(i);
    if (run.LCN != 0 && run.Length > 0) AMap.AddUsing(run.LCN, run.LCN + run.Length - 1, AOwner, ADate);
  }
}

// Registers the runs of one non-resident attribute record (its own extent).
void RegisterExtent(TDriveMap& AMap, IMFTRunList& ARuns, PMFTAttributeRecord AAttribute, const void* AOwner,
                    std::int64_t ADate) {
  ARuns.Clear();
  NTFSAttribute::RunListAddNonResidentPart(AAttribute, ARuns);
  RegisterRuns(AMap, ARuns, AOwner, ADate);
}

// What one pass over a base record's attributes finds.
struct TRecordSummary {
  std::span<const std::byte> FileName; // as GetFileNameAttribute(record, 1) chooses it
  PMFTAttributeRecord FirstData;       // the first $DATA
  bool HasAttributeList = false;
};

TRecordSummary Summarize(std::span<const std::byte> ARecord) {
  TRecordSummary s;
  std::span<const std::byte> lastName;
  bool win32 = false;
  PMFTAttributeRecord attribute;
  for (bool first = true; NTFSAttribute::FindInternal(first, ARecord, ATTR_ANY, 0, attribute); first = false) {
    const auto type = readOr0<std::uint32_t>(attribute, 0);
    if (type == ATTR_FILE_NAME && !win32) {
      const auto value = NTFSAttribute::GetResidentData(attribute);
      if (value.size() >= sizeof(TMFTFilenameAttribute)) {
        lastName = value;
        win32 = (std::to_integer<std::uint8_t>(value[offsetof(TMFTFilenameAttribute, NameType)]) & 1) != 0;
      }
    } else if (type == ATTR_DATA && s.FirstData.empty()) {
      s.FirstData = attribute;
    } else if (type == ATTR_ATTRIBUTE_LIST) {
      s.HasAttributeList = true;
    }
  }
  s.FileName = lastName;
  return s;
}

bool HasAttributeList(std::span<const std::byte> ARecord) {
  PMFTAttributeRecord list;
  return NTFSAttribute::FindInternal(true, ARecord, ATTR_ATTRIBUTE_LIST, 0, list);
}

} // namespace

void TNTFSRecoveryContext::ScanRecord(PNTFSVolume AVolume, std::int64_t N, std::span<const std::byte> ARecord,
                                      const PExList& AItems, IMFTRunList& ARuns) {
  const auto header = readAs<TMFTRecord>(ARecord, 0).value_or(TMFTRecord{});
  // Only base FILE records: extension records are never items and register
  // their runs through their base record's attribute list.
  if (std::memcmp(header.Identifier, "FILE", 4) != 0 || header.BaseMFTRecord.Value != 0) return;
  const TRecordSummary summary = Summarize(ARecord);
  const auto fileName = summary.FileName;
  const auto fn = readAs<TMFTFilenameAttribute>(fileName, 0);
  const bool isDirectory = (header.Flags & MFT_RECORD_IS_DIRECTORY) != 0;
  const bool inUse = (header.Flags & MFT_RECORD_IN_USE) != 0;
  PItemInfo item = nullptr;
  if ((isDirectory || !inUse) && fn && MFTRefNumber(fn->DirectoryFileReferenceNumber) != N) {
    item = NewItemInfo(AItems, MakeMFTRef(N), fn->DirectoryFileReferenceNumber, NTFSUtils::GetFileName(fileName),
                       isDirectory, !inUse);
    item->DataSize = fn->DataSize;
    item->Attributes = fn->FileAttributes;
    item->CreationTime = fn->CreationTime;
    item->ChangeTime = fn->ChangeTime;
  }
  std::int64_t date = fn ? fn->ChangeTime : 0;

  if (!summary.HasAttributeList) {
    // Everything is in this record: read once, used as it is.
    if (item && !summary.FirstData.empty()) item->DataSize = NTFSAttribute::GetAttributeDataSize(summary.FirstData);
    PMFTAttributeRecord attribute;
    for (bool first = true; NTFSAttribute::FindInternal(first, ARecord, ATTR_ANY, 0, attribute); first = false)
      if (!NTFSAttribute::IsResident(attribute) && NTFSAttribute::Header(attribute).NonResidentPart.LowVCN == 0)
        RegisterExtent(*FDriveMap, ARuns, attribute, item, date);
    return;
  }

  // Attributes in extension records: through the node and its list.
  TNTFSNodeRef node(AVolume, MakeMFTRef(N));
  if (item) {
    TAttributeSearch data(node.Get());
    if (data.FindFirst(ATTR_DATA, 0)) item->DataSize = NTFSAttribute::GetAttributeDataSize(data.Rec().AttributeRecord);
  }
  if (!fn) {
    // A file whose name lives in an extension record (where a long run
    // list pushed it) still has a date: take it from there.
    TAttributeSearch name(node.Get());
    if (name.FindFirst(ATTR_FILE_NAME, 0))
      if (const auto other = readAs<TMFTFilenameAttribute>(NTFSAttribute::GetResidentData(name.Rec().AttributeRecord), 0))
        date = other->ChangeTime;
  }
  // Every extent of every attribute, in the base record or in extension
  // records, claims its clusters.
  NTFSAttribute::ForEachAttribute(node.Get(), [&](const TAttributeSearchRec& attribute) {
    if (NTFSAttribute::IsResident(attribute.AttributeRecord)) return;
    ARuns.Clear();
    NTFSAttribute::RunListBuild(attribute, ARuns);
    RegisterRuns(*FDriveMap, ARuns, item, date);
  });
}

void TNTFSRecoveryContext::ScanMFT(PNTFSVolume AVolume, const PExList& AItems) {
  FDriveMap->SetClusterCount(AVolume->NumberOfClusters);
  auto runs = MFTRunList::New();
  TProgressLevel level("Scanning drive...", AVolume->MFTRecordCount, "records", 100);

  // The $MFT is read a megabyte at a time; each record is fixed up in place
  // and looked at where it lies.
  const std::uint32_t recordSize = AVolume->MFTRecordSize;
  const std::int64_t batch = std::max<std::int64_t>(1, (std::int64_t{1} << 20) >> AVolume->MFTRecordSizeBits);
  TMemBlock buffer(static_cast<std::int32_t>(batch * recordSize));
  for (std::int64_t n = 0; n < AVolume->MFTRecordCount;) {
    const std::int64_t count = std::min(batch, AVolume->MFTRecordCount - n);
    const std::int64_t bytes = count * recordSize;
    const std::int64_t got = std::max<std::int64_t>(
        AVolume->MFTDataStream->Read(n * recordSize, bytes, buffer.Ptr()), 0);
    if (got < bytes) std::memset(buffer.Ptr() + got, 0, static_cast<std::size_t>(bytes - got));
    for (std::int64_t i = 0; i < count; ++i, ++n) {
      const auto record = buffer.Bytes().subspan(static_cast<std::size_t>(i * recordSize), recordSize);
      NTFSUtils::FixupSectorEnds(record, readOr0<std::uint16_t>(record, 4), readOr0<std::uint16_t>(record, 6));
      ScanRecord(AVolume, n, record, AItems, *runs);
      if (!ProgressEx::DoProgress(n)) return;
    }
  }
}

void TNTFSRecoveryContext::AnalyzeDeletedItems(PNTFSVolume AVolume, const PExList& AItems) {
  TProgressLevel level("Analyzing deleted files...", AItems->Count(), "objects", 100);
  auto runs = MFTRunList::New();
  TMemBlock record(static_cast<std::int32_t>(AVolume->MFTRecordSize));
  std::int64_t k = 0;
  auto items = AItems->GetItems();
  PItemInfo item = nullptr;
  while (items->MoveNext()) {
    items->ReadData(&item);
    if (!item->IsDirectory) {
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
      std::int64_t overwritten = 0;
      for (std::int32_t i = 0; i < runs->ItemCount(); ++i) {
        const auto run = runs->Item(i);
        if (run.LCN != 0 && run.Length > 0)
          overwritten += FDriveMap->IsUsed(run.LCN, run.LCN + run.Length - 1, item, item->ChangeTime);
      }
      const std::int64_t total = runs->VCNCount();
      item->OverwritePercent = total == 0 ? 0.0 : static_cast<double>(overwritten) / static_cast<double>(total) * 100.0;
      if (item->OverwritePercent > 100.0) item->OverwritePercent = 100.0;
    }
    if (!ProgressEx::DoProgress(k)) break;
    ++k;
  }
}

bool TNTFSRecoveryContext::IsAncestor(PTreeItemInfo ANode, PTreeItemInfo ACandidate) {
  for (PTreeItemInfo p = ANode->Parent; p; p = p->Parent)
    if (p == ACandidate) return true;
  return false;
}

void TNTFSRecoveryContext::BuildTree(const PExList& ARootItems, const PExList& AItems, const std::u16string& AMask,
                                     const PExList& ATreeItems) {
  ClearTreeItems(ATreeItems);
  const TFileMask mask(AMask);
  auto nodes = ExListBuilder::CreateDictionary(kRecordKeySize, sizeof(PTreeItemInfo));
  TProgressLevel level("Prepare to view...", AItems->Count(), "objects", 100);
  std::byte key[kRecordKeySize];

  ForEachPointer<PItemInfo>(ARootItems, [&](PItemInfo root, TExListBookmark) {
    PTreeItemInfo t = NewTreeItem(ATreeItems, root);
    RecordKey(root->MFTNumber, key);
    nodes->Add(key, &t);
  });
  PTreeItemInfo lost = nullptr;
  RecordKey(MakeMFTRef(1), key);
  nodes->ReadItem(key, &lost);

  ForEachPointer<PItemInfo>(AItems, [&](PItemInfo item, TExListBookmark) {
    if (!item->IsDirectory && !mask.Matches(item->Name)) return;
    PTreeItemInfo t = NewTreeItem(ATreeItems, item);
    RecordKey(item->MFTNumber, key);
    nodes->Add(key, &t);
  });

  std::int64_t k = 1;
  auto walk = ATreeItems->GetItems();
  PTreeItemInfo t = nullptr;
  while (walk->MoveNext()) {
    walk->ReadData(&t);
    PItemInfo item = t->Data;
    item->Checked = false;
    if (MFTRefNumber(item->DirREF) != 0) {
      PTreeItemInfo parent = nullptr;
      RecordKey(item->DirREF, key);
      if (MFTRefNumber(item->DirREF) != MFTRefNumber(item->MFTNumber) && nodes->ReadItem(key, &parent) &&
          parent->Data->IsDirectory && !IsAncestor(parent, t)) {
        MoveBelow(t, parent, ATreeItems, walk->GetBookmark());
      } else if (lost) {
        MoveBelow(t, lost, ATreeItems, walk->GetBookmark());
        item->DirREF = lost->Data->MFTNumber;
      }
    }
    if (!ProgressEx::DoProgress(k)) break;
    ++k;
  }
  walk.reset();
  RemoveEmptyFolders(ATreeItems);
}

void TNTFSRecoveryContext::RemoveEmptyFolders(const PExList& AList) {
  ForEachPointer<PTreeItemInfo>(AList, [&](PTreeItemInfo t, TExListBookmark bookmark) {
    if (!t->Data->IsDirectory) return;
    if (t->SubItems) RemoveEmptyFolders(t->SubItems);
    if (!t->SubItems || t->SubItems->Count() == 0) {
      DisposeTreeItem(t);
      AList->Delete(bookmark);
    }
  });
}

} // namespace velmoran
