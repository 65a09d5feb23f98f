/*
 * Implements the two containers that ExListBuilder hands out: a doubly linked list of fixed-size
 * byte records and a 256-bucket dictionary with fixed-size keys and values. The list allows
 * deletion while enumerators are live. Delete only marks an item while FRefEnumCount is nonzero,
 * enumerators skip marked items, and the last enumerator to end unlinks them. Each enumerator
 * holds a shared_ptr to its list, so the list must be created with make_shared, as CreateList
 * does, for shared_from_this to work. GetFilteredList walks a list, and through a caller's
 * callback its nested sub-lists, copying accepted items into one target.
 */
#include "recovery/ex_list.h"

#include <array>
#include <cstring>

#include "common/exception.h"

namespace velmoran {
namespace {

// Header of each list entry. The bookmark handed to callers is a pointer to this header. Owner
// ties a bookmark to its list, and Deleted marks an item that waits to be unlinked until
// enumeration ends.
struct TTwoWayListItem {
  const void* Owner;
  std::byte* Data; // FDataSize bytes, allocated with the item
  TTwoWayListItem* Prev;
  TTwoWayListItem* Next;
  bool Deleted;
};

class TTwoWayList final : public IExList, public std::enable_shared_from_this<TTwoWayList> {
public:
  explicit TTwoWayList(std::uint32_t ADataSize) : FDataSize(ADataSize) {}
  ~TTwoWayList() override { Clear(); }
  TTwoWayList(const TTwoWayList&) = delete;
  TTwoWayList& operator=(const TTwoWayList&) = delete;

  std::int32_t DataSize() const override { return static_cast<std::int32_t>(FDataSize); }

  TExListBookmark Add(const void* AData) override {
    // Item and data share one allocation.
    auto* raw = new std::byte[sizeof(TTwoWayListItem) + FDataSize];
    // Placement new builds the header at the front of the block, Data points just past it, and
    // Prev links to the old tail. Free later runs the destructor and releases the same block as a
    // byte array.
    auto* item = new (raw) TTwoWayListItem{this, raw + sizeof(TTwoWayListItem), FItemsEnd, nullptr, false};
    std::memcpy(item->Data, AData, FDataSize);
    if (FItemsEnd)
      FItemsEnd->Next = item;
    else
      FItems = item;
    FItemsEnd = item;
    ++FCount;
    return item;
  }

  // FCount drops as soon as an item is deleted, so Count never includes marked items. While an
  // enumerator runs, unlinking would cut its Next chain, so the item is only marked and
  // EnumeratorEnded removes it.
  void Delete(TExListBookmark ABookmark) override {
    TTwoWayListItem* item = Valid(ABookmark);
    if (!item) return;
    if (!item->Deleted) --FCount;
    if (FRefEnumCount > 0)
      item->Deleted = true;
    else
      Unlink(item);
  }

  bool ReadData(TExListBookmark ABookmark, void* ADest) const override {
    const TTwoWayListItem* item = Valid(ABookmark);
    if (!item) return false;
    std::memcpy(ADest, item->Data, FDataSize);
    return true;
  }

  bool WriteData(TExListBookmark ABookmark, const void* AData) override {
    TTwoWayListItem* item = Valid(ABookmark);
    if (!item) return false;
    std::memcpy(item->Data, AData, FDataSize);
    return true;
  }

  // Swaps the data of two items of this list; invalid bookmarks do nothing.
  void Exchange(TExListBookmark ABookmark1, TExListBookmark ABookmark2) override {
    TTwoWayListItem* a = Valid(ABookmark1);
    TTwoWayListItem* b = Valid(ABookmark2);
    if (!a || !b || a == b) return;
    std::swap(a->Data, b->Data);
  }

  void Clear() override {
    TTwoWayListItem* item = FItems;
    while (item) {
      TTwoWayListItem* next = item->Next;
      Free(item);
      item = next;
    }
    FItems = FItemsEnd = nullptr;
    FCount = 0;
  }

  std::int64_t Count() const override { return FCount; }

  PExListEnumerator GetItems() override;

  // Enumerator bookkeeping.
  TTwoWayListItem* First() const { return FItems; }
  void EnumeratorStarted() { ++FRefEnumCount; }
  // Only the end of the last live enumerator sweeps the chain. Next is saved before Unlink frees
  // the item.
  void EnumeratorEnded() {
    if (--FRefEnumCount > 0) return;
    TTwoWayListItem* item = FItems;
    while (item) {
      TTwoWayListItem* next = item->Next;
      if (item->Deleted) Unlink(item);
      item = next;
    }
  }

private:
  // Turns a bookmark back into an item. A null bookmark, or one whose Owner is another list, gives
  // nullptr, so reading, writing, deleting or exchanging with it does nothing.
  TTwoWayListItem* Valid(TExListBookmark ABookmark) const {
    auto* item = static_cast<TTwoWayListItem*>(ABookmark);
    return item && item->Owner == this ? item : nullptr;
  }

  void Unlink(TTwoWayListItem* item) {
    (item->Prev ? item->Prev->Next : FItems) = item->Next;
    (item->Next ? item->Next->Prev : FItemsEnd) = item->Prev;
    Free(item);
  }

