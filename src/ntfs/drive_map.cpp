#include "ntfs/drive_map.h"

#include <algorithm>

namespace velmoran {

TDriveMap::TDriveMap(std::int64_t AClusterCount) : FChains(std::make_unique<std::array<TDriveMapChain, ChainCount>>()) {
  SetClusterCount(AClusterCount);
}

void TDriveMap::SetClusterCount(std::int64_t AClusterCount) {
  if (AClusterCount == FClusterCount) return;
  Clear();
  FClusterCount = std::max<std::int64_t>(AClusterCount, 0);
  FChainSize = std::max<std::int64_t>(1, FClusterCount / ChainCount + (FClusterCount % ChainCount != 0 ? 1 : 0));
  for (std::int64_t i = 0; i < ChainCount; ++i) {
    (*FChains)[static_cast<std::size_t>(i)].StartCluster = i * FChainSize;
    (*FChains)[static_cast<std::size_t>(i)].EndCluster = (i + 1) * FChainSize - 1;
  }
}

void TDriveMap::Clear() {
  for (auto& chain : *FChains) chain.Items.reset();
}

bool TDriveMap::ChainRange(std::int64_t AStart, std::int64_t AEnd, std::int64_t& AFirst, std::int64_t& ALast) const {
  // Ranges outside the volume (from damaged run lists) are cut to it; the
  // answers for clusters inside do not change.
  const std::int64_t last = FClusterCount - 1;
  if (AEnd < AStart || AEnd < 0 || AStart > last) return false;
  AFirst = std::max<std::int64_t>(AStart, 0) / FChainSize;
  ALast = std::min(AEnd, last) / FChainSize;
  return true;
}

void TDriveMap::AddUsing(std::int64_t AStartCluster, std::int64_t AEndCluster, const void* AOwner,
                         std::int64_t AOwnerDate) {
  std::int64_t first, last;
  if (!ChainRange(AStartCluster, AEndCluster, first, last)) return;
  for (std::int64_t i = first; i <= last; ++i) {
    auto& chain = (*FChains)[static_cast<std::size_t>(i)];
    if (!chain.Items) chain.Items = std::make_unique<std::vector<TDriveMapItem>>();
    chain.Items->push_back({AOwner, AOwnerDate, std::clamp(AStartCluster, chain.StartCluster, chain.EndCluster),
                            std::clamp(AEndCluster, chain.StartCluster, chain.EndCluster)});
  }
}

std::int64_t TDriveMap::IsUsed(std::int64_t AStartCluster, std::int64_t AEndCluster, const void* AExcludeOwner,
                               std::int64_t AOwnerDate) const {
  std::int64_t first, last;
  if (!ChainRange(AStartCluster, AEndCluster, first, last)) return 0;
  std::int64_t used = 0;
  for (std::int64_t i = first; i <= last; ++i) {
    const auto& chain = (*FChains)[static_cast<std::size_t>(i)];
    if (!chain.Items) continue;
    for (const auto& item : *chain.Items) {
      if (item.Owner == AExcludeOwner || item.OwnerDate <= AOwnerDate) continue;
      const std::int64_t lo = std::max(AStartCluster, item.StartCluster);
      const std::int64_t hi = std::min(AEndCluster, item.EndCluster);
      if (lo <= hi) used += hi - lo + 1;
    }
  }
  return used;
}

} // namespace velmoran
