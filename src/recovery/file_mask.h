// File-name masks: "*" any run of characters, "?" one character, "[...]" one
// character of a set with ranges ("[a-f0-9]"), "[!...]" one not in it. ASCII
// letters match without regard to case. A mask ending in ".*" also matches
// names without an extension, so the default "*.*" matches every name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmoran {

class TFileMask {
public:
  // Raises Exception "'<mask>' is an invalid mask at (<position>)" for a
  // set that is never closed or is empty.
  explicit TFileMask(const std::u16string& AMask);
  bool Matches(std::u16string_view AName) const;

private:
  struct Token {
    enum Kind { Literal, AnyRun, AnyOne, Set };
    explicit Token(Kind k, char16_t c = 0) : kind(k), ch(c) {}
    Kind kind;
    char16_t ch;
    bool negate = false;
    std::vector<std::pair<char16_t, char16_t>> ranges;
  };
  bool MatchTokens(std::u16string_view AName) const;
  static bool MatchOne(const Token& t, char16_t c);

  std::vector<Token> FTokens;
  bool FOptionalExtension = false;
  bool FMatchesAll = false; // "*" or "*.*": every name, without a look
};

} // namespace velmoran
