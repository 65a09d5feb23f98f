// Text conversions between the UTF-16 names that NTFS stores and the UTF-8
// that the rest of the system speaks, and date-time formatting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmoran {

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD, so the result is
// always valid UTF-8; names that need exact round trips are escaped by the
// caller (see JsonQuote).
std::string ToUtf8(std::u16string_view AText);
// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string ToUtf16(std::string_view AText);
// A JSON string literal, quotes included. Unpaired surrogates are kept as
// \uXXXX escapes, so no name read from a volume is altered.
std::string JsonQuote(std::u16string_view AText);
// The same, appended to AOut.
void AppendJsonQuoted(std::string& AOut, std::u16string_view AText);
std::string JsonQuote(std::string_view AUtf8);

// A date-time value (days since 1899-12-30, time of day as fraction) as
// "YYYY-MM-DDTHH:MM:SS", to the second.
std::string FormatDateTimeIso(double ADateTime);
void AppendDateTimeIso(std::string& AOut, double ADateTime);

} // namespace velmoran
