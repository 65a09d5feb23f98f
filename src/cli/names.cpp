#include "cli/names.h"

#include <charconv>
#include <cstdio>

#include "cli/commands.h"
#include "common/text.h"

namespace velmoran::cli {

std::string TerminalText(std::string_view AUtf8) {
  std::string out;
  out.reserve(AUtf8.size());
  auto escape = [&](const char* AFormat, unsigned AValue) {
    char buf[8];
    std::snprintf(buf, sizeof buf, AFormat, AValue);
    out += buf;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(AUtf8.data());
  const std::size_t n = AUtf8.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned c = p[i];
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) escape("\\x%02x", c);
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One UTF-8 sequence, checked: its length, its continuation bytes, and
    // neither an overlong form nor a surrogate.
    const std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    unsigned code = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    bool valid = len != 0 && i + len <= n;
    for (std::size_t k = 1; valid && k < len; ++k) {
      valid = (p[i + k] & 0xC0) == 0x80;
      code = code << 6 | (p[i + k] & 0x3F);
    }
    valid = valid && !(len == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) &&
            !(len == 4 && (code < 0x10000 || code > 0x10FFFF));
    if (!valid) {
      escape("\\x%02x", c);
      ++i;
      continue;
    }
    if ((code >= 0x80 && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069))
      escape("\\u%04x", code);
    else
      out.append(AUtf8.substr(i, len));
    i += len;
  }
  return out;
}

std::string Printable(std::u16string_view AName) { return TerminalText(ToUtf8(AName)); }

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
