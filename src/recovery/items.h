// What a scan finds and the browser shows: items (a directory or deleted
// file each, with its name in the same block) and the nodes of the browse
// tree that place them. Both are made by the hundreds of thousands, so each
// comes out of a pool owned by the list or tree it belongs to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/ex_list.h"
#include "common/slab_pool.h"
#include "ntfs/on_disk.h"

namespace velmoran {

// One directory or deleted file found by the scan. Its name follows the
// record in the same allocation (TItemList::Add makes items).
struct TItemInfo {
  MFT_REF MFTNumber{0}; // record number and the record's sequence number
  MFT_REF DirREF{0};
  std::int64_t DataSize = 0;
  std::int64_t CreationTime = 0;
  // The item's date in the cluster usage map: the later of its name's change
  // time and the change times of its $STANDARD_INFORMATION.
  std::int64_t ChangeTime = 0;
  // When the data were last written, from $STANDARD_INFORMATION (the last
  // read is taken from the record when a recovery keeps times).
  std::int64_t ModificationTime = 0;
  double OverwritePercent = 0;
  std::uint32_t Attributes = 0;
  std::uint16_t NameLength = 0; // in UTF-16 units
  bool IsDirectory = false;
  bool Checked = false;
  bool IsDeleted = false;
  // From a record the deep scan found outside the volume's $MFT (a former
  // MFT's): its record number belongs to that set of records, not the $MFT.
  bool IsFound = false;

  // The name as stored on the volume.
  std::u16string_view Name() const {
    return {reinterpret_cast<const char16_t*>(this + 1), NameLength};
  }
};
static_assert(sizeof(TItemInfo) % alignof(char16_t) == 0);
using PItemInfo = TItemInfo*;

struct TTreeItemInfo {
  TTreeItemInfo* Parent = nullptr;
  PExList SubItems; // of PTreeItemInfo; null until the first child
  std::int32_t CheckedChildren = 0;
  // For a folder: the files below it, at any depth, that are not ticked; a
  // ticked folder with none is wholly ticked.
  std::int32_t UncheckedFiles = 0;
  PItemInfo Data = nullptr; // not owned
};
using PTreeItemInfo = TTreeItemInfo*;

// The four times NTFS keeps in $STANDARD_INFORMATION and in $FILE_NAME
// (100 ns since 1601, UTC; 0 when absent).
struct TFileTimes {
  std::int64_t Created = 0;
  std::int64_t Modified = 0;      // the data's last write
  std::int64_t RecordChanged = 0; // the MFT record's last change
  std::int64_t Accessed = 0;
};

// The file attribute of an EFS-encrypted file.
constexpr std::uint32_t kEncryptedAttribute = 0x4000;

// A deleted file of which less than this share (in percent) is overwritten
// counts as good: "Select good files only" ticks it, the list draws it navy.
constexpr double kGoodFileLimit = 5.0;

// A list of items and the memory they live in: an item lives exactly as
// long as the list that made it, and all go at once.
class TItemList {
public:
  TItemList();
  TItemList(TItemList&&) noexcept = default;
  TItemList& operator=(TItemList&&) noexcept = default;

  // A new item at the end of the list; names are cut to the 255 units NTFS
  // allows.
  PItemInfo Add(MFT_REF AMFTNumber, MFT_REF ADirRef, std::u16string_view AName, bool AIsDirectory, bool AIsDeleted);
  // The items, as pointers in the order they were added.
  const PExList& List() const { return FList; }
  std::int64_t Count() const { return FList->Count(); }
  void Clear();

private:
  PExList FList;
  TArena FArena;
};

// The item's path through the tree, parts joined by "\"; without the root
// (a top node whose parent reference is 0) unless IncludeRoot.
std::u16string GetFullName(PTreeItemInfo AInfo, bool IncludeRoot);

// Visits every node of a tree list depth first, each before its children,
// without recursion (folders may nest tens of thousands deep): AVisit(node,
// depth), depth 0 for the list's own nodes. A visitor that returns bool
// skips what lies below a node for which it returns false.
template <class F>
void ForEachTreeNode(const PExList& AList, F&& AVisit) {
  if (!AList) return;
  std::vector<PExListEnumerator> stack;
  stack.push_back(AList->GetItems());
  while (!stack.empty()) {
    if (!stack.back()->MoveNext()) {
      stack.pop_back();
      continue;
    }
    TTreeItemInfo* t = nullptr;
    stack.back()->ReadData(&t);
    const auto depth = static_cast<std::int32_t>(stack.size()) - 1;
    if constexpr (std::is_same_v<std::invoke_result_t<F&, TTreeItemInfo*, std::int32_t>, bool>) {
      if (!AVisit(t, depth)) continue;
    } else {
      AVisit(t, depth);
    }
    if (t->SubItems && t->SubItems->Count() > 0) stack.push_back(t->SubItems->GetItems());
  }
}

// Like ForEachTreeNode, with each node's full path as GetFullName gives it
// (IncludeRoot), built once per level: AVisit(node, depth, path).
template <class F>
void ForEachTreePath(const PExList& AList, F&& AVisit) {
  std::vector<std::u16string> paths; // paths[d]: the path of the last node at depth d
  ForEachTreeNode(AList, [&](TTreeItemInfo* t, std::int32_t depth) {
    const auto d = static_cast<std::size_t>(depth);
    paths.resize(d + 1);
    std::u16string& path = paths[d];
    if (d == 0) {
      path = t->Data->Name();
    } else {
      const std::u16string& parent = paths[d - 1];
      path = parent;
      if (parent.empty() || parent.back() != u'\\') path += u'\\';
      path += t->Data->Name();
    }
    AVisit(t, depth, static_cast<const std::u16string&>(path));
  });
}

// Enumerates the pointers of an item or tree list.
template <class P, class F>
void ForEachPointer(const PExList& AList, F&& f) {
  if (!AList) return;
  auto items = AList->GetItems();
  P p = nullptr;
  while (items->MoveNext()) {
    items->ReadData(&p);
    f(p, items->GetBookmark());
  }
}

} // namespace velmoran
