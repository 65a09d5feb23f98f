/*
 * Tests the bookmark-addressed list and the byte-keyed dictionary made by ExListBuilder. The cases
 * cover deletion during enumeration, where a deleted item stays linked and skipped while any
 * enumerator lives. They also cover enumerators keeping their list alive, foreign bookmarks being
 * ignored, key replacement, and depth-first filtered copying of nested lists. Two seeded random
 * runs compare the list and the dictionary with a vector and a std::map, step by step.
 */
#include <algorithm>
#include <cstring>
#include <map>
#include <gtest/gtest.h>
#include <vector>

#include "platform/exception.h"
#include "common/ex_list.h"

namespace velmoran {
namespace {

// MoveNext must succeed before each ReadData, which copies the item out as DataSize bytes.
std::vector<int> contents(IExList& list) {
  std::vector<int> out;
  auto items = list.GetItems();
  int v = 0;
  while (items->MoveNext()) {
    items->ReadData(&v);
    out.push_back(v);
  }
  return out;
}

PExList listOf(std::initializer_list<int> values) {
  auto list = ExListBuilder::CreateList(sizeof(int));
  for (int v : values) list->Add(&v);
  return list;
}

TEST(ExList, CreationErrors) {
  try {
    // A zero size throws; 1 is the smallest size accepted.
    ExListBuilder::CreateList(0);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "ListBuilder.CreateList: DataSize must be greater than 0.");
  }
  try {
    ExListBuilder::CreateDictionary(6, 0);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "ListBuilder.CreateDictionary: KeySize or DataSize must be greater than 0.");
  }
  EXPECT_EQ(ExListBuilder::CreateList(1)->DataSize(), 1);
}

TEST(ExList, DeletingTheCurrentItemDuringEnumeration) {
  auto list = listOf({1, 2, 3, 4});
  std::vector<int> seen;
  {
    auto items = list->GetItems();
    int v = 0;
    while (items->MoveNext()) {
      items->ReadData(&v);
      seen.push_back(v);
      if (v % 2 == 0) {
        // The enumerator goes on to the next item after its current one is deleted, and Count
        // drops at once; a null bookmark reads nothing. Every item is still visited, so seen holds
        // all four values while the list keeps only the odd ones.
        list->Delete(items->GetBookmark());
        list->Delete(items->GetBookmark()); // a second delete counts once
        EXPECT_FALSE(list->ReadData(nullptr, &v));
      }
    }
    EXPECT_EQ(list->Count(), 2);
    // Past the end, MoveNext keeps returning false.
    EXPECT_FALSE(items->MoveNext()); // stays at its end
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(contents(*list), (std::vector<int>{1, 3}));
}

TEST(ExList, DeletedItemsAreSkippedAndFreedAfterTheLastEnumerator) {
  auto list = listOf({1, 2, 3});
  auto first = list->GetItems();
  auto second = list->GetItems();
  ASSERT_TRUE(first->MoveNext());
  ASSERT_TRUE(first->MoveNext()); // on 2
  const TExListBookmark two = first->GetBookmark();
  // first is on item 2 when it is deleted. Dropping first still leaves second alive, so the item
  // is only marked.
  list->Delete(two);
  first.reset();
  // Still linked while `second` lives: its bookmark is valid, enumerators skip it.
  int v = 0;
  EXPECT_TRUE(list->ReadData(two, &v));
  std::vector<int> seen;
  while (second->MoveNext()) {
    second->ReadData(&v);
    seen.push_back(v);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));
  second.reset();
  // Once second is gone too, the item no longer appears in any enumeration.
  EXPECT_EQ(contents(*list), (std::vector<int>{1, 3}));
}

TEST(ExList, EnumeratorKeepsItsListAliveAndSeesAppendedItems) {
  auto list = listOf({1});
  auto items = list->GetItems();
  // The enumerator holds a reference to its list, so the list outlives list.reset until items is
  // reset. Items added after GetItems are still reached.
  std::weak_ptr<IExList> weak = list;
  int nine = 9;
  list->Add(&nine);
  list.reset();
  EXPECT_FALSE(weak.expired());
  std::vector<int> seen;
  int v = 0;
  while (items->MoveNext()) {
    items->ReadData(&v);
    seen.push_back(v);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 9}));
  items.reset();
  EXPECT_TRUE(weak.expired());
  // An enumerator of an empty list ends at once, even if items come later.
  auto empty = ExListBuilder::CreateList(sizeof(int));
  auto e = empty->GetItems();
  empty->Add(&nine);
  EXPECT_FALSE(e->MoveNext());
}

