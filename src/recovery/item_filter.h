// What the browser and `scan` narrow the deleted files to besides the name
// mask: a kind of file (by its extension), a size range, a range of
// modification dates, and the good files only. Folders are never filtered:
// they hold what passes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "recovery/items.h"

namespace velmoran {

enum class TFileKind { Any, Pictures, Documents, Media, Archives, Other };

// The kind a file name tells by its extension.
TFileKind KindOfName(std::u16string_view AName);
// "pictures", "documents", "media", "archives", "other" (and "any").
std::string KindName(TFileKind AKind);
std::optional<TFileKind> KindFromName(std::string_view AName);

struct TItemFilter {
  TFileKind Kind = TFileKind::Any;
  std::int64_t MinSize = -1, MaxSize = -1;          // bytes, -1: open
  std::int64_t ModifiedFrom = 0, ModifiedTo = 0;    // FILETIME, 0: open; To is exclusive
  bool GoodOnly = false;                            // less than kGoodFileLimit overwritten

  bool IsEmpty() const {
    return Kind == TFileKind::Any && MinSize < 0 && MaxSize < 0 && ModifiedFrom == 0 && ModifiedTo == 0 && !GoodOnly;
  }
  bool Matches(const TItemInfo& AItem) const;
};

} // namespace velmoran
