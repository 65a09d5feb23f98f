#include "recovery/browse_tree.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "progress/progress_ex.h"
#include "recovery/file_mask.h"
#include "recovery/recovery_context.h"

namespace velmoran {
namespace {

// Whether a parent reference still names the folder found under its record
// number: a record that was reused for another folder is not the parent.
bool NamesParent(MFT_REF ARef, const TItemInfo& AParent) {
  const std::uint16_t sequence = MFTRefSequence(AParent.MFTNumber);
  return sequence == 0 || MFTRefNames(ARef, sequence, !AParent.IsDeleted);
}

std::int64_t NumberOf(PTreeItemInfo ANode) { return MFTRefNumber(ANode->Data->MFTNumber); }

// Record numbers name a record within its set: the $MFT's, or the records
// the deep scan found elsewhere. The key keeps the sets apart.
std::int64_t KeyOf(bool AFound, std::int64_t ANumber) { return AFound ? -1 - ANumber : ANumber; }
std::int64_t KeyOf(PTreeItemInfo ANode) { return KeyOf(ANode->Data->IsFound, NumberOf(ANode)); }

void Attach(PTreeItemInfo ANode, PTreeItemInfo AParent) {
  if (!AParent->SubItems) AParent->SubItems = ExListBuilder::CreateList(sizeof(PTreeItemInfo));
  AParent->SubItems->Add(&ANode);
  ANode->Parent = AParent;
}

} // namespace

// Parents are folders: they are found by record number in a small array of
// the folder nodes (numbers inline, so that a search stays in the cache).
class TBrowseTree::TFolderIndex {
public:
  TFolderIndex(const std::vector<PTreeItemInfo>& AFolders, const std::vector<PTreeItemInfo>& ARoots) : FRoots(ARoots) {
    FFolders.reserve(AFolders.size());
    for (PTreeItemInfo t : AFolders) FFolders.emplace_back(KeyOf(t), t);
    std::stable_sort(FFolders.begin(), FFolders.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  // The folder of ANumber in the set of found records or the $MFT's.
  PTreeItemInfo Find(bool AFound, std::int64_t ANumber) const {
    const std::int64_t key = KeyOf(AFound, ANumber);
    const auto after = std::upper_bound(FFolders.begin(), FFolders.end(), key,
                                        [](std::int64_t n, const auto& f) { return n < f.first; });
    if (after != FFolders.begin() && (after - 1)->first == key) return (after - 1)->second;
    for (auto r = FRoots.rbegin(); r != FRoots.rend(); ++r)
      if (KeyOf(*r) == key) return *r;
    return nullptr;
  }

private:
  std::vector<std::pair<std::int64_t, PTreeItemInfo>> FFolders;
  const std::vector<PTreeItemInfo>& FRoots;
};

TBrowseTree::TBrowseTree()
    : FPool(sizeof(TTreeItemInfo)), FNodes(ExListBuilder::CreateList(sizeof(PTreeItemInfo))) {}

TBrowseTree::~TBrowseTree() { Clear(); }

void TBrowseTree::Clear() {
  ClearTreeItems(FNodes);
  FItems.reset();
}

PTreeItemInfo TBrowseTree::NewNode() { return new (FPool.Take()) TTreeItemInfo(); }

PTreeItemInfo TBrowseTree::NewTreeItem(const PExList& AList, PItemInfo AInfo) {
  PTreeItemInfo node = NewNode();
  node->Data = AInfo;
  AList->Add(&node);
  return node;
}

void TBrowseTree::DisposeTreeItem(PTreeItemInfo T) {
  // Without recursion: the tree may be tens of thousands of folders deep.
  std::vector<PTreeItemInfo> pending;
  if (T) pending.push_back(T);
  while (!pending.empty()) {
    PTreeItemInfo t = pending.back();
    pending.pop_back();
    if (t->SubItems) {
      ForEachPointer<PTreeItemInfo>(t->SubItems, [&](PTreeItemInfo c, TExListBookmark) { pending.push_back(c); });
      t->SubItems->Clear();
    }
    t->~TTreeItemInfo();
    FPool.Give(t);
  }
}

void TBrowseTree::ClearTreeItems(const PExList& AList) {
  if (!AList) return;
  ForEachPointer<PTreeItemInfo>(AList, [&](PTreeItemInfo t, TExListBookmark) { DisposeTreeItem(t); });
  AList->Clear();
}

bool TBrowseTree::IsAncestor(PTreeItemInfo ANode, PTreeItemInfo ACandidate) {
  for (PTreeItemInfo p = ANode->Parent; p; p = p->Parent)
    if (p == ACandidate) return true;
  return false;
}

void TBrowseTree::Build(const TItemList& ARoots, const TItemList& AItems, const std::u16string& AMask,
                        const TItemFilter& AFilter) {
  Clear();
  const TFileMask mask(AMask); // first: a mask that is refused leaves no nodes behind
  FItems = AItems.List();
  TProgressLevel level("Prepare to view...", AItems.Count(), "objects", 100);
  const std::vector<PTreeItemInfo> roots = PlantRoots(ARoots);
  PTreeItemInfo lost[2] = {}; // the roots' "???", of the $MFT and of the found records
  for (PTreeItemInfo r : roots)
    if (NumberOf(r) == 1) lost[r->Data->IsFound ? 1 : 0] = r;
  std::vector<PTreeItemInfo> folderNodes = MakeFolderNodes(AItems);
  {
    const TFolderIndex folders(folderNodes, roots);
    PlaceItems(AItems, mask, AFilter, folderNodes, folders, lost);
  }
  std::vector<PTreeItemInfo>().swap(folderNodes);
  RemoveEmptyFolders(FNodes);
}

std::vector<PTreeItemInfo> TBrowseTree::PlantRoots(const TItemList& ARoots) {
  // At the top, unless a root names another root of its set as its parent
  // (the found records' "???" lies in their top folder).
  std::vector<PTreeItemInfo> roots;
  ForEachPointer<PItemInfo>(ARoots.List(), [&](PItemInfo root, TExListBookmark) {
    root->Checked = false;
    PTreeItemInfo parent = nullptr;
    for (PTreeItemInfo r : roots)
      if (r->Data->IsFound == root->IsFound && NumberOf(r) == MFTRefNumber(root->DirREF)) parent = r;
    if (parent && MFTRefNumber(root->DirREF) != MFTRefNumber(root->MFTNumber)) {
      PTreeItemInfo t = NewNode();
      t->Data = root;
      Attach(t, parent);
      roots.push_back(t);
    } else {
      roots.push_back(NewTreeItem(FNodes, root));
    }
  });
  return roots;
}

std::vector<PTreeItemInfo> TBrowseTree::MakeFolderNodes(const TItemList& AItems) {
  // Folder nodes are made first (children look their parents up) and kept
  // in the items' order; file nodes are made as they are placed, so that no
  // array of every node is held at this, the scan's fullest moment.
  std::vector<PTreeItemInfo> folders;
  ForEachPointer<PItemInfo>(AItems.List(), [&](PItemInfo item, TExListBookmark) {
    if (!item->IsDirectory) return;
    PTreeItemInfo t = NewNode();
    t->Data = item;
    folders.push_back(t);
  });
  return folders;
}

void TBrowseTree::PlaceItems(const TItemList& AItems, const TFileMask& AMask, const TItemFilter& AFilter,
                             std::vector<PTreeItemInfo>& AFolderNodes,
                             const TFolderIndex& AFolders, PTreeItemInfo const (&ALost)[2]) {
  std::size_t nextFolder = 0;
  std::int64_t placed = 0;
  bool cancelled = false;
  ForEachPointer<PItemInfo>(AItems.List(), [&](PItemInfo item, TExListBookmark) {
    item->Checked = false;
    if (!item->IsDirectory && (!AMask.Matches(item->Name()) || !AFilter.Matches(*item))) return;
    PTreeItemInfo t = item->IsDirectory ? AFolderNodes[nextFolder++] : NewNode();
    t->Data = item;
    const std::int64_t parentNumber = MFTRefNumber(item->DirREF);
    PTreeItemInfo parent = nullptr;
    if (cancelled || parentNumber == 0) {
      FNodes->Add(&t);
    } else if (parentNumber != MFTRefNumber(item->MFTNumber) && (parent = AFolders.Find(item->IsFound, parentNumber)) &&
               parent->Data->IsDirectory && NamesParent(item->DirREF, *parent->Data) &&
               !((t->SubItems && t->SubItems->Count() > 0) && IsAncestor(parent, t))) {
      // (Only a node with children can be its parent's ancestor: most
      // folders come before their contents and skip the walk.)
      Attach(t, parent);
    } else if (PTreeItemInfo lost = ALost[item->IsFound ? 1 : 0]) {
      Attach(t, lost);
    } else {
      FNodes->Add(&t);
    }
    if (!cancelled) cancelled = !ProgressEx::DoProgress(++placed);
  });
}

void TBrowseTree::RemoveEmptyFolders(const PExList& AList) {
  // Depth first without recursion: folders may nest tens of thousands deep.
  // A folder is looked at after everything below it.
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

// Ticks: nodes are PTreeItemInfo.

bool TBrowseTree::GetChecked(void* AData) { return AData && static_cast<PTreeItemInfo>(AData)->Data->Checked; }

void TBrowseTree::SetChecked(void* AData, bool AChecked) {
  if (!AData) return;
  auto* node = static_cast<PTreeItemInfo>(AData);
  if (node->Data->Checked == AChecked) return;
  node->Data->Checked = AChecked;
  // The folders above keep count of their unticked files: the tri-state of
  // any folder without a walk of what lies below it.
  if (!node->Data->IsDirectory)
    for (PTreeItemInfo p = node->Parent; p; p = p->Parent) p->UncheckedFiles += AChecked ? -1 : 1;
}

std::uint8_t TBrowseTree::CheckStateOf(PTreeItemInfo ANode) {
  if (!ANode || !ANode->Data->Checked) return 0;
  return ANode->Data->IsDirectory && ANode->UncheckedFiles > 0 ? 2 : 1;
}

void TBrowseTree::EnumChildren(void* AParentData, TChildEnumProc AProc, void* AEnumContext) {
  if (!AParentData) return;
  ForEachPointer<PTreeItemInfo>(static_cast<PTreeItemInfo>(AParentData)->SubItems,
                                [&](PTreeItemInfo child, TExListBookmark) { AProc(child, AEnumContext); });
}

std::int32_t TBrowseTree::GetChildrenChecked(void* AParentData) {
  return AParentData ? static_cast<PTreeItemInfo>(AParentData)->CheckedChildren : 0;
}

std::int32_t TBrowseTree::GetChildrenCount(void* AParentData) {
  if (!AParentData) return 0;
  const auto& sub = static_cast<PTreeItemInfo>(AParentData)->SubItems;
  return sub ? static_cast<std::int32_t>(sub->Count()) : 0;
}

void* TBrowseTree::GetParentData(void* AData) { return AData ? static_cast<PTreeItemInfo>(AData)->Parent : nullptr; }

void TBrowseTree::IncChildrenChecked(void* AParentData) {
  if (AParentData) ++static_cast<PTreeItemInfo>(AParentData)->CheckedChildren;
}

void TBrowseTree::DecChildrenChecked(void* AParentData) {
  if (AParentData) --static_cast<PTreeItemInfo>(AParentData)->CheckedChildren;
}

void TBrowseTree::CheckAll(const PExList& ANodes, bool AChecked) {
  // A partly ticked folder is ticked wholly too: Select All selects all.
  ForEachPointer<PTreeItemInfo>(ANodes, [&](PTreeItemInfo t, TExListBookmark) {
    if (CheckStateOf(t) != (AChecked ? 1 : 0)) SetCheckedState(*this, t, AChecked, true, true);
  });
}

void TBrowseTree::SmartCheck(const PExList& ANodes) {
  ForEachTreeNode(ANodes, [&](PTreeItemInfo t, std::int32_t) {
    const TItemInfo& item = *t->Data;
    if (item.IsDirectory) return;
    if (item.OverwritePercent < kGoodFileLimit) {
      if (!item.Checked) ToggleChecked(*this, t);
    } else if (item.Checked) {
      ToggleChecked(*this, t);
    }
  });
}

bool TBrowseTree::HasChecked() const {
  if (!FItems) return false;
  auto items = FItems->GetItems();
  PItemInfo item = nullptr;
  while (items->MoveNext()) {
    items->ReadData(&item);
    if (item->Checked) return true;
  }
  return false;
}

void TBrowseTree::CountChecked(std::int64_t& AFiles, std::int64_t& ABytes) const {
  AFiles = ABytes = 0;
  // A node's ticked descendants sit below ticked children only (a tick
  // below marks every folder above as ticked), so unticked subtrees are
  // skipped: nothing ticked costs a look at the top level.
  ForEachTreeNode(FNodes, [&](PTreeItemInfo t, std::int32_t) {
    if (!t->Data->Checked) return false;
    ABytes += t->Data->DataSize;
    if (!t->Data->IsDirectory) ++AFiles;
    return t->CheckedChildren > 0;
  });
}

PExList TBrowseTree::GetCheckedList(std::int64_t& ACheckedSize) const {
  auto list = ExListBuilder::CreateList(FNodes->DataSize());
  ExListBuilder::GetFilteredList(
      FNodes,
      [](const void* data) {
        PTreeItemInfo t;
        std::memcpy(&t, data, sizeof t);
        return t->SubItems;
      },
      [](const void* data) {
        PTreeItemInfo t;
        std::memcpy(&t, data, sizeof t);
        return t->Data->Checked;
      },
      list);
  ACheckedSize = 0;
  ForEachPointer<PTreeItemInfo>(list, [&](PTreeItemInfo t, TExListBookmark) { ACheckedSize += t->Data->DataSize; });
  return list;
}

} // namespace velmoran
