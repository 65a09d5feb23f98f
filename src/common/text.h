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
// 1970-01-01 in NTFS time: 100-nanosecond intervals since 1601-01-01 UTC.
constexpr std::int64_t kUnixEpochFileTime = 116444736000000000LL;

std::string ToUtf8(std::u16string_view AText);
// 1234567 -> "1,234,567"
std::string GroupedNumber(std::int64_t AValue);
// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string ToUtf16(std::string_view AText);
// A JSON string literal, quotes included, always valid UTF-8: an unpaired
// surrogate becomes U+FFFD (IsValidUtf16 tells whether that happened).
std::string JsonQuote(std::u16string_view AText);
// The same, appended to AOut.
void AppendJsonQuoted(std::string& AOut, std::u16string_view AText);
// What stands between the quotes, appended to AOut. Text split between two
// code points escapes to the same bytes in pieces as whole.
void AppendJsonEscaped(std::string& AOut, std::u16string_view AText);
std::string JsonQuote(std::string_view AUtf8);

// Whether the text holds no unpaired surrogate.
bool IsValidUtf16(std::u16string_view AText);

// An NTFS time (100 ns since 1601-01-01 UTC) in local time as ISO 8601 with
// the offset from UTC, to the second and never rounded up:
// "2024-05-01T07:31:58+02:00"; empty for 0.
std::string FormatFileTimeIso(std::int64_t AFileTime);
// The same appended to AOut; false (and nothing appended) where it is empty.
bool AppendFileTimeIso(std::string& AOut, std::int64_t AFileTime);
// Appends many times as AppendFileTimeIso does, in the zone set when it was
// made: a listing is one moment, and the zone is not asked again for each
// of its times.
class TIsoTimeWriter {
public:
  TIsoTimeWriter();
  bool Append(std::string& AOut, std::int64_t AFileTime) const;
};

// A date-time value (days since 1899-12-30, time of day as fraction) as
// "YYYY-MM-DDTHH:MM:SS", to the second.
std::string FormatDateTimeIso(double ADateTime);
void AppendDateTimeIso(std::string& AOut, double ADateTime);

} // namespace velmoran
