// Upper case for the ASCII letters only, whatever the locale: keys, macro
// names and drive letters are compared this way, never by the user's locale.
#pragma once

#include <string>

namespace velmoran::platform {

constexpr char AsciiUpper(char AChar) { return AChar >= 'a' && AChar <= 'z' ? static_cast<char>(AChar - 32) : AChar; }

inline std::string AsciiUpper(std::string AText) {
  for (auto& c : AText) c = AsciiUpper(c);
  return AText;
}

} // namespace velmoran::platform
