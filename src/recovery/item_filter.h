// What the browser and `scan` narrow the deleted files to besides the name
// mask: a kind of file (by its extension), a size range, a range of
// modification dates, and the good files only. Folders are never filtered:
// they hold what passes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <unordered_map>

#include "recovery/items.h"

namespace velmoran {

enum class TFileKind { Any, Pictures, Documents, Media, Archives, Other };

// The kind a file name tells by its extension.
TFileKind KindOfName(std::u16string_view AName);
// "pictures", "documents", "media", "archives", "other" (and "any").
std::string KindName(TFileKind AKind);
std::optional<TFileKind> KindFromName(std::string_view AName);

// What a file's first bytes say it is, by the signatures of common formats.
struct TContentKind {
  TFileKind Kind;
  const char* Format; // "PNG picture"
};
std::optional<TContentKind> KindOfContent(std::span<const std::byte> AHead);

struct TItemFilter {
  TFileKind Kind = TFileKind::Any;
  std::int64_t MinSize = -1, MaxSize = -1;          // bytes, -1: open
  std::int64_t ModifiedFrom = 0, ModifiedTo = 0;    // FILETIME, 0: open; To is exclusive
  bool GoodOnly = false;                            // less than kGoodFileLimit overwritten
  // Kinds known from files' contents (those a viewer read), which win over
  // what their names tell; null: names only.
  const std::unordered_map<const TItemInfo*, TFileKind>* ContentKinds = nullptr;

  bool IsEmpty() const {
    return Kind == TFileKind::Any && MinSize < 0 && MaxSize < 0 && ModifiedFrom == 0 && ModifiedTo == 0 && !GoodOnly;
  }
  bool Matches(const TItemInfo& AItem) const;
};

} // namespace velmoran
