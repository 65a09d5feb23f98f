#include "common/ex_list.h"

#include <algorithm>
#include <bit>
#include <utility>
#include <cstring>

#include "platform/exception.h"

namespace velmoran {
namespace {

// An item and its data in one slot of its list's pool: the data follow a
// 12-byte header. Items name each other by slot number (plus one; 0 is
// none) instead of by address, and each knows its own slot: a bookmark
// belongs to a list exactly when the slot it names is where it points.
struct TTwoWayListItem {
  static constexpr std::uint32_t kDeleted = 1u << 31; // marked while enumerated
  static constexpr std::uint32_t kFree = 1u << 30;    // back in the pool
  static constexpr std::uint32_t kSlotMask = kFree - 1;
  std::uint32_t SelfWord; // own slot and the two marks
  std::uint32_t Prev;     // slot + 1 of the previous item, 0 for the first
  std::uint32_t Next;     // slot + 1 of the next item, 0 for the last
  std::uint32_t Slot() const { return SelfWord & kSlotMask; }
  bool Deleted() const { return (SelfWord & kDeleted) != 0; }
  void MarkDeleted() { SelfWord |= kDeleted; }
  // The data need no alignment: they are only ever copied as bytes.
  std::byte* Data() { return reinterpret_cast<std::byte*>(this) + kHeaderBytes; }
  const std::byte* Data() const { return reinterpret_cast<const std::byte*>(this) + kHeaderBytes; }
  static constexpr std::size_t kHeaderBytes = 12;
};

static_assert(sizeof(TTwoWayListItem) == TTwoWayListItem::kHeaderBytes);

// Items come from slabs of the list's own, each twice the size of the one
// before (4 items up to 256): few allocations for big lists, little waste
// for the many small ones, and freed items are reused. A slot number gives
// its slab and place by arithmetic.
class TItemPool {
public:
  explicit TItemPool(std::size_t AItemBytes) : FItemBytes((AItemBytes + 7) & ~std::size_t{7}) {}

  // A fresh slot: its header's own slot is set, the rest is for the caller.
  TTwoWayListItem* Take() {
    if (FFreeHead != 0) {
      TTwoWayListItem* item = At(FFreeHead - 1);
      FFreeHead = item->Next;
      item->SelfWord = item->Slot();
      return item;
    }
    if (FUsed == TTwoWayListItem::kSlotMask) throw Exception("ExList: too many items.");
    const std::uint32_t slot = FUsed++;
    const auto [slab, place] = Locate(slot);
    if (slab == FSlabs.size()) FSlabs.emplace_back(new std::byte[FItemBytes * SlabItems(slab)]);
    auto* item = reinterpret_cast<TTwoWayListItem*>(FSlabs[slab].get() + FItemBytes * place);
    item->SelfWord = slot;
    return item;
  }
  void Give(TTwoWayListItem* AItem) {
    AItem->SelfWord = AItem->Slot() | TTwoWayListItem::kFree;
    AItem->Next = FFreeHead;
    FFreeHead = AItem->Slot() + 1;
  }
  void Reset() {
    FSlabs.clear();
    FFreeHead = 0;
    FUsed = 0;
  }
  TTwoWayListItem* At(std::uint32_t ASlot) const {
    const auto [slab, place] = Locate(ASlot);
    return reinterpret_cast<TTwoWayListItem*>(FSlabs[slab].get() + FItemBytes * place);
  }
  // The item a bookmark points at, when it is a live slot of this pool.
  TTwoWayListItem* Valid(const void* ABookmark) const {
    auto* item = static_cast<TTwoWayListItem*>(const_cast<void*>(ABookmark));
    if (!item || (item->SelfWord & TTwoWayListItem::kFree) || item->Slot() >= FUsed) return nullptr;
    return At(item->Slot()) == item ? item : nullptr;
  }

private:
  static constexpr std::uint32_t kSmallSlots = 252; // in the slabs of 4 to 128 items
  static std::size_t SlabItems(std::size_t ASlab) { return ASlab < 6 ? std::size_t{4} << ASlab : 256; }
  static std::pair<std::size_t, std::size_t> Locate(std::uint32_t ASlot) {
    if (ASlot < kSmallSlots) {
      const auto slab = static_cast<std::size_t>(std::bit_width((ASlot >> 2) + 1) - 1);
      return {slab, ASlot - ((std::size_t{4} << slab) - 4)};
    }
    return {6 + (ASlot - kSmallSlots) / 256, (ASlot - kSmallSlots) % 256};
  }

