/*
 * Compiles a file-name mask into a token list once, in the constructor, and matches names against
 * it with case folding only for ASCII letters. The constructor also sets two flags: FMatchesAll
 * lets Matches answer true without scanning, and FOptionalExtension makes Matches retry a name
 * with a dot appended.
 */
#include "recovery/file_mask.h"

#include "platform/exception.h"
#include "common/text.h"

namespace velmoran {
namespace {

// ASCII-only case mapping: every other character passes through unchanged.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

} // namespace

TFileMask::TFileMask(const std::u16string& AMask) {
  auto invalid = [&](std::size_t pos) {
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) about its
    // own inlined `"literal" + std::string&&`.
    std::string text(1, '\'');
    text.append(ToUtf8(AMask)).append("' is an invalid mask at (").append(std::to_string(pos + 1)).append(")");
    return Exception(text);
  };
  for (std::size_t i = 0; i < AMask.size(); ++i) {
    const char16_t c = AMask[i];
    if (c == u'*') {
      // A run of '*' collapses into one AnyRun token, so '**.*' compiles the same as '*.*'.
      if (FTokens.empty() || FTokens.back().kind != Token::AnyRun) FTokens.emplace_back(Token::AnyRun);
    } else if (c == u'?') {
      FTokens.emplace_back(Token::AnyOne);
    } else if (c == u'[') {
      Token t(Token::Set);
      std::size_t j = i + 1;
      if (j < AMask.size() && AMask[j] == u'!') {
        t.negate = true;
        ++j;
      }
      while (j < AMask.size() && AMask[j] != u']') {
        const char16_t lo = AMask[j];
        // A '-' counts as a range only between two members. In '[a-]' the '-' is itself a member,
        // because the character after it closes the set.
        if (j + 2 < AMask.size() && AMask[j + 1] == u'-' && AMask[j + 2] != u']') {
          t.ranges.emplace_back(lo, AMask[j + 2]);
          j += 3;
        } else {
          t.ranges.emplace_back(lo, lo);
          ++j;
        }
      }
      // An unclosed set is reported at its '[', and an empty one such as '[]' at its ']', both
      // counted from 1. So '[ab' gives position 1.
      if (j >= AMask.size()) throw invalid(i);
      if (t.ranges.empty()) throw invalid(j);
      FTokens.push_back(std::move(t));
      i = j;
    } else {
      FTokens.emplace_back(Token::Literal, c);
    }
  }
  FOptionalExtension = AMask.size() >= 2 && AMask.compare(AMask.size() - 2, 2, u".*") == 0;
  const auto anyRun = [&](std::size_t i) { return FTokens[i].kind == Token::AnyRun; };
  FMatchesAll = (FTokens.size() == 1 && anyRun(0)) ||
                (FOptionalExtension && FTokens.size() == 3 && anyRun(0) && FTokens[1].kind == Token::Literal &&
                 FTokens[1].ch == u'.' && anyRun(2));
}

bool TFileMask::MatchOne(const Token& t, char16_t c) {
  switch (t.kind) {
  case Token::Literal: return Lower(t.ch) == Lower(c);
  case Token::AnyOne: return true;
  // Each range is tried as written, lowered and raised, so '[A-F]' accepts 'c'.
  case Token::Set: {
    bool in = false;
    for (auto [lo, hi] : t.ranges) {
      if ((c >= lo && c <= hi) || (Lower(c) >= Lower(lo) && Lower(c) <= Lower(hi)) ||
          (Upper(c) >= Upper(lo) && Upper(c) <= Upper(hi))) {
        in = true;
        break;
      }
    }
    return in != t.negate;
  }
  case Token::AnyRun: return true;
  }
  return false;
}

// Greedy matching with one backtrack point per "*": linear in practice,
// never worse than name length times mask length.
bool TFileMask::MatchTokens(std::u16string_view AName) const {
  std::size_t n = 0, t = 0;
  std::size_t starToken = std::u16string_view::npos, starName = 0;
  while (n < AName.size()) {
    if (t < FTokens.size() && FTokens[t].kind == Token::AnyRun) {
      starToken = t++;
      starName = n;
    } else if (t < FTokens.size() && MatchOne(FTokens[t], AName[n])) {
      ++t;
      ++n;
    } else if (starToken != std::u16string_view::npos) {
      t = starToken + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (t < FTokens.size() && FTokens[t].kind == Token::AnyRun) ++t;
  return t == FTokens.size();
}

bool TFileMask::Matches(std::u16string_view AName) const {
  if (FMatchesAll || MatchTokens(AName)) return true;
  if (!FOptionalExtension) return false;
  // The appended dot lets a name without an extension meet the mask's literal dot: 'README' is
  // tried as 'README.' against 'read*.*'.
  std::u16string withDot(AName);
  withDot += u'.';
  return MatchTokens(withDot);
}

} // namespace velmoran