  static void Free(TTwoWayListItem* item) {
    item->Owner = nullptr;
    item->~TTwoWayListItem();
    delete[] reinterpret_cast<std::byte*>(item);
  }

  std::uint32_t FDataSize;
  std::int64_t FCount = 0;
  TTwoWayListItem* FItems = nullptr;
  TTwoWayListItem* FItemsEnd = nullptr;
  std::int32_t FRefEnumCount = 0;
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

  // The first call starts at the head captured at construction, and later calls step on from the
  // current item. Marked items are skipped. Once the end is reached FCurrent stays null, so
  // further calls keep returning false.
  bool MoveNext() override {
    TTwoWayListItem* candidate = FStarted ? (FCurrent ? FCurrent->Next : nullptr) : FItems;
    FStarted = true;
    while (candidate && candidate->Deleted) candidate = candidate->Next;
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

// Each entry is one block with the key bytes first and the data at offset FKeySize.
class THashTable final : public IExDictionary {
public:
  THashTable(std::int32_t AKeySize, std::int32_t ADataSize) : FDataSize(ADataSize), FKeySize(AKeySize) {}

  std::int32_t KeySize() const override { return FKeySize; }
  std::int32_t DataSize() const override { return FDataSize; }

  void Add(const void* AKey, const void* AData) override { WriteItem(AKey, AData); }

  // An entry with an equal key has its data overwritten in place, so Add never creates duplicates.
  // Otherwise a new entry is appended to the key's bucket.
  void WriteItem(const void* AKey, const void* AData) override {
    auto& bucket = FBuckets[Hash(AKey)];
    if (std::byte* entry = Find(bucket, AKey)) {
      std::memcpy(entry + FKeySize, AData, static_cast<std::size_t>(FDataSize));
      return;
    }
    auto entry = std::make_unique<std::byte[]>(static_cast<std::size_t>(FKeySize) + FDataSize);
    std::memcpy(entry.get(), AKey, static_cast<std::size_t>(FKeySize));
    std::memcpy(entry.get() + FKeySize, AData, static_cast<std::size_t>(FDataSize));
    bucket.push_back(std::move(entry));
  }

  bool ReadItem(const void* AKey, void* ADest) const override {
    const std::byte* entry = Find(FBuckets[Hash(AKey)], AKey);
    if (!entry) return false;
    std::memcpy(ADest, entry + FKeySize, static_cast<std::size_t>(FDataSize));
    return true;
  }

  bool Exists(const void* AKey) const override { return Find(FBuckets[Hash(AKey)], AKey) != nullptr; }

  void Delete(const void* AKey) override {
    auto& bucket = FBuckets[Hash(AKey)];
    for (auto it = bucket.begin(); it != bucket.end(); ++it) {
      if (std::memcmp(it->get(), AKey, static_cast<std::size_t>(FKeySize)) == 0) {
        bucket.erase(it);
        // Swapping with an empty vector releases the emptied bucket's capacity, which erase alone
        // would keep.
        if (bucket.empty()) Bucket().swap(bucket);
        return;
      }
    }
  }

  void Clear() override {
    for (auto& bucket : FBuckets) Bucket().swap(bucket);
  }

private:
  using Bucket = std::vector<std::unique_ptr<std::byte[]>>;

  // The XOR of all key bytes picks one of 256 buckets. For example, key bytes 01 02 give bucket
  // 03, and so do 02 01, so keys that differ only in byte order share a bucket.
  std::uint8_t Hash(const void* AKey) const {
    const auto* key = static_cast<const std::uint8_t*>(AKey);
    std::uint8_t h = 0;
    for (std::int32_t i = 0; i < FKeySize; ++i) h ^= key[i];
    return h;
  }

  std::byte* Find(const Bucket& bucket, const void* AKey) const {
    for (const auto& entry : bucket)
      if (std::memcmp(entry.get(), AKey, static_cast<std::size_t>(FKeySize)) == 0) return entry.get();
    return nullptr;
  }

  std::int32_t FDataSize;
  std::int32_t FKeySize;
  std::array<Bucket, 256> FBuckets;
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

// Works depth first. Each item is tested and appended to ATargetList when accepted, and then its
// sub-list (from ASubItemsProc on the item's bytes) is searched whether or not the item was
// accepted. The count covers accepted items at every level, and a null or empty list adds 0.
std::int64_t ExListBuilder::GetFilteredList(const PExList& AList, const TExListGetSubItemsProc& ASubItemsProc,
                                            const TExListFilterProc& AFilter, const PExList& ATargetList) {
  if (!AList || AList->Count() == 0) return 0;
  std::vector<std::byte> buffer(static_cast<std::size_t>(AList->DataSize()));
  std::int64_t count = 0;
  auto items = AList->GetItems();
  while (items->MoveNext()) {
    items->ReadData(buffer.data());
    if (AFilter(buffer.data())) {
      ATargetList->Add(buffer.data());
      ++count;
    }
    if (ASubItemsProc) count += GetFilteredList(ASubItemsProc(buffer.data()), ASubItemsProc, AFilter, ATargetList);
  }
  return count;
}

} // namespace velmoran
