#include "recovery/selection.h"

#include <cstring>
#include <vector>

#include "recovery/recovery_context.h"

namespace velmoran {
namespace {

void CollectChild(void* AData, void* AEnumContext) { static_cast<std::vector<void*>*>(AEnumContext)->push_back(AData); }

} // namespace

// Depth first without recursion: a node before its children, children in
// their order, as deep as the tree goes.
void SetCheckedState(ISelector& S, void* D, bool C, bool ARecursive, bool AUpdateParent) {
  if (!D) return;
  std::vector<void*> pending{D};
  std::vector<void*> children;
  while (!pending.empty()) {
    void* n = pending.back();
    pending.pop_back();
    if (S.GetChecked(n) != C) {
      S.SetChecked(n, C);
      if (C)
        S.IncChildrenChecked(S.GetParentData(n));
      else
        S.DecChildrenChecked(S.GetParentData(n));
    }
    if (ARecursive) {
      children.clear();
      S.EnumChildren(n, &CollectChild, &children);
      pending.insert(pending.end(), children.rbegin(), children.rend());
    }
  }
  if (AUpdateParent) UpdateParentChecked(S, S.GetParentData(D));
}

// Each ancestor up to the root is ticked while any of its children is.
void UpdateParentChecked(ISelector& S, void* P) {
  for (; P; P = S.GetParentData(P)) {
    const bool c = S.GetChildrenChecked(P) > 0;
    if (S.GetChecked(P) == c) continue;
    S.SetChecked(P, c);
    if (c)
      S.IncChildrenChecked(S.GetParentData(P));
    else
      S.DecChildrenChecked(S.GetParentData(P));
  }
}

bool ToggleChecked(ISelector& S, void* D) {
  const bool state = !S.GetChecked(D);
  SetCheckedState(S, D, state, true, true);
  return state;
}

std::uint8_t GetCheckState(ISelector& S, void* D) {
  if (!S.GetChecked(D)) return 0;
  if (S.GetChildrenChecked(D) != S.GetChildrenCount(D)) return 2;
  // Every child is ticked; the node is whole only when each child is: a
  // folder with one partly ticked subfolder is partly ticked too.
  struct TWalk {
    ISelector* Selector;
    bool Partly = false;
  } walk{&S};
  S.EnumChildren(D, [](void* AChild, void* AWalk) {
    auto* w = static_cast<TWalk*>(AWalk);
    if (!w->Partly && GetCheckState(*w->Selector, AChild) == 2) w->Partly = true;
  }, &walk);
  return walk.Partly ? 2 : 1;
}

// The context's side: nodes are PTreeItemInfo.

bool TNTFSRecoveryContext::GetChecked(void* AData) {
  return AData && static_cast<PTreeItemInfo>(AData)->Data->Checked;
}

void TNTFSRecoveryContext::SetChecked(void* AData, bool AChecked) {
  if (!AData) return;
  auto* node = static_cast<PTreeItemInfo>(AData);
  if (node->Data->Checked == AChecked) return;
  node->Data->Checked = AChecked;
  // The folders above keep count of their unticked files: the tri-state of
  // any folder without a walk of what lies below it.
  if (!node->Data->IsDirectory)
    for (PTreeItemInfo p = node->Parent; p; p = p->Parent) p->UncheckedFiles += AChecked ? -1 : 1;
}

std::uint8_t TNTFSRecoveryContext::CheckStateOf(PTreeItemInfo ANode) {
  if (!ANode || !ANode->Data->Checked) return 0;
  return ANode->Data->IsDirectory && ANode->UncheckedFiles > 0 ? 2 : 1;
}

void TNTFSRecoveryContext::EnumChildren(void* AParentData, TChildEnumProc AProc, void* AEnumContext) {
  if (!AParentData) return;
  ForEachPointer<PTreeItemInfo>(static_cast<PTreeItemInfo>(AParentData)->SubItems,
                                [&](PTreeItemInfo child, TExListBookmark) { AProc(child, AEnumContext); });
}

std::int32_t TNTFSRecoveryContext::GetChildrenChecked(void* AParentData) {
  return AParentData ? static_cast<PTreeItemInfo>(AParentData)->CheckedChildren : 0;
}

std::int32_t TNTFSRecoveryContext::GetChildrenCount(void* AParentData) {
  if (!AParentData) return 0;
  const auto& sub = static_cast<PTreeItemInfo>(AParentData)->SubItems;
  return sub ? static_cast<std::int32_t>(sub->Count()) : 0;
}

void* TNTFSRecoveryContext::GetParentData(void* AData) {
  return AData ? static_cast<PTreeItemInfo>(AData)->Parent : nullptr;
}

void TNTFSRecoveryContext::IncChildrenChecked(void* AParentData) {
  if (AParentData) ++static_cast<PTreeItemInfo>(AParentData)->CheckedChildren;
}

void TNTFSRecoveryContext::DecChildrenChecked(void* AParentData) {
  if (AParentData) --static_cast<PTreeItemInfo>(AParentData)->CheckedChildren;
}

void TNTFSRecoveryContext::CheckAll(const PExList& ATreeItems, bool AChecked) {
  // A partly ticked folder is ticked wholly too: Select All selects all.
  ForEachPointer<PTreeItemInfo>(ATreeItems, [&](PTreeItemInfo t, TExListBookmark) {
    if (CheckStateOf(t) != (AChecked ? 1 : 0)) SetCheckedState(*this, t, AChecked, true, true);
  });
}

void TNTFSRecoveryContext::SmartCheck(const PExList& ATreeItems) {
  ForEachTreeNode(ATreeItems, [&](PTreeItemInfo t, std::int32_t) {
    const TItemInfo& item = *t->Data;
    if (item.IsDirectory) return;
    if (item.OverwritePercent < kGoodFileLimit) {
      if (!item.Checked) ToggleChecked(*this, t);
    } else if (item.Checked) {
      ToggleChecked(*this, t);
    }
  });
}

bool TNTFSRecoveryContext::HasChecked() const {
  if (!FItems) return false;
  auto items = FItems->GetItems();
  PItemInfo item = nullptr;
  while (items->MoveNext()) {
    items->ReadData(&item);
    if (item->Checked) return true;
  }
  return false;
}

void TNTFSRecoveryContext::CountChecked(std::int64_t& AFiles, std::int64_t& ABytes) const {
  AFiles = ABytes = 0;
  // A node's ticked descendants sit below ticked children only (a tick
  // below marks every folder above as ticked), so unticked subtrees are
  // skipped: nothing ticked costs a look at the top level.
  std::vector<PTreeItemInfo> pending;
  ForEachPointer<PTreeItemInfo>(FTreeItems, [&](PTreeItemInfo t, TExListBookmark) { pending.push_back(t); });
  while (!pending.empty()) {
    PTreeItemInfo t = pending.back();
    pending.pop_back();
    if (!t->Data->Checked) continue;
    ABytes += t->Data->DataSize;
    if (!t->Data->IsDirectory) ++AFiles;
    if (t->SubItems && t->CheckedChildren > 0)
      ForEachPointer<PTreeItemInfo>(t->SubItems, [&](PTreeItemInfo c, TExListBookmark) { pending.push_back(c); });
  }
}

PExList TNTFSRecoveryContext::GetCheckedList(std::int64_t& ACheckedSize) const {
  auto list = ExListBuilder::CreateList(FTreeItems->DataSize());
  ExListBuilder::GetFilteredList(
      FTreeItems,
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