TEST(ExList, BookmarksOfAnotherListAreIgnored) {
  auto a = listOf({1});
  auto b = listOf({2});
  auto items = b->GetItems();
  items->MoveNext();
  const auto foreign = items->GetBookmark();
  items.reset();
  int v = 5;
  // Reads, writes and deletes through a bookmark of b fail or do nothing on a. They leave b's
  // count and v untouched, and a still works afterwards.
  EXPECT_FALSE(a->ReadData(foreign, &v));
  EXPECT_FALSE(a->WriteData(foreign, &v));
  a->Delete(foreign);
  EXPECT_EQ(b->Count(), 1);
  EXPECT_EQ(v, 5);
  const auto bm = a->Add(&v);
  int w = 6;
  EXPECT_TRUE(a->WriteData(bm, &w));
  EXPECT_EQ(contents(*a), (std::vector<int>{1, 6}));
}

TEST(ExDictionary, AddReplacesAndKeysCompareByteWise) {
  auto dict = ExListBuilder::CreateDictionary(3, sizeof(int));
  const unsigned char k1[3] = {1, 2, 3};
  const unsigned char k2[3] = {3, 2, 1}; // same XOR bucket, different key
  int v = 10;
  dict->Add(k1, &v);
  v = 20;
  dict->Add(k2, &v);
  v = 11;
  // Adding k1 again replaces its value rather than adding a second entry. k2 shares the bucket but
  // keeps 20, because keys compare on all three bytes.
  dict->Add(k1, &v);
  int out = 0;
  EXPECT_TRUE(dict->ReadItem(k1, &out));
  EXPECT_EQ(out, 11);
  EXPECT_TRUE(dict->ReadItem(k2, &out));
  EXPECT_EQ(out, 20);
  dict->Delete(k1);
  EXPECT_FALSE(dict->Exists(k1));
  out = -1;
  // A missing key leaves the output untouched.
  EXPECT_FALSE(dict->ReadItem(k1, &out));
  EXPECT_EQ(out, -1);
  EXPECT_TRUE(dict->Exists(k2));
  dict->Clear();
  EXPECT_FALSE(dict->Exists(k2));
}

TEST(ExListBuilder, FilteredListIsDepthFirstAndSearchesRejectedParents) {
  // Entries are (value, index of sub-list or -1).
  struct Entry {
    int value;
    int sub;
  };
  std::vector<PExList> lists;
  auto make = [&](std::initializer_list<Entry> entries) {
    auto l = ExListBuilder::CreateList(sizeof(Entry));
    for (const auto& e : entries) l->Add(&e);
    lists.push_back(l);
    return static_cast<int>(lists.size() - 1);
  };
  const int leaf = make({{4, -1}, {5, -1}});
  const int mid = make({{3, leaf}});
  // root holds 1, 20 and 6. 20 points to mid, which holds 3, and 3 points to leaf with 4 and 5.
  const int root = make({{1, -1}, {20, mid}, {6, -1}});
  auto target = ExListBuilder::CreateList(sizeof(Entry));
  const auto subItems = [&](const void* data) {
    Entry e;
    std::memcpy(&e, data, sizeof e);
    return e.sub >= 0 ? lists[static_cast<std::size_t>(e.sub)] : nullptr;
  };
  const auto small = [](const void* data) {
    Entry e;
    std::memcpy(&e, data, sizeof e);
    return e.value < 10;
  };
  // 20 fails the filter, but its sub-lists are still searched, so 3, 4 and 5 are copied in
  // depth-first order between 1 and 6. The result is the number copied, 5.
  EXPECT_EQ(ExListBuilder::GetFilteredList(lists[static_cast<std::size_t>(root)], subItems, small, target), 5);
  std::vector<int> values;
  auto items = target->GetItems();
  Entry e{};
  while (items->MoveNext()) {
    items->ReadData(&e);
    values.push_back(e.value);
  }
  EXPECT_EQ(values, (std::vector<int>{1, 3, 4, 5, 6}));
  // A null source returns 0 and leaves the target's five items in place.
  EXPECT_EQ(ExListBuilder::GetFilteredList(nullptr, subItems, small, target), 0);
  EXPECT_EQ(target->Count(), 5);
}

} // namespace
} // namespace velmoran