  std::size_t FItemBytes;
  std::vector<std::unique_ptr<std::byte[]>> FSlabs;
  std::uint32_t FFreeHead = 0; // slot + 1 of the first free one
  std::uint32_t FUsed = 0;     // slots handed out from the slabs so far
};

class TTwoWayList final : public IExList, public std::enable_shared_from_this<TTwoWayList> {
public:
  explicit TTwoWayList(std::uint32_t ADataSize)
      : FDataSize(ADataSize), FPool(sizeof(TTwoWayListItem) + ADataSize) {}
  ~TTwoWayList() override { Clear(); }
  TTwoWayList(const TTwoWayList&) = delete;
  TTwoWayList& operator=(const TTwoWayList&) = delete;

  std::int32_t DataSize() const override { return static_cast<std::int32_t>(FDataSize); }

  TExListBookmark Add(const void* AData) override {
    // Item and data share one slot of the pool.
    TTwoWayListItem* item = FPool.Take();
    item->Prev = Link(FItemsEnd);
    item->Next = 0;
    std::memcpy(item->Data(), AData, FDataSize);
    if (FItemsEnd)
      FItemsEnd->Next = Link(item);
    else
      FItems = item;
    FItemsEnd = item;
    ++FCount;
    return item;
  }

  void Delete(TExListBookmark ABookmark) override {
    TTwoWayListItem* item = Valid(ABookmark);
    if (!item) return;
    if (!item->Deleted()) --FCount;
    if (FRefEnumCount > 0) {
      if (!item->Deleted()) ++FPendingDeletes;
      item->MarkDeleted();
    } else {
      Unlink(item);
    }
  }

  bool ReadData(TExListBookmark ABookmark, void* ADest) const override {
    const TTwoWayListItem* item = Valid(ABookmark);
    if (!item) return false;
    std::memcpy(ADest, item->Data(), FDataSize);
    return true;
  }

  bool WriteData(TExListBookmark ABookmark, const void* AData) override {
    TTwoWayListItem* item = Valid(ABookmark);
    if (!item) return false;
    std::memcpy(item->Data(), AData, FDataSize);
    return true;
  }

  // Swaps the data of two items of this list; invalid bookmarks do nothing.
  void Exchange(TExListBookmark ABookmark1, TExListBookmark ABookmark2) override {
    TTwoWayListItem* a = Valid(ABookmark1);
    TTwoWayListItem* b = Valid(ABookmark2);
    if (!a || !b || a == b) return;
    std::swap_ranges(a->Data(), a->Data() + FDataSize, b->Data());
  }

  void Clear() override {
    FPool.Reset(); // every item at once; their bookmarks are void from now on
    FItems = FItemsEnd = nullptr;
    FCount = 0;
    FPendingDeletes = 0;
  }

  std::int64_t Count() const override { return FCount; }

  PExListEnumerator GetItems() override;

  // Enumerator bookkeeping.
  TTwoWayListItem* First() const { return FItems; }
  TTwoWayListItem* NextOf(const TTwoWayListItem* AItem) const { return Item(AItem->Next); }
  void ReadItem(const TTwoWayListItem* AItem, void* ADest) const { std::memcpy(ADest, AItem->Data(), FDataSize); }
  void EnumeratorStarted() { ++FRefEnumCount; }
  void EnumeratorEnded() {
    if (--FRefEnumCount > 0 || FPendingDeletes == 0) return;
    FPendingDeletes = 0;
    TTwoWayListItem* item = FItems;
    while (item) {
      TTwoWayListItem* next = NextOf(item);
      if (item->Deleted()) Unlink(item);
      item = next;
    }
  }

private:
  TTwoWayListItem* Valid(TExListBookmark ABookmark) const { return FPool.Valid(ABookmark); }
  // An item by its link (slot + 1), nullptr for 0; and the link of an item.
  TTwoWayListItem* Item(std::uint32_t ALink) const { return ALink ? FPool.At(ALink - 1) : nullptr; }
  static std::uint32_t Link(const TTwoWayListItem* AItem) { return AItem ? AItem->Slot() + 1 : 0; }

