#include "recovery/selection.h"

#include <cstring>
#include <vector>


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

} // namespace velmoran
