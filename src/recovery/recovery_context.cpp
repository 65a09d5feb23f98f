#include "recovery/recovery_context.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>
#include <unordered_map>

#include "common/slab_pool.h"
#include "platform/ascii.h"
#include "platform/paths.h"

namespace velmoran {
namespace {

constexpr char kDelimiter = '/';

// Items are bumped out of an arena per owning list (an item lives exactly as
// long as its owner keeps it), tree nodes come from one pool.
std::unordered_map<const void*, TArena>& ItemArenas() {
  static std::unordered_map<const void*, TArena> arenas;
  return arenas;
}

TSlabPool& NodePool() {
  static TSlabPool pool(sizeof(TTreeItemInfo));
  return pool;
}

} // namespace

PTreeItemInfo TNTFSRecoveryContext::NewNode() { return new (NodePool().Take()) TTreeItemInfo(); }

TNTFSRecoveryContext::TNTFSRecoveryContext()
    : FItems(ExListBuilder::CreateList(sizeof(PItemInfo))),
      FRootItems(ExListBuilder::CreateList(sizeof(PItemInfo))),
      FTreeItems(ExListBuilder::CreateList(sizeof(PTreeItemInfo))),
      FDriveMap(std::make_unique<TDriveMap>(0)) {}

TNTFSRecoveryContext::~TNTFSRecoveryContext() { DoClear(); }

TNTFSRecoveryContext::TBusyScope::TBusyScope(TNTFSRecoveryContext& AContext) : FContext(AContext) {
  if (FContext.FBusy) throw EBusy("A scan or a recovery is running; wait for it to end or cancel it first.");
  FContext.FBusy = true;
}

void TNTFSRecoveryContext::Clear() {
  if (FBusy) throw EBusy("A scan or a recovery is running; wait for it to end or cancel it first.");
  DoClear();
}

void TNTFSRecoveryContext::DoClear() {
  ClearTreeItems(FTreeItems);
  ClearItemInfos(FItems);
  ClearItemInfos(FRootItems);
  FDriveMap->Clear();
  FDataRuns.reset();
}

void TNTFSRecoveryContext::SetTargetDir(const std::string& Value) {
  FTargetDir = Value;
  if (FTargetDir.empty() || FTargetDir.back() != kDelimiter) FTargetDir += kDelimiter;
}

bool TNTFSRecoveryContext::TargetDirIsValid(const std::string& Value) const {
  return platform::AsciiUpper(platform::DriveOfPath(Value)) != platform::AsciiUpper(platform::DriveOfPath(FSourceDrive));
}

void TNTFSRecoveryContext::StoreState(platform::TIniFile& AIniFile) const {
  AIniFile.WriteString("Source", "Drive", FSourceDrive);
  AIniFile.WriteString("Target", "Dir", FTargetDir);
  AIniFile.WriteInteger("Target", "Mode", FRestoreMode);
  AIniFile.WriteInteger("Target", "ResolveConflict", FResolveConflictMode);
}

void TNTFSRecoveryContext::RestoreState(const platform::TIniFile& AIniFile) {
  FSourceDrive = AIniFile.ReadString("Source", "Drive", "c:\\");
  FTargetDir = AIniFile.ReadString("Target", "Dir", "");
  // A hand-edited file may hold anything: values out of range give the defaults.
  const long long mode = AIniFile.ReadInteger("Target", "Mode", 0);
  FRestoreMode = mode == rmFlat ? rmFlat : rmTree;
  const long long conflict = AIniFile.ReadInteger("Target", "ResolveConflict", 1);
  FResolveConflictMode = conflict >= rcmOvewrite && conflict <= rcmDontSave
                             ? static_cast<TResolveConflictMode>(conflict)
                             : rcmRename;
}

std::u16string TNTFSRecoveryContext::GetFullName(PTreeItemInfo AInfo, bool IncludeRoot) {
  std::u16string name(AInfo->Data->Name());
  for (PTreeItemInfo p = AInfo->Parent; p; p = p->Parent) {
    if (!IncludeRoot && MFTRefNumber(p->Data->DirREF) == 0) break;
    std::u16string part(p->Data->Name());
    if (part.empty() || part.back() != u'\\') part += u'\\';
    name = part + name;
  }
  return name;
}

PItemInfo TNTFSRecoveryContext::NewItemInfo(const PExList& AList, MFT_REF AMFTNumber, MFT_REF ADirRef,
                                            std::u16string_view AName, bool AIsDirectory, bool AIsDeleted) {
  const std::size_t length = std::min<std::size_t>(AName.size(), 255);
  auto* item = new (ItemArenas()[AList.get()].Take(sizeof(TItemInfo) + length * sizeof(char16_t))) TItemInfo();
  std::memcpy(reinterpret_cast<char16_t*>(item + 1), AName.data(), length * sizeof(char16_t));
  item->NameLength = static_cast<std::uint16_t>(length);
  item->MFTNumber = AMFTNumber;
  item->DirREF = ADirRef;
  item->IsDirectory = AIsDirectory;
  item->IsDeleted = AIsDeleted;
  AList->Add(&item);
  return item;
}

PTreeItemInfo TNTFSRecoveryContext::NewTreeItem(const PExList& AList, PItemInfo AInfo) {
  PTreeItemInfo node = NewNode();
  node->Data = AInfo;
  AList->Add(&node);
  return node;
}

void TNTFSRecoveryContext::DisposeTreeItem(PTreeItemInfo T) {
  if (!T) return;
  // Without recursion: the tree may be tens of thousands of folders deep.
  std::vector<PTreeItemInfo> pending{T};
  while (!pending.empty()) {
    PTreeItemInfo t = pending.back();
    pending.pop_back();
    if (t->SubItems) {
      ForEachPointer<PTreeItemInfo>(t->SubItems, [&](PTreeItemInfo c, TExListBookmark) { pending.push_back(c); });
      t->SubItems->Clear();
    }
    t->~TTreeItemInfo();
    NodePool().Give(t);
  }
}

void TNTFSRecoveryContext::ClearTreeItems(const PExList& AList) {
  if (!AList) return;
  ForEachPointer<PTreeItemInfo>(AList, [](PTreeItemInfo t, TExListBookmark) { DisposeTreeItem(t); });
  AList->Clear();
}

void TNTFSRecoveryContext::ClearItemInfos(const PExList& AList) {
  if (!AList) return;
  // The items the list owns go with its arena, all at once.
  static_assert(std::is_trivially_destructible_v<TItemInfo>);
  ItemArenas().erase(AList.get());
  AList->Clear();
}

void TNTFSRecoveryContext::ShowMessage(const std::string& AText) {
  if (FMessages)
    FMessages->ShowMessage(AText);
  else
    std::fprintf(stderr, "%s\n", AText.c_str());
}

} // namespace velmoran
