#include "cli/names.h"

#include "recovery/recovery_context.h"

#include <algorithm>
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
    const std::size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    unsigned code = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    // A sequence cut short by the end of the text is invalid.
    bool valid = len != 0 && i + len <= n;
    for (std::size_t k = 1; valid && k < len; ++k) {
      valid = (p[i + k] & 0xC0) == 0x80;
      code = code << 6 | (p[i + k] & 0x3F);
    }
    // Two-byte overlongs are already excluded by the lead byte. Here a three-byte form below
    // U+0800 (such as E0 80 80), a surrogate, or a four-byte form outside U+10000..U+10FFFF is
    // refused.
    valid = valid && !(len == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) &&
            !(len == 4 && (code < 0x10000 || code > 0x10FFFF));
    // Only the lead byte is escaped, and scanning resumes at the next byte. So E2 28 prints as
    // "\xe2(", and the following bytes are judged on their own.
    if (!valid) {
      escape("\\x%02x", c);
      ++i;
      continue;
    }
    // C1 controls, the bidirectional embeddings and overrides U+202A..U+202E, and the isolates
    // U+2066..U+2069 are valid but escaped, because they could act on a terminal or reorder what
    // it shows.
    if ((code >= 0x80 && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069))
      escape("\\u%04x", code);
    else
      out.append(AUtf8.substr(i, len));
    i += len;
  }
  return out;
}

// Produces the same escaped form that appears in printed paths, which is why the index also keys
// nodes by it.
std::string Printable(std::u16string_view AName) { return TerminalText(ToUtf8(AName)); }

namespace {

// Case folding for matching names: ASCII, Latin-1, Greek and Cyrillic, the
// letters people type in either case.
char16_t FoldChar(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  // Latin-1 À..Þ skipping × (0xD7), Greek Α..Ω skipping 0x3A2, and Cyrillic А..Я each sit 32 code
  // points below their lower case: 0x391 (Α) folds to 0x3B1 (α).
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) || (c >= 0x410 && c <= 0x42F))
    return static_cast<char16_t>(c + 32);
  // Cyrillic Ѐ..Џ have their lower case 80 code points above: 0x401 (Ё) folds to 0x451 (ё).
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 80);
  return c;
}

// Folds one UTF-16 code unit at a time, so characters outside the listed ranges, and pairs beyond
// the BMP, are left as they are.
std::string Folded(const std::string& AUtf8) {
  std::u16string text = ToUtf16(AUtf8);
  for (auto& c : text) c = FoldChar(c);
  return ToUtf8(text);
}

// The forms a typed path may take, made into the index's own form.
std::string Normalized(const std::string& APath, const std::string& ADrive) {
  // Forward slashes become backslashes. Trailing backslashes are dropped, but a path that is just
  // "\" stays as it is.
  std::string p = APath;
  for (char& c : p)
    if (c == '/') c = '\\';
  while (p.size() > 1 && p.back() == '\\') p.pop_back();
  // Below the roots of lost files and of the deep scan's files as they stand.
  static const std::string deep = ToUtf8(kDeepScanFolder) + "\\";
  if (p.rfind("???\\", 0) == 0 || Folded(p).rfind(Folded(deep), 0) == 0) return p;
  // "X:\docs" with any letter becomes ADrive followed by "\docs". A bare "C:" or "C:docs" does not
  // take this branch.
  if (p.size() >= 3 && p[1] == ':' && p[2] == '\\') return ADrive + p.substr(2); // any letter: the drive being scanned
  while (!p.empty() && p[0] == '\\') p.erase(0, 1);
  // Leading backslashes are removed before the drive is put in front: with ADrive "D:",
  // "docs/a.txt" and "\docs\a.txt" both become "D:\docs\a.txt".
  return ADrive + "\\" + p;
}

} // namespace

