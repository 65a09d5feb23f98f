// Ticks on the browse tree, as a tri-state: ticking a folder ticks all below
// it, ticking or unticking a file updates every folder above it, and a folder
// with some children unticked is partly ticked. The routines work through
// ISelector, so any tree that answers it can be ticked the same way.
#pragma once

#include <cstdint>

namespace velmoran {

using TChildEnumProc = void (*)(void* AData, void* AEnumContext);

class ISelector {
public:
  virtual bool GetChecked(void* AData) = 0;
  virtual void SetChecked(void* AData, bool AChecked) = 0;
  virtual void EnumChildren(void* AParentData, TChildEnumProc AProc, void* AEnumContext) = 0;
  virtual std::int32_t GetChildrenChecked(void* AParentData) = 0;
  virtual std::int32_t GetChildrenCount(void* AParentData) = 0;
  virtual void* GetParentData(void* AData) = 0;
  virtual void IncChildrenChecked(void* AParentData) = 0;
  virtual void DecChildrenChecked(void* AParentData) = 0;

protected:
  ~ISelector() = default; // a view: never frees what implements it
};

struct TCheckEnumContext {
  ISelector* Selector;
  bool Checked;
  bool Recursive;
};

void SetCheckedState(ISelector& ASelector, void* AData, bool AChecked, bool ARecursive, bool AUpdateParent);
// Inverts the node's tick with full propagation; returns the new state.
bool ToggleChecked(ISelector& ASelector, void* AData);
void UpdateParentChecked(ISelector& ASelector, void* AParentData);
// 0 not ticked; 1 ticked with every child ticked; 2 partly ticked.
std::uint8_t GetCheckState(ISelector& ASelector, void* AData);

} // namespace velmoran
