// The cluster usage map: which cluster ranges the records of a volume claim,
// by which owner and with which date. For a deleted file it answers how many
// of its clusters later owners have taken since.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace velmoran {

struct TDriveMapItem {
  const void* Owner;
  std::int64_t OwnerDate;
  std::int64_t StartCluster; // inclusive, inside the chain
  std::int64_t EndCluster;   // inclusive, inside the chain
};

struct TDriveMapChain {
  std::int64_t StartCluster = 0;
  std::int64_t EndCluster = -1;
  std::unique_ptr<std::vector<TDriveMapItem>> Items; // made with the first item
};

class TDriveMap {
public:
  static constexpr std::int64_t ChainCount = 65536;

  explicit TDriveMap(std::int64_t AClusterCount = 0);
  ~TDriveMap() { Clear(); }
  TDriveMap(const TDriveMap&) = delete;
  TDriveMap& operator=(const TDriveMap&) = delete;

  // A new count empties the map; the same count keeps what is registered.
  void SetClusterCount(std::int64_t AClusterCount);
  std::int64_t ClusterCount() const { return FClusterCount; }
  void Clear();
  // Registers the inclusive range for the owner with the date.
  void AddUsing(std::int64_t AStartCluster, std::int64_t AEndCluster, const void* AOwner, std::int64_t AOwnerDate);
  // Clusters of the inclusive range claimed by ranges of other owners with a
  // strictly later date; overlapping claims add up.
  std::int64_t IsUsed(std::int64_t AStartCluster, std::int64_t AEndCluster, const void* AExcludeOwner,
                      std::int64_t AOwnerDate) const;

private:
  // The chains a range touches, clamped to the map.
  bool ChainRange(std::int64_t AStart, std::int64_t AEnd, std::int64_t& AFirst, std::int64_t& ALast) const;

  std::int64_t FClusterCount = -1;
  // Clusters per chain, rounded up and at least 1, so that every cluster
  // below the count falls in one of the 65536 chains.
  std::int64_t FChainSize = 1;
  std::unique_ptr<std::array<TDriveMapChain, ChainCount>> FChains;
};

} // namespace velmoran
