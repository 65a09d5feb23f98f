// A ddrescue map file: which parts of an image were rescued from the disk
// and which were not (never tried, not trimmed or scraped, or bad). The
// parts not rescued hold zeros in the image, not the disk's data: reads of
// them fail, as reads of a failing disk do, and the files that lie in them
// are reported as damaged instead of being written with zeros.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ntfs/stream_ex.h"

namespace velmoran {

struct TRescueMap {
  // The stretches not rescued: offset and length in bytes, in order, none
  // touching another.
  std::vector<std::pair<std::int64_t, std::int64_t>> Unrescued;
  // The first byte of [APos, APos + ASize) not rescued, or -1.
  std::int64_t FirstUnrescued(std::int64_t APos, std::int64_t ASize) const;
};

// The map in a ddrescue map file's text; nullopt with AError naming the
// line and what is wrong with it.
std::optional<TRescueMap> ParseRescueMap(std::string_view AText, std::string& AError);

// ADevice as the map tells: a read stops short at the first byte not
// rescued (the image holds zeros there, not data).
PStreamEx WithRescueMap(PStreamEx ADevice, std::shared_ptr<const TRescueMap> AMap);

} // namespace velmoran
