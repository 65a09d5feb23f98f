#include "common/text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unordered_map>

namespace velmoran {
namespace {

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Calls f(codepoint, lone) for each code point; lone is true for an
// unpaired surrogate, passed as its code unit.
template <class F>
void ForEachCodePoint(std::u16string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (IsHigh(c) && i + 1 < s.size() && IsLow(s[i + 1])) {
      f(static_cast<char32_t>(0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00)), false);
      ++i;
    } else {
      f(static_cast<char32_t>(c), IsHigh(c) || IsLow(c));
    }
  }
}

void AppendJsonChar(std::string& out, char32_t c) {
  char buf[16];
  switch (c) {
  case '"': out += "\\\""; break;
  case '\\': out += "\\\\"; break;
  case '\n': out += "\\n"; break;
  case '\r': out += "\\r"; break;
  case '\t': out += "\\t"; break;
  default:
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      AppendUtf8(out, c);
    }
  }
}

} // namespace

std::string ToUtf8(std::u16string_view AText) {
  std::string out;
  out.reserve(AText.size());
  ForEachCodePoint(AText, [&](char32_t c, bool lone) { AppendUtf8(out, lone ? 0xFFFD : c); });
  return out;
}

std::u16string ToUtf16(std::string_view AText) {
  std::u16string out;
  std::size_t i = 0;
  while (i < AText.size()) {
    const auto b = static_cast<unsigned char>(AText[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + static_cast<std::size_t>(len) <= AText.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto cb = static_cast<unsigned char>(AText[i + static_cast<std::size_t>(k)]);
      if ((cb >> 6) != 2) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    if (!ok || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::string JsonQuote(std::u16string_view AText) {
  std::string out;
  AppendJsonQuoted(out, AText);
  return out;
}

void AppendJsonQuoted(std::string& out, std::u16string_view AText) {
  out += '"';
  AppendJsonEscaped(out, AText);
  out += '"';
}

void AppendJsonEscaped(std::string& out, std::u16string_view AText) {
  // Plain ASCII, the bulk of most names, is copied as it stands.
  std::size_t i = 0;
  while (i < AText.size()) {
    std::size_t j = i;
    while (j < AText.size() && AText[j] >= 0x20 && AText[j] < 0x7F && AText[j] != u'"' && AText[j] != u'\\') ++j;
    if (j > i) {
      const std::size_t at = out.size();
      out.resize(at + (j - i));
      for (std::size_t k = i; k < j; ++k) out[at + (k - i)] = static_cast<char>(AText[k]);
      i = j;
      continue;
    }
    // One code point of anything else.
    const std::size_t n = (IsHigh(AText[i]) && i + 1 < AText.size() && IsLow(AText[i + 1])) ? 2 : 1;
    ForEachCodePoint(AText.substr(i, n), [&](char32_t c, bool lone) { AppendJsonChar(out, lone ? 0xFFFD : c); });
    i += n;
  }
}

bool IsValidUtf16(std::u16string_view AText) {
  bool valid = true;
  ForEachCodePoint(AText, [&](char32_t, bool lone) { valid = valid && !lone; });
  return valid;
}

namespace {

// The local offset from UTC at a moment. Listings ask for hundreds of
// thousands of times, mostly on few days: a day whose offset is the same at
// its start and at its end (no change of summer time within it) is looked
// up once; other days each time. The answers are kept while the zone
// settings stay the same.
long OffsetAt(std::int64_t AUnixSeconds) {
  const std::time_t t = static_cast<std::time_t>(AUnixSeconds);
  std::tm local{};
  return ::localtime_r(&t, &local) ? local.tm_gmtoff : 0;
}

constexpr long kChanges = 0x7fffffff; // a day with a change of offset
std::unordered_map<std::int64_t, long> gDays;
// The days asked for last, by the day's lowest bits: a listing's two times
// of an item mostly fall on two days, which then answer at once.
struct TRecentDay {
  std::int64_t Day = INT64_MIN;
  long Offset = 0;
};
TRecentDay gRecent[16];

// Reads TZ again: a changed zone forgets the days looked up.
void CheckZone() {
  static std::string zone;
  static const char* seen = nullptr; // the TZ value last looked at
  const char* tz = std::getenv("TZ");
  // A changed setting is a new string: the same pointer is the same zone.
  if (tz == seen) return;
  seen = tz;
  if ((tz ? tz : "") == zone) return;
  zone = tz ? tz : "";
  gDays.clear();
  for (auto& r : gRecent) r = {};
  ::tzset();
}

long LocalOffsetSeconds(std::int64_t AUnixSeconds) {
  const std::int64_t day = AUnixSeconds / 86400 - (AUnixSeconds % 86400 < 0 ? 1 : 0);
  TRecentDay& recent = gRecent[static_cast<std::uint64_t>(day) & 15];
  if (recent.Day != day) {
    auto it = gDays.find(day);
    if (it == gDays.end()) {
      // The UTC day and its neighbours cover every local day it touches.
      const long first = OffsetAt(day * 86400 - 14 * 3600);
      const long last = OffsetAt(day * 86400 + 86400 + 14 * 3600);
      if (gDays.size() > 200000) gDays.clear();
      it = gDays.emplace(day, first == last ? first : kChanges).first;
    }
    recent = {day, it->second};
  }
  return recent.Offset != kChanges ? recent.Offset : OffsetAt(AUnixSeconds);
}

// Days since 1970-01-01 to year, month, day (proleptic Gregorian).
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2 ? 1 : 0;
}

char* Two(char* AOut, unsigned v) {
  AOut[0] = static_cast<char>('0' + v / 10 % 10);
  AOut[1] = static_cast<char>('0' + v % 10);
  return AOut + 2;
}

bool AppendIso(std::string& AOut, std::int64_t AFileTime) {
  if (AFileTime <= 0) return false;
  // Whole seconds, cut rather than rounded: 05:31:58.65 is 05:31:58.
  const std::int64_t since = AFileTime - kUnixEpochFileTime;
  const std::int64_t utc = since / 10000000 - (since % 10000000 < 0 ? 1 : 0);
  const long offset = LocalOffsetSeconds(utc);
  const std::int64_t local = utc + offset;
  const std::int64_t days = local / 86400 - (local % 86400 < 0 ? 1 : 0);
  const auto secondOfDay = static_cast<unsigned>(local - days * 86400);
  std::int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  if (year < 0 || year > 9999) return false;
  // Built in place: this runs twice for every item a scan lists.
  char text[25];
  char* at = text;
  const auto y = static_cast<unsigned>(year);
  at = Two(at, y / 100);
  at = Two(at, y % 100);
  *at++ = '-';
  at = Two(at, month);
  *at++ = '-';
  at = Two(at, day);
  *at++ = 'T';
  at = Two(at, secondOfDay / 3600);
  *at++ = ':';
  at = Two(at, secondOfDay / 60 % 60);
  *at++ = ':';
  at = Two(at, secondOfDay % 60);
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  *at++ = offset < 0 ? '-' : '+';
  at = Two(at, static_cast<unsigned>(minutes / 60));
  *at++ = ':';
  at = Two(at, static_cast<unsigned>(minutes % 60));
  AOut.append(text, at);
  return true;
}

} // namespace

std::string FormatFileTimeIso(std::int64_t AFileTime) {
  std::string out;
  AppendFileTimeIso(out, AFileTime);
  return out;
}

bool AppendFileTimeIso(std::string& AOut, std::int64_t AFileTime) {
  CheckZone();
  return AppendIso(AOut, AFileTime);
}

TIsoTimeWriter::TIsoTimeWriter() { CheckZone(); }

bool TIsoTimeWriter::Append(std::string& AOut, std::int64_t AFileTime) const { return AppendIso(AOut, AFileTime); }

std::string JsonQuote(std::string_view AUtf8) { return JsonQuote(ToUtf16(AUtf8)); }

std::string FormatDateTimeIso(double ADateTime) {
  std::string out;
  AppendDateTimeIso(out, ADateTime);
  return out;
}

void AppendDateTimeIso(std::string& AOut, double ADateTime) {
  // Round to whole seconds, then split into civil date and time of day.
  const auto totalSeconds = static_cast<long long>(std::llround(ADateTime * 86400.0));
  long long days = totalSeconds / 86400;
  long long secs = totalSeconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Days since 1899-12-30 to days since 1970-01-01, then to y-m-d.
  long long z = days - 25569 + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1;
  const long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  auto two = [&](long long v) {
    AOut += static_cast<char>('0' + v / 10 % 10);
    AOut += static_cast<char>('0' + v % 10);
  };
  if (y < 0 || y > 9999) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04lld", y);
    AOut += buf;
  } else {
    two(y / 100);
    two(y % 100);
  }
  AOut += '-';
  two(m);
  AOut += '-';
  two(d);
  AOut += 'T';
  two(secs / 3600);
  AOut += ':';
  two(secs / 60 % 60);
  AOut += ':';
  two(secs % 60);
}

std::string GroupedNumber(std::int64_t AValue) {
  const std::string digits = std::to_string(AValue);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0 && digits[i - 1] != '-') out += ',';
    out += digits[i];
  }
  return out;
}

} // namespace velmoran
