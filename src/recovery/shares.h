// The second stage of a scan: how much of each deleted file later files
// have overwritten, from the clusters the walk saw claimed.
#pragma once

#include "ntfs/volume.h"
#include "recovery/mft_scan.h"

namespace velmoran {

// Sets each deleted file's OverwritePercent: the share of its clusters on
// disk that records with a later date claim (sparse runs hold nothing that
// could be overwritten). Files whose runs the walk could not keep are read
// again from AVolume (found items from AFound, the deep scan's records).
// Stops early when cancelled. With ATaken, what was taken of each file that
// later files overwrote is kept there, merged and at most kMaxTakenRanges
// stretches a file.
void MeasureOverwrittenShares(PNTFSVolume AVolume, const TClusterClaims& AClaims, PNTFSVolume AFound = nullptr,
                              TTakenRanges* ATaken = nullptr);
constexpr std::size_t kMaxTakenRanges = 256;

} // namespace velmoran
