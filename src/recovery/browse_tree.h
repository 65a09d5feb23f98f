// The third stage of a scan: the browse tree. The items are placed below
// their former folders, under the root of lost items ("???") when their
// folder is gone, or at the top; a mask filters the files and folders left
// empty go. The tree keeps the user's ticks as a tri-state (ISelector) and
// the counts that make it cheap: each folder's ticked children and unticked
// files below it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/ex_list.h"
#include "common/slab_pool.h"
#include "recovery/item_filter.h"
#include "recovery/items.h"
#include "recovery/selection.h"

namespace velmoran {

class TFileMask;

class TBrowseTree final : public ISelector {
public:
  TBrowseTree();
  ~TBrowseTree();
  TBrowseTree(const TBrowseTree&) = delete;
  TBrowseTree& operator=(const TBrowseTree&) = delete;

  // The tree of ARoots and AItems (which must outlive it), with the files
  // AMask matches; every tick is cleared, the items left out included: a
  // tick nobody can see would enable Next and write nothing. Stops placing
  // when cancelled: the rest stays at the top, as it came.
  // AFilter narrows the files further (kind, size, dates, good only).
  void Build(const TItemList& ARoots, const TItemList& AItems, const std::u16string& AMask,
             const TItemFilter& AFilter = {});
  // Frees every node.
  void Clear();
  // The nodes of the top level.
  const PExList& Nodes() const { return FNodes; }

  // Ticks (nodes are PTreeItemInfo; nil is accepted everywhere).
  bool GetChecked(void* AData) override;
  void SetChecked(void* AData, bool AChecked) override;
  void EnumChildren(void* AParentData, TChildEnumProc AProc, void* AEnumContext) override;
  std::int32_t GetChildrenChecked(void* AParentData) override;
  std::int32_t GetChildrenCount(void* AParentData) override;
  void* GetParentData(void* AData) override;
  void IncChildrenChecked(void* AParentData) override;
  void DecChildrenChecked(void* AParentData) override;
  // Ticks or unticks the nodes of one level (and all below a toggled node).
  void CheckAll(const PExList& ANodes, bool AChecked);
  // Ticks the files below the good-file limit and unticks the others, at
  // every level below ANodes.
  void SmartCheck(const PExList& ANodes);
  // 0 not ticked; 1 ticked with everything below it; 2 partly ticked (some
  // file below, at any depth, is not).
  static std::uint8_t CheckStateOf(PTreeItemInfo ANode);
  bool HasChecked() const;
  // Every ticked node, depth first, and their total data size.
  PExList GetCheckedList(std::int64_t& ACheckedSize) const;
  // The ticked files and the total data size of every ticked node, without
  // building the list.
  void CountChecked(std::int64_t& AFiles, std::int64_t& ABytes) const;

  // Whether ACandidate is a strict ancestor of ANode.
  static bool IsAncestor(PTreeItemInfo ANode, PTreeItemInfo ACandidate);

  // Nodes of this tree's pool, for trees made by hand: a node appended to
  // AList for AInfo; a node of no list yet; a node and all below it freed.
  PTreeItemInfo NewTreeItem(const PExList& AList, PItemInfo AInfo);
  PTreeItemInfo NewNode();
  void DisposeTreeItem(PTreeItemInfo T);
  // Frees the nodes of AList and empties it.
  void ClearTreeItems(const PExList& AList);

private:
  TSlabPool FPool; // first: the nodes go before it
  PExList FNodes;
  PExList FItems; // the items of the last build, for HasChecked

  // Folder nodes by record number; of folders that share a number the last
  // one counts, then the roots.
  class TFolderIndex;
  std::vector<PTreeItemInfo> PlantRoots(const TItemList& ARoots);
  std::vector<PTreeItemInfo> MakeFolderNodes(const TItemList& AItems);
  // Places each node in the items' order below its folder, under the lost
  // root, or at the top.
  void PlaceItems(const TItemList& AItems, const TFileMask& AMask, const TItemFilter& AFilter,
                  std::vector<PTreeItemInfo>& AFolderNodes,
                  const TFolderIndex& AFolders, PTreeItemInfo const (&ALost)[2]);
  // Drops folders that hold nothing, and gives each folder its count of
  // unticked files below it.
  void RemoveEmptyFolders(const PExList& AList);
};

} // namespace velmoran
