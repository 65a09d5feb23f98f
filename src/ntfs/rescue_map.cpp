/*
 * Turns a ddrescue map's text into the list of stretches not marked rescued, and wraps a device so
 * its reads and copies stop at them. ParseRescueMap skips blank and '#' lines and takes the first
 * other line as the rescue's status. Every later line must be a block that begins where the one
 * before it ended, from 0 on. Blocks that touch and are not '+' merge into one stretch, so the
 * stretches stay sorted and apart. FirstUnrescued binary-searches those stretches, and
 * TRescuedStream asks it on each Read and CopyToFile, sharing one const map.
 */
#include "ntfs/rescue_map.h"

#include <algorithm>
#include <charconv>

namespace velmoran {
namespace {

// A number of the map: 0x-prefixed hexadecimal or decimal, below 2^62.
std::optional<std::int64_t> MapNumber(std::string_view AText) {
  int base = 10;
  // The prefix is taken only with a digit after it: "0x10" reads as 16 in base 16.
  if (AText.size() > 2 && AText[0] == '0' && (AText[1] == 'x' || AText[1] == 'X')) {
    base = 16;
    AText.remove_prefix(2);
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), value, base);
  // Below 2^62, a block's position plus its size cannot overflow int64.
  if (error != std::errc() || end != AText.data() + AText.size() || AText.empty() || value >= (1ull << 62))
    return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::vector<std::string_view> Fields(std::string_view ALine) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < ALine.size()) {
    while (at < ALine.size() && (ALine[at] == ' ' || ALine[at] == '\t' || ALine[at] == '\r')) ++at;
    const std::size_t start = at;
    while (at < ALine.size() && ALine[at] != ' ' && ALine[at] != '\t' && ALine[at] != '\r') ++at;
    if (at > start) fields.push_back(ALine.substr(start, at - start));
  }
  return fields;
}

class TRescuedStream final : public IStreamEx {
public:
  TRescuedStream(PStreamEx ADevice, std::shared_ptr<const TRescueMap> AMap)
      : FDevice(std::move(ADevice)), FMap(std::move(AMap)) {}
  std::int64_t Read(std::int64_t APos, std::int64_t ASize, void* ADest) override {
    if (ASize <= 0) return 0;
    const std::int64_t bad = FMap->FirstUnrescued(APos, ASize);
    // With a stretch at [100, 150), a read at 80 of 40 bytes gives 20 bytes; a read at 100 gives
    // 0.
    if (bad == APos) return 0;
    return FDevice->Read(APos, bad < 0 ? ASize : bad - APos, ADest);
  }
  std::int64_t Size() override { return FDevice->Size(); }
  std::int64_t CopyToFile(std::int64_t APos, std::int64_t ASize, int AFd) override {
    // Returns -1 when any byte of the range is not rescued, so no copy ever spans one.
    if (ASize <= 0 || FMap->FirstUnrescued(APos, ASize) >= 0) return -1;
    return FDevice->CopyToFile(APos, ASize, AFd);
  }
  std::int64_t ReadableSize() override { return FDevice->ReadableSize(); }

private:
  PStreamEx FDevice;
  std::shared_ptr<const TRescueMap> FMap;
};

} // namespace

std::int64_t TRescueMap::FirstUnrescued(std::int64_t APos, std::int64_t ASize) const {
  // The first stretch that ends after APos.
  const auto it = std::upper_bound(Unrescued.begin(), Unrescued.end(), APos,
                                   [](std::int64_t pos, const auto& s) { return pos < s.first + s.second; });
  // The stretches' ends ascend, so upper_bound finds the first stretch ending after APos. With
  // stretches (0,10) and (20,5), APos 12 and size 4 give -1; size 10 gives 20.
  if (it == Unrescued.end() || it->first >= APos + ASize) return -1;
  return std::max(it->first, APos);
}

std::optional<TRescueMap> ParseRescueMap(std::string_view AText, std::string& AError) {
  TRescueMap map;
  bool statusSeen = false;
  std::int64_t expected = 0; // where the next block must begin
  int number = 0;
  // The <= lets a last line without a newline count; end + 1 then passes the size and ends the
  // loop.
  for (std::size_t at = 0; at <= AText.size();) {
    std::size_t end = AText.find('\n', at);
    if (end == std::string_view::npos) end = AText.size();
    const std::string_view line = AText.substr(at, end - at);
    at = end + 1;
    ++number;
    const auto fields = Fields(line);
    // fields[0] is never empty, so its first character exists.
    if (fields.empty() || fields[0][0] == '#') continue;
    const auto fail = [&](const std::string& AWhat) {
      AError = "line " + std::to_string(number) + ": " + AWhat;
      return std::nullopt;
    };
    if (!statusSeen) {
      // The current position, status and pass of the rescue.
      if (fields.size() < 2 || !MapNumber(fields[0])) return fail("the rescue's position and status were expected");
      statusSeen = true;
      continue;
    }
    if (fields.size() != 3 || fields[2].size() != 1) return fail("a block (position, size, status) was expected");
    const auto pos = MapNumber(fields[0]), size = MapNumber(fields[1]);
    const char status = fields[2][0];
    if (!pos || !size || *size == 0) return fail("a position and a size in bytes were expected");
    if (std::string_view("+?*/-").find(status) == std::string_view::npos)
      return fail(std::string("'") + status + "' is not a status of a block");
    // A gap or an overlap between blocks fails the parse.
    if (*pos != expected) return fail("the block does not begin where the one before it ends");
    expected = *pos + *size;
    // A block that touches the last stretch extends it: '-' at 0 of 512, then '*' at 512 of 512,
    // give one stretch (0, 1024).
    if (status == '+') continue;
    if (!map.Unrescued.empty() && map.Unrescued.back().first + map.Unrescued.back().second == *pos)
      map.Unrescued.back().second += *size;
    else
      map.Unrescued.emplace_back(*pos, *size);
  }
  // A text of only blank or comment lines fails.
  if (!statusSeen) {
    AError = "it holds no rescue status";
    return std::nullopt;
  }
  return map;
}

PStreamEx WithRescueMap(PStreamEx ADevice, std::shared_ptr<const TRescueMap> AMap) {
  return std::make_shared<TRescuedStream>(std::move(ADevice), std::move(AMap));
}

} // namespace velmoran
