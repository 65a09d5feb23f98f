// Containers of fixed-size raw data: a doubly linked list that tolerates
// deleting items while it is being enumerated, and a hash dictionary with
// fixed-size keys compared byte by byte. Both store copies of bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace velmoran {

// Opaque handle of one list item; valid for the list that made it until the
// item is freed.
using TExListBookmark = void*;

class IExListEnumerator {
public:
  virtual ~IExListEnumerator() = default;
  // Advances to the next item not marked deleted; false at the end.
  virtual bool MoveNext() = 0;
  // Copies the current item's data; nothing when there is no current item.
  virtual void ReadData(void* ADest) = 0;
  // The current item, nullptr when there is none.
  virtual TExListBookmark GetBookmark() = 0;
};
using PExListEnumerator = std::unique_ptr<IExListEnumerator>;

class IExList {
public:
  virtual ~IExList() = default;
  virtual std::int32_t DataSize() const = 0;
  virtual TExListBookmark Add(const void* AData) = 0;
  virtual void Delete(TExListBookmark ABookmark) = 0;
  virtual bool ReadData(TExListBookmark ABookmark, void* ADest) const = 0;
  virtual bool WriteData(TExListBookmark ABookmark, const void* AData) = 0;
  virtual void Exchange(TExListBookmark ABookmark1, TExListBookmark ABookmark2) = 0;
  virtual void Clear() = 0;
  virtual std::int64_t Count() const = 0;
  // A new enumerator before the first item; it keeps the list alive.
  virtual PExListEnumerator GetItems() = 0;
};
using PExList = std::shared_ptr<IExList>;

class IExDictionary {
public:
  virtual ~IExDictionary() = default;
  virtual std::int32_t KeySize() const = 0;
  virtual std::int32_t DataSize() const = 0;
  virtual void Add(const void* AKey, const void* AData) = 0;
  virtual void Delete(const void* AKey) = 0;
  virtual void Clear() = 0;
  virtual bool Exists(const void* AKey) const = 0;
  virtual bool ReadItem(const void* AKey, void* ADest) const = 0;
  virtual void WriteItem(const void* AKey, const void* AData) = 0;
};
using PExDictionary = std::shared_ptr<IExDictionary>;

using TExListFilterProc = std::function<bool(const void* AData)>;
using TExListGetSubItemsProc = std::function<PExList(const void* AData)>;

class ExListBuilder {
public:
  static PExList CreateList(std::int32_t ADataSize);
  static PExDictionary CreateDictionary(std::int32_t AKeySize, std::int32_t ADataSize);
  // Appends to ATargetList every entry of AList and of the lists below it
  // that AFilter accepts, depth first, each entry before its sub-list.
  static std::int64_t GetFilteredList(const PExList& AList, const TExListGetSubItemsProc& ASubItemsProc,
                                      const TExListFilterProc& AFilter, const PExList& ATargetList);
};

} // namespace velmoran
