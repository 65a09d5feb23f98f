// The Recycle Bin's records of what it holds: a file deleted through it is
// kept as $R<id>.<ext> beside $I<id>.<ext>, which holds the file's original
// path, size and deletion time. A deleted $R file whose $I partner survives
// is shown and recovered under its original name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ntfs/volume.h"
#include "recovery/items.h"

namespace velmoran {

struct TRecycleInfo {
  std::u16string OriginalPath; // as Windows wrote it: C:\Users\...\report.docx
  std::int64_t Size = 0;
  std::int64_t DeletedTime = 0; // FILETIME
};

// The content of an $I file: the layout of Windows Vista to 8 (version 1,
// the path in a field of 260 characters) or of Windows 10 on (version 2,
// the path's length before it); nullopt for anything else.
std::optional<TRecycleInfo> ParseRecycleInfo(std::span<const std::byte> AData);

// A record whose name is a Recycle Bin name ($I... or $R...), live or
// deleted, as the walk of the $MFT saw it.
struct TRecycleName {
  std::int64_t Record = 0;
  std::int64_t Parent = 0; // record number of its folder
  std::u16string Name;
  PItemInfo Item = nullptr; // the listed $R file, when it is one
};

// Whether a name is one of the Recycle Bin's ($I or $R, an id, an extension).
bool IsRecycleName(std::u16string_view AName);

// The listed $R files whose $I partner (same folder, same id and extension)
// is on AVolume and reads as one, with what it says.
std::unordered_map<PItemInfo, TRecycleInfo> MatchRecycleBin(PNTFSVolume AVolume,
                                                            const std::vector<TRecycleName>& ANames);

// The last part of an original path: the name the file had.
std::u16string OriginalName(const TRecycleInfo& AInfo);

} // namespace velmoran
