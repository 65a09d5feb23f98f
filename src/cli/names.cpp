#include "cli/names.h"

#include <charconv>
#include <cstdio>

#include "cli/commands.h"
#include "common/text.h"

namespace velmoran::cli {

std::string Printable(std::u16string_view AName) {
  std::string out;
  for (char c : ToUtf8(AName)) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

TPathIndex::TPathIndex(const PExList& ATree, const std::string& ADrive) : FDrive(ADrive) {
  ForEachTreePath(ATree, [&](PTreeItemInfo t, std::int32_t, const std::u16string& path) {
    if (!t->Parent) return;
    // The first node of a path wins, as the listing shows it first.
    FByPath.emplace(Printable(path), t);
    FByPath.emplace(ToUtf8(path), t);
  });
}

PTreeItemInfo TPathIndex::Find(const std::string& APath) const {
  if (const auto it = FByPath.find(APath); it != FByPath.end()) return it->second;
  std::string p = APath;
  for (char& c : p)
    if (c == '/') c = '\\';
  while (p.size() > 1 && p.back() == '\\') p.pop_back();
  std::string full;
  if (p.rfind("???\\", 0) == 0) {
    full = p;
  } else if (p.size() >= 3 && p[1] == ':' && p[2] == '\\') {
    full = FDrive + p.substr(2); // any letter: the drive being scanned
  } else {
    while (!p.empty() && p[0] == '\\') p.erase(0, 1);
    full = FDrive + "\\" + p;
  }
  if (const auto it = FByPath.find(full); it != FByPath.end()) return it->second;
  return nullptr;
}

std::vector<std::pair<std::int64_t, std::int64_t>> ParseRecordRanges(const std::string& AText) {
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  auto number = [&](std::string_view s) {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0)
      throw TUsageError{"\"" + AText + "\" is not a list of record numbers (such as 12,40-45)"};
    return v;
  };
  std::size_t start = 0;
  while (start <= AText.size()) {
    const auto comma = AText.find(',', start);
    const std::string_view part(AText.data() + start, (comma == std::string::npos ? AText.size() : comma) - start);
    const auto dash = part.find('-');
    const std::int64_t lo = number(part.substr(0, dash));
    const std::int64_t hi = dash == std::string_view::npos ? lo : number(part.substr(dash + 1));
    if (hi < lo) throw TUsageError{"\"" + std::string(part) + "\" is an empty range of records"};
    ranges.emplace_back(lo, hi);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return ranges;
}

} // namespace velmoran::cli
