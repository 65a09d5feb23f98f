#include <gtest/gtest.h>

#include <vector>

#include "ntfs/drive_map.h"

namespace velmoran {
namespace {

// Distinct owners.
constexpr TClaimOwner kA = 1, kB = 2, kC = 3;

TEST(TDriveMap, LaterOtherOwnersCount) {
  for (std::int64_t clusters : {1000ll, 65536ll * 3 + 17, 10'000'000ll}) {
    TDriveMap map(clusters);
    map.AddUsing(100, 199, kA, 5);
    EXPECT_EQ(map.IsUsed(150, 250, kB, 4), 50) << clusters;
    EXPECT_EQ(map.IsUsed(150, 250, kB, 5), 0) << clusters; // strictly later only
    EXPECT_EQ(map.IsUsed(150, 250, kA, 4), 0) << clusters; // the owner itself is excluded
    map.AddUsing(150, 159, kC, 9);
    EXPECT_EQ(map.IsUsed(150, 159, kB, 4), 20) << clusters; // overlapping claims add up
    EXPECT_EQ(map.IsUsed(150, 159, kA, 4), 10) << clusters;
    EXPECT_EQ(map.IsUsed(150, 159, kC, 4), 10) << clusters;
  }
}

TEST(TDriveMap, OwnersComeBackAsGiven) {
  // Record numbers, a found record's (bit 62), and the two values with
  // every bit set but the lowest, or every bit: each is told apart.
  const TClaimOwner owners[] = {0, 5, (TClaimOwner{1} << 40) + 3, (TClaimOwner{1} << 62) | 7,
                                (TClaimOwner{1} << 62) | ((TClaimOwner{1} << 46) - 3), UINT64_MAX - 1, UINT64_MAX};
  TDriveMap map(65536ll * 70);
  for (std::size_t i = 0; i < std::size(owners); ++i)
    map.AddUsing(static_cast<std::int64_t>(i) * 65536 + 1, static_cast<std::int64_t>(i) * 65536 + 2, owners[i], 9);
  for (std::size_t i = 0; i < std::size(owners); ++i) {
    std::vector<TClaimOwner> seen;
    map.ForEachUse(static_cast<std::int64_t>(i) * 65536, static_cast<std::int64_t>(i) * 65536 + 9, kA + 1000, 0,
                   [&](std::int64_t, std::int64_t, TClaimOwner AOwner) { seen.push_back(AOwner); });
    EXPECT_EQ(seen, std::vector<TClaimOwner>{owners[i]}) << i;
    EXPECT_EQ(map.IsUsed(static_cast<std::int64_t>(i) * 65536, static_cast<std::int64_t>(i) * 65536 + 9, owners[i], 0),
              0)
        << i;
  }
}

TEST(TDriveMap, RangesAcrossChainsCountOnce) {
  // 65536 * 4 clusters: chains of 4 clusters; 65536 * 4 + 3: chains of 5.
  for (std::int64_t clusters : {65536ll * 4, 65536ll * 4 + 3}) {
    TDriveMap map(clusters);
    map.AddUsing(2, 21, kA, 1);
    EXPECT_EQ(map.IsUsed(0, 30, kB, 0), 20) << clusters;
    EXPECT_EQ(map.IsUsed(3, 4, kB, 0), 2) << clusters;
    // The last clusters below the count belong to a chain too.
    map.AddUsing(clusters - 2, clusters - 1, kA, 1);
    EXPECT_EQ(map.IsUsed(clusters - 10, clusters - 1, kB, 0), 2) << clusters;
  }
}

TEST(TDriveMap, CountChangesEmptyTheMap) {
  TDriveMap map(5000);
  EXPECT_EQ(map.IsUsed(0, 4999, kA, 0), 0);
  map.AddUsing(10, 19, kA, 1);
  map.SetClusterCount(5000);
  EXPECT_EQ(map.IsUsed(0, 100, kB, 0), 10);
  map.SetClusterCount(6000);
  EXPECT_EQ(map.IsUsed(0, 100, kB, 0), 0);
  map.AddUsing(10, 19, kA, 1);
  map.Clear();
  EXPECT_EQ(map.IsUsed(0, 100, kB, 0), 0);
}

TEST(TDriveMap, RangesFromDamagedRunListsClaimNothingOutsideTheMap) {
  TDriveMap map(1000);
  map.AddUsing(-50, 5, kA, 1);
  map.AddUsing(990, 999, kA, 1);
  // Ranges that run past the volume come from damaged run lists.
  map.AddUsing(995, INT64_MAX, kA, 1);
  map.AddUsing(INT64_MAX - 5, INT64_MAX, kA, 1);
  EXPECT_EQ(map.IsUsed(0, 999, kB, 0), 6 + 10);
  EXPECT_EQ(map.IsUsed(1000, 5000, kB, 0), 0);
  EXPECT_FALSE(map.Overflowed());
}

TEST(TDriveMap, ClaimsBeyondAnyVolumeAreBounded) {
  // Thousands of records that each claim the whole volume (a crafted MFT)
  // would need an item per chain each: past the budget they are dropped and
  // the map says so.
  const std::int64_t clusters = TDriveMap::ChainCount * 4;
  TDriveMap map(clusters);
  for (int i = 0; i < 100; ++i) map.AddUsing(0, clusters - 1, kA, 2);
  EXPECT_TRUE(map.Overflowed());
  EXPECT_GE(map.IsUsed(0, clusters - 1, kB, 1), 16 * clusters);
  EXPECT_LE(map.IsUsed(0, clusters - 1, kB, 1), 17 * clusters);
  map.Clear();
  EXPECT_FALSE(map.Overflowed());
}

} // namespace
} // namespace velmoran
