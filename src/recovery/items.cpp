/*
 * Builds items in arena blocks that carry their names inline, and rebuilds an item's path by
 * walking up the browse tree.
 */
#include "recovery/items.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "ntfs/ntfs_utils.h"

namespace velmoran {

TItemList::TItemList() : FList(ExListBuilder::CreateList(sizeof(PItemInfo))) {}

PItemInfo TItemList::Add(MFT_REF AMFTNumber, MFT_REF ADirRef, std::u16string_view AName, bool AIsDirectory,
                         bool AIsDeleted) {
  const std::size_t length = std::min<std::size_t>(AName.size(), 255);
  // One block holds the item and, right after it, its name, which is where Name() reads it; of a
  // 300-unit name only 255 units are stored.
  auto* item = new (FArena.Take(sizeof(TItemInfo) + length * sizeof(char16_t))) TItemInfo();
  std::memcpy(reinterpret_cast<char16_t*>(item + 1), AName.data(), length * sizeof(char16_t));
  item->NameLength = static_cast<std::uint16_t>(length);
  item->MFTNumber = AMFTNumber;
  item->DirREF = ADirRef;
  item->IsDirectory = AIsDirectory;
  item->IsDeleted = AIsDeleted;
  // The list stores the pointer's value, not a copy of the item.
  FList->Add(&item);
  return item;
}

void TItemList::Clear() {
  // The items go with their arena, all at once.
  static_assert(std::is_trivially_destructible_v<TItemInfo>);
  // The list is emptied before the arena frees the memory its pointers point into.
  FList->Clear();
  FArena.Clear();
}

std::u16string GetFullName(PTreeItemInfo AInfo, bool IncludeRoot) {
  std::u16string name(AInfo->Data->Name());
  for (PTreeItemInfo p = AInfo->Parent; p; p = p->Parent) {
    // A node whose parent reference number is 0 is the root; without IncludeRoot the walk stops
    // there, leaving that node and anything above it out.
    if (!IncludeRoot && MFTRefNumber(p->Data->DirREF) == 0) break;
    std::u16string part(p->Data->Name());
    // A backslash is added only when the part lacks one, so a root named like "C:\" does not get a
    // second one.
    if (part.empty() || part.back() != u'\\') part += u'\\';
    name = part + name;
  }
  return name;
}

} // namespace velmoran
