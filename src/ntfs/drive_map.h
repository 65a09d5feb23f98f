// The cluster usage map: which cluster ranges the records of a volume claim,
// by which owner and with which date. For a deleted file it answers how many
// of its clusters later owners have taken since.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/slab_pool.h"

namespace velmoran {

// Who claims a range: a number the caller gives (a record's, say), the same
// for every range of one owner. Kept are its low 46 bits and its two top
// bits; the values with every bit set, and every bit but the lowest, come
// back whole.
using TClaimOwner = std::uint64_t;

class TDriveMap {
public:
  static constexpr std::int64_t ChainCount = 65536;

  explicit TDriveMap(std::int64_t AClusterCount = 0);
  TDriveMap(const TDriveMap&) = delete;
  TDriveMap& operator=(const TDriveMap&) = delete;

  // A new count empties the map; the same count keeps what is registered.
  void SetClusterCount(std::int64_t AClusterCount);
  std::int64_t ClusterCount() const { return FClusterCount; }
  void Clear();
  // Registers the inclusive range for the owner with the date. A range that
  // ends past the volume comes from a damaged run list and claims nothing.
  void AddUsing(std::int64_t AStartCluster, std::int64_t AEndCluster, TClaimOwner AOwner, std::int64_t AOwnerDate);
  // Clusters of the inclusive range claimed by ranges of other owners with a
  // strictly later date; overlapping claims add up.
  std::int64_t IsUsed(std::int64_t AStartCluster, std::int64_t AEndCluster, TClaimOwner AExcludeOwner,
                      std::int64_t AOwnerDate) const;
  // The same claims one by one: the part of each inside the range (first
  // and last cluster) and its owner.
  void ForEachUse(std::int64_t AStartCluster, std::int64_t AEndCluster, TClaimOwner AExcludeOwner,
                  std::int64_t AOwnerDate,
                  const std::function<void(std::int64_t, std::int64_t, TClaimOwner)>& AVisit) const;

  // Whether claims were dropped because the volume's run lists claim far
  // more than it can hold (a damaged or crafted volume): shares computed
  // afterwards may be too low.
  bool Overflowed() const { return FOverflowed; }

private:
  // The chains a range touches, clamped to the map.
  bool ChainRange(std::int64_t AStart, std::int64_t AEnd, std::int64_t& AFirst, std::int64_t& ALast) const;
  // Sorts the items added since the last query into their chains.
  void Merge() const;

  std::int64_t FClusterCount = -1;
  // Clusters per chain, rounded up and at least 1, so that every cluster
  // below the count falls in one of the 65536 chains.
  std::int64_t FChainSize = 1;
  // Items arrive in any order while a volume is scanned and are queried
  // afterwards. They wait in one chunked array (no big copies) and the
  // first query after additions sorts it in place by chain, so that chain
  // i's items are FItems[FOffsets[i]] to FItems[FOffsets[i + 1] - 1]; no
  // second copy of the claims is ever made.
  // 24 bytes: the owner keeps its low 46 bits (record numbers; no volume
  // holds 2^46 records) and its two top bits, beside the 16-bit chain.
  struct TChainItem {
    std::uint64_t OwnerAndChain;
    std::int64_t OwnerDate;
    std::uint32_t StartCluster; // inclusive, relative to the chain's start
    std::uint32_t EndCluster;   // inclusive, relative to the chain's start
    static constexpr std::uint64_t kLow = (std::uint64_t{1} << 46) - 1, kTop = std::uint64_t{3} << 62;
    static std::uint64_t Pack(TClaimOwner AOwner, std::uint16_t AChain) {
      return (AOwner & kLow) | ((AOwner & kTop) >> 16) | (std::uint64_t{AChain} << 48);
    }
    TClaimOwner Owner() const {
      const std::uint64_t top = (OwnerAndChain << 16) & kTop;
      // The two values with every bit set stand for themselves.
      return (OwnerAndChain & kLow) | top | (top == kTop && (OwnerAndChain & kLow) >= kLow - 1 ? ~kLow & ~kTop : 0);
    }
    std::uint16_t Chain() const { return static_cast<std::uint16_t>(OwnerAndChain >> 48); }
  };
  static_assert(sizeof(TChainItem) == 24);
  mutable TChunkedArray<TChainItem> FItems;
  mutable std::size_t FSorted = 0; // how many of FItems the offsets cover
  mutable std::vector<std::uint32_t> FOffsets;
  // Items stay below 16 per chain plus 4 per range registered: a sound
  // volume's claims add up to about its size, so only damage reaches it.
  std::int64_t FRanges = 0;
  bool FOverflowed = false;
};

} // namespace velmoran