  void Unlink(TTwoWayListItem* item) {
    TTwoWayListItem* prev = Item(item->Prev);
    TTwoWayListItem* next = Item(item->Next);
    if (prev)
      prev->Next = item->Next;
    else
      FItems = next;
    if (next)
      next->Prev = item->Prev;
    else
      FItemsEnd = prev;
    FPool.Give(item);
  }

  std::uint32_t FDataSize;
  std::int64_t FCount = 0;
  TTwoWayListItem* FItems = nullptr;
  TTwoWayListItem* FItemsEnd = nullptr;
  std::int32_t FRefEnumCount = 0;
  std::int64_t FPendingDeletes = 0; // items marked deleted, to free when enumerations end
  TItemPool FPool;
};

class TTwoWayListEnumerator final : public IExListEnumerator {
public:
  explicit TTwoWayListEnumerator(std::shared_ptr<TTwoWayList> AOwner)
      : FOwner(std::move(AOwner)), FItems(FOwner->First()) {
    FOwner->EnumeratorStarted();
  }
  ~TTwoWayListEnumerator() override { FOwner->EnumeratorEnded(); }
  TTwoWayListEnumerator(const TTwoWayListEnumerator&) = delete;
  TTwoWayListEnumerator& operator=(const TTwoWayListEnumerator&) = delete;

  bool MoveNext() override {
    TTwoWayListItem* candidate = FStarted ? (FCurrent ? FOwner->NextOf(FCurrent) : nullptr) : FItems;
    FStarted = true;
    while (candidate && candidate->Deleted()) candidate = FOwner->NextOf(candidate);
    FCurrent = candidate;
    return FCurrent != nullptr;
  }

  void ReadData(void* ADest) override {
    if (FCurrent) FOwner->ReadItem(FCurrent, ADest);
  }

  TExListBookmark GetBookmark() override { return FCurrent; }

private:
  std::shared_ptr<TTwoWayList> FOwner;
  TTwoWayListItem* FItems;
  TTwoWayListItem* FCurrent = nullptr;
  bool FStarted = false;
};

PExListEnumerator TTwoWayList::GetItems() {
  return std::make_unique<TTwoWayListEnumerator>(shared_from_this());
}

// Keys compared byte by byte, data of a fixed size. Open addressing with
// linear probing over one flat array that doubles as it fills, and
// a hash that mixes every key byte: lookups stay O(1) at millions of keys.
// It grows when three quarters full.
class THashTable final : public IExDictionary {
public:
  THashTable(std::int32_t AKeySize, std::int32_t ADataSize)
      : FDataSize(ADataSize), FKeySize(AKeySize), FStride(static_cast<std::size_t>(AKeySize) + ADataSize) {}

  std::int32_t KeySize() const override { return FKeySize; }
  std::int32_t DataSize() const override { return FDataSize; }

  void Add(const void* AKey, const void* AData) override { WriteItem(AKey, AData); }

  void WriteItem(const void* AKey, const void* AData) override {
    if ((FCount + 1) * 4 > FUsed.size() * 3) Grow();
    std::size_t slot = Probe(AKey);
    if (!FUsed[slot]) {
      FUsed[slot] = 1;
      ++FCount;
      std::memcpy(Slot(slot), AKey, static_cast<std::size_t>(FKeySize));
    }
    std::memcpy(Slot(slot) + FKeySize, AData, static_cast<std::size_t>(FDataSize));
  }

  bool ReadItem(const void* AKey, void* ADest) const override {
    if (FCount == 0) return false;
    const std::size_t slot = Probe(AKey);
    if (!FUsed[slot]) return false;
    std::memcpy(ADest, Slot(slot) + FKeySize, static_cast<std::size_t>(FDataSize));
    return true;
  }

  bool Exists(const void* AKey) const override { return FCount != 0 && FUsed[Probe(AKey)]; }