TPathIndex::TPathIndex(const PExList& ATree, const std::string& ADrive,
                       const std::unordered_map<PItemInfo, TRecycleInfo>* ARecycled)
    : FDrive(ADrive) {
  ForEachTreePath(ATree, [&](PTreeItemInfo t, std::int32_t, const std::u16string& path) {
    // The root node has no parent and is never indexed, so it cannot be named as a path.
    if (!t->Parent) return;
    // A file of the Recycle Bin also by the path it had before.
    if (ARecycled)
      if (const auto it = ARecycled->find(t->Data); it != ARecycled->end()) {
        const std::string original = ToUtf8(it->second.OriginalPath);
        FByPath.emplace(original, t);
        TFolded& f = FByFolded[Folded(original)];
        if (!f.Node) f.Node = t;
        if (std::find(f.Paths.begin(), f.Paths.end(), original) == f.Paths.end()) f.Paths.push_back(original);
      }
    // The first node of a path wins, as the listing shows it first.
    const std::string printed = Printable(path);
    // emplace keeps an existing key, so when two nodes print the same path, the first one walked
    // wins. Both the escaped and the raw UTF-8 spelling are indexed, so either can be typed.
    FByPath.emplace(printed, t);
    FByPath.emplace(ToUtf8(path), t);
    // Paths gathers the distinct printed spellings that fold to the same key. More than one means
    // names that differ only in case, which Find refuses to choose between.
    for (const std::string& form : {printed, ToUtf8(path)}) {
      TFolded& f = FByFolded[Folded(form)];
      if (!f.Node) f.Node = t;
      if (std::find(f.Paths.begin(), f.Paths.end(), printed) == f.Paths.end()) f.Paths.push_back(printed);
    }
  });
}

// The text as typed is tried first, then its normalized form. Neither lookup folds case.
PTreeItemInfo TPathIndex::FindExactly(const std::string& APath) const {
  if (const auto it = FByPath.find(APath); it != FByPath.end()) return it->second;
  if (const auto it = FByPath.find(Normalized(APath, FDrive)); it != FByPath.end()) return it->second;
  return nullptr;
}

PTreeItemInfo TPathIndex::Find(const std::string& APath) const {
  // An exact spelling resolves even when its folded key is ambiguous, so the error below only
  // meets paths typed in another case.
  if (PTreeItemInfo exact = FindExactly(APath)) return exact;
  // The folded lookup tries the text as typed and then its normalized form. For "DOCS/A.TXT" only
  // the normalized form can match a node printed as "D:\docs\a.txt".
  for (const std::string& form : {APath, Normalized(APath, FDrive)}) {
    const auto it = FByFolded.find(Folded(form));
    if (it == FByFolded.end()) continue;
    if (it->second.Paths.size() > 1) {
      std::string list;
      for (const auto& p : it->second.Paths) list += (list.empty() ? "" : ", ") + p;
      throw TUsageError{"\"" + APath + "\" matches deleted files that differ only in case: " + list +
                        ". Give the exact spelling of the one to recover"};
    }
    return it->second.Node;
  }
  return nullptr;
}

// "12,40-45" gives {(12, 12), (40, 45)}. Overlapping or repeated ranges are kept as given.
std::vector<std::pair<std::int64_t, std::int64_t>> ParseRecordRanges(const std::string& AText) {
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  auto number = [&](std::string_view s) {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Rejects an empty part, a sign, trailing characters, a negative value and numbers beyond
    // int64. So "12,", "-5" and "7x" each raise a usage error.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0)
      throw TUsageError{"\"" + AText + "\" is not a list of record numbers (such as 12,40-45)"};
    return v;
  };
  std::size_t start = 0;
  // The test uses <= so that an empty part after a final comma is still parsed, and rejected,
  // instead of being silently dropped.
  while (start <= AText.size()) {
    const auto comma = AText.find(',', start);
    const std::string_view part(AText.data() + start, (comma == std::string::npos ? AText.size() : comma) - start);
    const auto dash = part.find('-');
    const std::int64_t lo = number(part.substr(0, dash));
    const std::int64_t hi = dash == std::string_view::npos ? lo : number(part.substr(dash + 1));
    // A reversed range such as "45-40" is refused rather than swapped.
    if (hi < lo) throw TUsageError{"\"" + std::string(part) + "\" is an empty range of records"};
    ranges.emplace_back(lo, hi);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return ranges;
}

} // namespace velmoran::cli
