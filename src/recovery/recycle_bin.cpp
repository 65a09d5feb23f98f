#include "recovery/recycle_bin.h"

#include <algorithm>
#include <map>

#include "common/byte_reader.h"
#include "ntfs/attribute.h"

namespace velmoran {
namespace {

// Only ASCII a-z are raised, so name matching ignores case for those letters alone.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// The path of ACount UTF-16 units from AAt, to its first NUL.
std::optional<std::u16string> PathAt(std::span<const std::byte> AData, std::size_t AAt, std::size_t ACount) {
  // The whole field must lie inside the data. For version 1 (24, 260) that is bytes 24 to 543.
  if (!fitsIn(AData.size(), AAt, ACount * 2)) return std::nullopt;
  std::u16string path;
  for (std::size_t i = 0; i < ACount; ++i) {
    const auto c = readOr0<std::uint16_t>(AData, AAt + 2 * i);
    if (c == 0) break;
    path += static_cast<char16_t>(c);
  }
  // A path whose first unit is NUL counts as no path, so its record is rejected.
  if (path.empty()) return std::nullopt;
  return path;
}

} // namespace

std::optional<TRecycleInfo> ParseRecycleInfo(std::span<const std::byte> AData) {
  const auto version = readOr0<std::uint64_t>(AData, 0);
  TRecycleInfo info;
  info.Size = static_cast<std::int64_t>(readOr0<std::uint64_t>(AData, 8));
  info.DeletedTime = static_cast<std::int64_t>(readOr0<std::uint64_t>(AData, 16));
  std::optional<std::u16string> path;
  // Any other version, or data too short for its layout, leaves path empty and the record is
  // rejected below.
  if (version == 1 && AData.size() >= 24 + 520) {
    path = PathAt(AData, 24, 260);
  } else if (version == 2 && AData.size() >= 28) {
    const auto length = readOr0<std::uint32_t>(AData, 24);
    if (length == 0 || length > 32768) return std::nullopt;
    path = PathAt(AData, 28, length);
  }
  // A stored size above INT64_MAX turns negative in the cast and rejects the record.
  if (!path || info.Size < 0) return std::nullopt;
  info.OriginalPath = std::move(*path);
  return info;
}

bool IsRecycleName(std::u16string_view AName) {
  return AName.size() >= 3 && AName[0] == u'$' && (Upper(AName[1]) == u'I' || Upper(AName[1]) == u'R');
}

std::u16string OriginalName(const TRecycleInfo& AInfo) {
  const auto slash = AInfo.OriginalPath.find_last_of(u"\\/");
  return slash == std::u16string::npos ? AInfo.OriginalPath : AInfo.OriginalPath.substr(slash + 1);
}

std::unordered_map<PItemInfo, TRecycleInfo> MatchRecycleBin(PNTFSVolume AVolume,
                                                            const std::vector<TRecycleName>& ANames) {
  std::unordered_map<PItemInfo, TRecycleInfo> matched;
  // The $I names by folder and the rest of the name, in capitals.
  std::map<std::pair<std::int64_t, std::u16string>, std::int64_t> partners;
  // Drops the two-character prefix, so "$Iab.txt" and "$RAB.TXT" in one folder share a key.
  const auto key = [](const TRecycleName& n) {
    std::u16string rest(n.Name.substr(2));
    std::transform(rest.begin(), rest.end(), rest.begin(), Upper);
    return std::pair{n.Parent, rest};
  };
  for (const TRecycleName& n : ANames)
    if (Upper(n.Name[1]) == u'I') partners.emplace(key(n), n.Record);
  std::vector<std::byte> data;
  for (const TRecycleName& n : ANames) {
    if (!n.Item || Upper(n.Name[1]) != u'R') continue;
    const auto partner = partners.find(key(n));
    if (partner == partners.end()) continue;
    try {
      TNTFSNodeRef node(AVolume, MakeMFTRef(partner->second));
      TAttributeSearch search(node.Get());
      if (!search.FindFirst(ATTR_DATA, 0)) continue;
      const PStreamEx stream = NTFSAttribute::GetDataStream(search.Rec());
      // The longest $I: a header and a path of 32,768 characters.
      data.assign(static_cast<std::size_t>(std::clamp<std::int64_t>(stream->Size(), 0, 28 + 2 * 32768)), std::byte{0});
      // A negative read result leaves data empty, which reads as version 0 and is rejected.
      data.resize(static_cast<std::size_t>(std::max<std::int64_t>(stream->Read(0, data), 0)));
      if (auto info = ParseRecycleInfo(data)) matched.emplace(n.Item, std::move(*info));
    } catch (const std::exception&) {
      // An $I that cannot be read leaves its $R under its own name.
    }
  }
  return matched;
}

} // namespace velmoran