  void Delete(const void* AKey) override {
    if (FCount == 0) return;
    std::size_t hole = Probe(AKey);
    if (!FUsed[hole]) return;
    // Backward-shift deletion keeps every probe sequence unbroken.
    const std::size_t mask = FUsed.size() - 1;
    for (std::size_t next = (hole + 1) & mask; FUsed[next]; next = (next + 1) & mask) {
      const std::size_t home = Hash(Slot(next)) & mask;
      if (((next - home) & mask) >= ((next - hole) & mask)) {
        std::memcpy(Slot(hole), Slot(next), FStride);
        hole = next;
      }
    }
    FUsed[hole] = 0;
    --FCount;
  }

  void Clear() override {
    std::vector<std::uint8_t>().swap(FUsed);
    std::vector<std::byte>().swap(FSlots);
    FCount = 0;
  }

private:
  std::uint64_t Hash(const void* AKey) const {
    const auto* k = static_cast<const std::uint8_t*>(AKey);
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(FKeySize);
    std::size_t i = 0;
    for (; i + 8 <= static_cast<std::size_t>(FKeySize); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, k + i, 8);
      h = (h ^ w) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, k + i, static_cast<std::size_t>(FKeySize) - i);
    h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 29);
  }

  std::byte* Slot(std::size_t i) { return FSlots.data() + i * FStride; }
  const std::byte* Slot(std::size_t i) const { return FSlots.data() + i * FStride; }

  // The slot holding the key, or the empty slot where it would go.
  std::size_t Probe(const void* AKey) const {
    const std::size_t mask = FUsed.size() - 1;
    std::size_t i = Hash(AKey) & mask;
    while (FUsed[i] && std::memcmp(Slot(i), AKey, static_cast<std::size_t>(FKeySize)) != 0) i = (i + 1) & mask;
    return i;
  }

  void Grow() {
    const std::size_t capacity = FUsed.empty() ? 16 : FUsed.size() * 2;
    std::vector<std::uint8_t> used(capacity, 0);
    std::vector<std::byte> slots(capacity * FStride);
    used.swap(FUsed);
    slots.swap(FSlots);
    for (std::size_t i = 0; i < used.size(); ++i) {
      if (!used[i]) continue;
      const std::byte* entry = slots.data() + i * FStride;
      const std::size_t slot = Probe(entry);
      FUsed[slot] = 1;
      std::memcpy(Slot(slot), entry, FStride);
    }
  }

  std::int32_t FDataSize;
  std::int32_t FKeySize;
  std::size_t FStride;
  std::size_t FCount = 0;
  std::vector<std::uint8_t> FUsed;
  std::vector<std::byte> FSlots;
};

} // namespace

PExList ExListBuilder::CreateList(std::int32_t ADataSize) {
  if (ADataSize <= 0) throw Exception("ListBuilder.CreateList: DataSize must be greater than 0.");
  return std::make_shared<TTwoWayList>(static_cast<std::uint32_t>(ADataSize));
}

PExDictionary ExListBuilder::CreateDictionary(std::int32_t AKeySize, std::int32_t ADataSize) {
  if (AKeySize <= 0 || ADataSize <= 0)
    throw Exception("ListBuilder.CreateDictionary: KeySize or DataSize must be greater than 0.");
  return std::make_shared<THashTable>(AKeySize, ADataSize);
}

std::int64_t ExListBuilder::GetFilteredList(const PExList& AList, const TExListGetSubItemsProc& ASubItemsProc,
                                            const TExListFilterProc& AFilter, const PExList& ATargetList) {
  if (!AList || AList->Count() == 0) return 0;
  // Depth first without recursion: an item, then the items below it.
  std::vector<std::byte> buffer(static_cast<std::size_t>(AList->DataSize()));
  std::int64_t count = 0;
  std::vector<PExListEnumerator> stack;
  stack.push_back(AList->GetItems());
  while (!stack.empty()) {
    if (!stack.back()->MoveNext()) {
      stack.pop_back();
      continue;
    }
    stack.back()->ReadData(buffer.data());
    if (AFilter(buffer.data())) {
      ATargetList->Add(buffer.data());
      ++count;
    }
    if (ASubItemsProc)
      if (const PExList sub = ASubItemsProc(buffer.data()); sub && sub->Count() > 0) stack.push_back(sub->GetItems());
  }
  return count;
}

} // namespace velmoran