namespace velmoran {
namespace {

// Random adds, replaces and deletes against std::map: the dictionary must
// agree at every step, across many growths and deletions.
TEST(ExList, AgreesWithAModelUnderRandomOperations) {
  // Thousands of items over many slabs; deletes outside and inside
  // enumerations, freed slots reused, and bookmarks of freed items refused.
  auto list = ExListBuilder::CreateList(sizeof(int));
  // Each model entry pairs a value with its bookmark, in list order; freed collects bookmarks
  // deleted since the last check.
  std::vector<std::pair<int, TExListBookmark>> model; // in list order
  std::vector<TExListBookmark> freed;
  std::uint64_t x = 99;
  // A fixed-seed linear congruential step, so every run produces the same sequence.
  auto next = [&] { return x = x * 6364136223846793005ull + 1442695040888963407ull; };
  int value = 0;
  for (int step = 0; step < 20000; ++step) {
    // Out of 20: 0 to 11 add, 12 to 14 delete, 15 enumerates with deletes, and 16 to 19 exchange;
    // an empty model always adds. Adds at 12 in 20 against deletions near 3 in 20 make the list
    // grow over the run.
    const auto op = (next() >> 40) % 20;
    if (op < 12 || model.empty()) {
      ++value;
      model.emplace_back(value, list->Add(&value));
    } else if (op < 15) {
      const std::size_t at = (next() >> 33) % model.size();
      list->Delete(model[at].second);
      freed.push_back(model[at].second);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (op < 16) {
      // Deleting while enumerating: marked, then freed when it ends.
      auto items = list->GetItems();
      std::size_t at = 0;
      std::vector<std::pair<int, TExListBookmark>> kept;
      while (items->MoveNext()) {
        int v = 0;
        items->ReadData(&v);
        ASSERT_EQ(v, model[at].first);
        // About one item in 400 is deleted here, after it was read and compared; kept rebuilds the
        // model without it.
        if ((next() >> 35) % 400 == 0) {
          list->Delete(items->GetBookmark());
        } else {
          kept.push_back(model[at]);
        }
        ++at;
      }
      ASSERT_EQ(at, model.size());
      model = kept;
    } else {
      const std::size_t a = (next() >> 33) % model.size(), b = (next() >> 33) % model.size();
      // Exchange swaps the data under the two bookmarks, so the model swaps only values and each
      // bookmark keeps its position.
      list->Exchange(model[a].second, model[b].second);
      std::swap(model[a].first, model[b].first);
    }
    // A full check runs every 499 steps and after the last one: order, count and a read through
    // each live bookmark.
    if (step % 499 == 0 || step == 19999) {
      std::vector<int> expected;
      for (const auto& [v, bookmark] : model) expected.push_back(v);
      ASSERT_EQ(contents(*list), expected);
      ASSERT_EQ(list->Count(), static_cast<std::int64_t>(model.size()));
      for (const auto& [v, bookmark] : model) {
        int got = 0;
        ASSERT_TRUE(list->ReadData(bookmark, &got));
        ASSERT_EQ(got, v);
      }
      // A freed slot that was not handed out again is no bookmark any more.
      for (TExListBookmark stale : freed) {
        const bool live = std::any_of(model.begin(), model.end(), [&](const auto& m) { return m.second == stale; });
        int got = 0;
        // A freed slot may have been handed out again by a later Add, making the same bookmark
        // live, so only bookmarks absent from the model must fail.
        if (!live) {
          ASSERT_FALSE(list->ReadData(stale, &got));
        }
      }
      freed.clear();
    }
  }
  EXPECT_GT(model.size(), 1000u); // the list grew over many slabs
}

TEST(ExDictionary, AgreesWithAMapUnderRandomOperations) {
  // Keys are six bytes copied from an int64 below 5000. Two steps in three add or replace, with
  // the step number as value; one in three deletes, possibly a key that is absent.
  auto dict = ExListBuilder::CreateDictionary(6, sizeof(std::int64_t));
  std::map<std::int64_t, std::int64_t> model;
  std::uint64_t x = 12345;
  auto next = [&] { return x = x * 6364136223846793005ull + 1442695040888963407ull; };
  for (int step = 0; step < 200000; ++step) {
    const std::int64_t key = static_cast<std::int64_t>((next() >> 33) % 5000);
    std::byte k[6];
    std::memcpy(k, &key, 6);
    const auto op = (next() >> 40) % 3;
    if (op < 2) {
      const std::int64_t value = step;
      dict->Add(k, &value);
      model[key] = value;
    } else {
      dict->Delete(k);
      model.erase(key);
    }
    if (step % 997 == 0) {
      // Every 997 steps, every seventh key is probed, present or absent; presence and value must
      // match the map.
      for (std::int64_t probe = 0; probe < 5000; probe += 7) {
        std::byte pk[6];
        std::memcpy(pk, &probe, 6);
        std::int64_t got = -1;
        const bool found = dict->ReadItem(pk, &got);
        const auto it = model.find(probe);
        ASSERT_EQ(found, it != model.end()) << probe;
        if (found) {
          ASSERT_EQ(got, it->second);
        }
      }
    }
  }
}

} // namespace
} // namespace velmoran
