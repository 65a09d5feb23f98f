#include "common/ex_list.h"

#include <algorithm>
#include <cstring>

#include "platform/exception.h"

namespace velmoran {
namespace {

// An item and its data in one slot: the data follow the header.
// The owning list's address and the deleted mark share one word (lists are
// aligned, so the address's low bit is free): 24 bytes before the data.
struct TTwoWayListItem {
  std::uintptr_t OwnerWord;
  TTwoWayListItem* Prev;
  TTwoWayListItem* Next;
  bool Deleted() const { return (OwnerWord & 1) != 0; }
  void MarkDeleted() { OwnerWord |= 1; }
  bool OwnedBy(const void* AList) const { return (OwnerWord & ~std::uintptr_t{1}) == reinterpret_cast<std::uintptr_t>(AList); }
  std::byte* Data() { return reinterpret_cast<std::byte*>(this + 1); }
  const std::byte* Data() const { return reinterpret_cast<const std::byte*>(this + 1); }
};

static_assert(sizeof(TTwoWayListItem) == 24);

// Items come from slabs of the list's own, each twice the size of the one
// before (4 items up to 256): few allocations for big lists, little waste
// for the many small ones, and freed items are reused.
class TItemPool {
public:
  explicit TItemPool(std::size_t AItemBytes) : FItemBytes((AItemBytes + 7) & ~std::size_t{7}) {}
  void* Take() {
    if (FFree) {
      void* p = FFree;
      FFree = *static_cast<void**>(p);
      return p;
    }
    if (FNext == FSlabItems) {
      FSlabItems = FSlabs.empty() ? 4 : std::min<std::size_t>(FSlabItems * 2, 256);
      FSlabs.push_back(std::make_unique<std::byte[]>(FItemBytes * FSlabItems));
      FNext = 0;
    }
    return FSlabs.back().get() + FItemBytes * FNext++;
  }
  void Give(void* p) {
    *static_cast<void**>(p) = FFree;
    FFree = p;
  }
  void Reset() {
    FSlabs.clear();
    FFree = nullptr;
    FNext = FSlabItems = 0;
  }

private:
  std::size_t FItemBytes;
  std::vector<std::unique_ptr<std::byte[]>> FSlabs;
  void* FFree = nullptr;
  std::size_t FSlabItems = 0;
  std::size_t FNext = 0;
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
    auto* raw = static_cast<std::byte*>(FPool.Take());
    auto* item = new (raw) TTwoWayListItem{reinterpret_cast<std::uintptr_t>(this), FItemsEnd, nullptr};
    std::memcpy(item->Data(), AData, FDataSize);
    if (FItemsEnd)
      FItemsEnd->Next = item;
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
  void EnumeratorStarted() { ++FRefEnumCount; }
  void EnumeratorEnded() {
    if (--FRefEnumCount > 0 || FPendingDeletes == 0) return;
    FPendingDeletes = 0;
    TTwoWayListItem* item = FItems;
    while (item) {
      TTwoWayListItem* next = item->Next;
      if (item->Deleted()) Unlink(item);
      item = next;
    }
  }

private:
  TTwoWayListItem* Valid(TExListBookmark ABookmark) const {
    auto* item = static_cast<TTwoWayListItem*>(ABookmark);
    return item && item->OwnedBy(this) ? item : nullptr;
  }

  void Unlink(TTwoWayListItem* item) {
    (item->Prev ? item->Prev->Next : FItems) = item->Next;
    (item->Next ? item->Next->Prev : FItemsEnd) = item->Prev;
    item->OwnerWord = 0;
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
    TTwoWayListItem* candidate = FStarted ? (FCurrent ? FCurrent->Next : nullptr) : FItems;
    FStarted = true;
    while (candidate && candidate->Deleted()) candidate = candidate->Next;
    FCurrent = candidate;
    return FCurrent != nullptr;
  }

  void ReadData(void* ADest) override {
    if (FCurrent) FOwner->ReadData(FCurrent, ADest);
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
