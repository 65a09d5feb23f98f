/*
 * Keeps the cluster usage map. AddUsing cuts each claim into one piece per chain it crosses and
 * appends the pieces unsorted. The first query after new additions calls Merge, which sorts the
 * pieces by chain in place. IsUsed and ForEachUse then share VisitUses, which scans only the
 * chains the queried range touches and keeps the overlap of each later-dated claim by another
 * owner. SetClusterCount sets the chain size, and a different count drops every claim.
 */
#include "ntfs/drive_map.h"

#include <algorithm>
#include <stdexcept>

namespace velmoran {

// FOffsets has one more entry than there are chains, so chain i's items always run from entry i to
// entry i+1. FClusterCount starts at -1, so a count of 0 still goes through SetClusterCount.
TDriveMap::TDriveMap(std::int64_t AClusterCount) : FOffsets(ChainCount + 1, 0) { SetClusterCount(AClusterCount); }

void TDriveMap::SetClusterCount(std::int64_t AClusterCount) {
  if (AClusterCount == FClusterCount) return;
  Clear();
  FClusterCount = std::max<std::int64_t>(AClusterCount, 0);
  // Example: 100000 clusters give 100000 / 65536 = 1 with a remainder, so the chain size is 2 and
  // the chains cover 131072 clusters.
  FChainSize = std::max<std::int64_t>(1, FClusterCount / ChainCount + (FClusterCount % ChainCount != 0 ? 1 : 0));
  // Offsets inside a chain are 32-bit: enough for 2^48 clusters.
  if (FChainSize > 0xFFFFFFFFll) FChainSize = 0xFFFFFFFFll;
}

void TDriveMap::Clear() {
  FRanges = 0;
  FOverflowed = false;
  FItems.clear();
  FSorted = 0;
  std::fill(FOffsets.begin(), FOffsets.end(), 0);
}

bool TDriveMap::ChainRange(std::int64_t AStart, std::int64_t AEnd, std::int64_t& AFirst, std::int64_t& ALast) const {
  // Ranges outside the volume (from damaged run lists) are cut to it; the
  // answers for clusters inside do not change.
  const std::int64_t last = std::min(FClusterCount, ChainCount * FChainSize) - 1;
  // A reversed range touches no chain, and neither does a range lying wholly below cluster 0 or
  // past the last covered cluster.
  if (AEnd < AStart || AEnd < 0 || AStart > last) return false;
  AFirst = std::max<std::int64_t>(AStart, 0) / FChainSize;
  ALast = std::min(AEnd, last) / FChainSize;
  return true;
}

void TDriveMap::AddUsing(std::int64_t AStartCluster, std::int64_t AEndCluster, TClaimOwner AOwner,
                         std::int64_t AOwnerDate) {
  std::int64_t first, last;
  // A query is clamped to the map, but a claim that ends past the volume is dropped whole.
  if (AEndCluster >= FClusterCount || !ChainRange(AStartCluster, AEndCluster, first, last)) return;
  ++FRanges;
  const auto items = static_cast<std::int64_t>(FItems.size());
  // FRanges grows before this test, so a dropped range still raises the limit for later ones.
  if (items + (last - first + 1) > 16 * ChainCount + 4 * FRanges) {
    FOverflowed = true;
    return;
  }
  for (std::int64_t i = first; i <= last; ++i) {
    if (FItems.size() >= 0xFFFFFFFFu) throw std::length_error("The cluster usage map is full.");
    const std::int64_t chainStart = i * FChainSize;
    const std::int64_t chainEnd = chainStart + FChainSize - 1;
    // Example with a chain size of 2: the range 3..6 becomes chain 1 as 1..1, chain 2 as 0..1 and
    // chain 3 as 0..0, each relative to its chain's start.
    FItems.push_back({TChainItem::Pack(AOwner, static_cast<std::uint16_t>(i)), AOwnerDate,
                      static_cast<std::uint32_t>(std::clamp(AStartCluster, chainStart, chainEnd) - chainStart),
                      static_cast<std::uint32_t>(std::clamp(AEndCluster, chainStart, chainEnd) - chainStart)});
  }
}

void TDriveMap::Merge() const {
  if (FSorted == FItems.size()) return;
  // A counting sort in place (each item swapped straight into its chain's
  // range): linear, and no second copy of the claims. The sum of claims does
  // not depend on their order inside a chain.
  std::fill(FOffsets.begin(), FOffsets.end(), 0);
  // Counts are stored one slot ahead, so the prefix sum leaves each chain's start offset in its
  // own slot.
  for (std::size_t i = 0; i < FItems.size(); ++i) ++FOffsets[std::size_t{FItems[i].Chain()} + 1];
  for (std::size_t c = 1; c <= ChainCount; ++c) FOffsets[c] += FOffsets[c - 1];
  // next[c] is chain c's cursor: items before it are already home.
  std::vector<std::uint32_t> next(FOffsets.begin(), FOffsets.end() - 1);
  for (std::size_t c = 0; c < ChainCount; ++c)
    while (next[c] < FOffsets[c + 1]) {
      const std::size_t home = FItems[next[c]].Chain();
      if (home == c)
        ++next[c];
      else
        std::swap(FItems[next[c]], FItems[next[home]++]);
    }
  FSorted = FItems.size();
}

template <class TVisit>
static void VisitUses(std::int64_t AStart, std::int64_t AEnd, std::int64_t AFirstChain, std::int64_t ALastChain,
                      std::int64_t AChainSize, const std::vector<std::uint32_t>& AOffsets, const auto& AItems,
                      TClaimOwner AExclude, std::int64_t ADate, TVisit&& AVisit) {
  for (std::int64_t i = AFirstChain; i <= ALastChain; ++i) {
    const std::int64_t chainStart = i * AChainSize;
    for (std::uint32_t k = AOffsets[static_cast<std::size_t>(i)]; k < AOffsets[static_cast<std::size_t>(i) + 1]; ++k) {
      const auto& item = AItems[k];
      // Only strictly later dates count: a claim with the same date is skipped.
      if (item.OwnerDate <= ADate) continue;
      const TClaimOwner owner = item.Owner();
      if (owner == AExclude) continue;
      // The relative bounds become absolute again before they are cut to the queried range.
      const std::int64_t lo = std::max(AStart, chainStart + item.StartCluster);
      const std::int64_t hi = std::min(AEnd, chainStart + item.EndCluster);
      if (lo <= hi) AVisit(lo, hi, owner);
    }
  }
}

std::int64_t TDriveMap::IsUsed(std::int64_t AStartCluster, std::int64_t AEndCluster, TClaimOwner AExcludeOwner,
                               std::int64_t AOwnerDate) const {
  std::int64_t first, last;
  if (!ChainRange(AStartCluster, AEndCluster, first, last)) return 0;
  Merge();
  std::int64_t used = 0;
  VisitUses(AStartCluster, AEndCluster, first, last, FChainSize, FOffsets, FItems, AExcludeOwner, AOwnerDate,
            [&](std::int64_t ALo, std::int64_t AHi, TClaimOwner) { used += AHi - ALo + 1; });
  return used;
}

void TDriveMap::ForEachUse(std::int64_t AStartCluster, std::int64_t AEndCluster, TClaimOwner AExcludeOwner,
                           std::int64_t AOwnerDate,
                           const std::function<void(std::int64_t, std::int64_t, TClaimOwner)>& AVisit) const {
  std::int64_t first, last;
  if (!ChainRange(AStartCluster, AEndCluster, first, last)) return;
  Merge();
  VisitUses(AStartCluster, AEndCluster, first, last, FChainSize, FOffsets, FItems, AExcludeOwner, AOwnerDate, AVisit);
}

} // namespace velmoran
