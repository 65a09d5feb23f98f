/*
 * Tests the conversions between UTF-16 and UTF-8, in which broken sequences become U+FFFD, and
 * JSON quoting. It also tests ISO text for day-count date values and for FILETIME values, which
 * are shown in local time with their UTC offset.
 */
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

#include "common/text.h"

namespace velmoran {
namespace {

TEST(Text, Utf16ToUtf8AndJson) {
  const std::u16string smile = u"x\U0001F600y";
  // U+1F600 is a surrogate pair in UTF-16 and becomes four bytes in UTF-8.
  EXPECT_EQ(ToUtf8(smile), "x\xF0\x9F\x98\x80y");
  EXPECT_EQ(ToUtf16(ToUtf8(smile)), smile);
  const std::u16string lone{u'a', char16_t{0xD800}, u'b'};
  EXPECT_EQ(ToUtf8(lone), "a\xEF\xBF\xBD" "b");          // shown as U+FFFD
  EXPECT_EQ(JsonQuote(lone), "\"a\xEF\xBF\xBD" "b\"");     // JSON stays valid UTF-8
  EXPECT_FALSE(IsValidUtf16(lone));
  EXPECT_TRUE(IsValidUtf16(smile));
  EXPECT_EQ(JsonQuote(std::u16string(u"q\"\\\n\x01")), "\"q\\\"\\\\\\n\\u0001\"");
  // The invalid byte 0xFF also becomes U+FFFD on the way to UTF-16.
  EXPECT_EQ(ToUtf16("\xFF" "a"), u"\uFFFDa");
}

TEST(Text, IsoDateTimes) {
  // Days count so that 2.0 is 1900-01-01 and 25569 is 1970-01-01. The fraction is the time of day,
  // so 45306.5 is noon.
  EXPECT_EQ(FormatDateTimeIso(45306.5), "2024-01-15T12:00:00");
  EXPECT_EQ(FormatDateTimeIso(2.0), "1900-01-01T00:00:00");
  // 0.999999999 of a day is 86399.99991 s, and it comes out as the next midnight, so here the
  // fraction is rounded to whole seconds.
  EXPECT_EQ(FormatDateTimeIso(25569.0 + 0.999999999), "1970-01-02T00:00:00");
}

TEST(Text, FileTimesWithTheirOffsetAndNeverRoundedUp) {
  // TZ and tzset change state for the whole process, so the old value is saved and restored at the
  // end.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  // 2024-05-01 05:31:58.65 UTC, in summer time; and a winter date.
  EXPECT_EQ(FormatFileTimeIso(133590151186500000), "2024-05-01T07:31:58+02:00");
  // A day is 86400 * 10^7 ticks of 100 ns, so this is 110 days earlier, in winter time (+01:00).
  // The .65 s is cut, which gives :58, not :59.
  EXPECT_EQ(FormatFileTimeIso(133590151186500000 - 110LL * 86400 * 10000000), "2024-01-12T06:31:58+01:00");
  // A zero FILETIME gives an empty text.
  EXPECT_EQ(FormatFileTimeIso(0), "");
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

} // namespace
} // namespace velmoran
