#include <gtest/gtest.h>

#include "common/text.h"

namespace velmoran {
namespace {

TEST(Text, Utf16ToUtf8AndJson) {
  const std::u16string smile = u"x\U0001F600y";
  EXPECT_EQ(ToUtf8(smile), "x\xF0\x9F\x98\x80y");
  EXPECT_EQ(ToUtf16(ToUtf8(smile)), smile);
  const std::u16string lone{u'a', char16_t{0xD800}, u'b'};
  EXPECT_EQ(ToUtf8(lone), "a\xEF\xBF\xBD" "b");          // shown as U+FFFD
  EXPECT_EQ(JsonQuote(lone), "\"a\\ud800b\"");            // kept exactly in JSON
  EXPECT_EQ(JsonQuote(std::u16string(u"q\"\\\n\x01")), "\"q\\\"\\\\\\n\\u0001\"");
  EXPECT_EQ(ToUtf16("\xFF" "a"), u"\uFFFDa");
}

TEST(Text, IsoDateTimes) {
  EXPECT_EQ(FormatDateTimeIso(45306.5), "2024-01-15T12:00:00");
  EXPECT_EQ(FormatDateTimeIso(2.0), "1900-01-01T00:00:00");
  EXPECT_EQ(FormatDateTimeIso(25569.0 + 0.999999999), "1970-01-02T00:00:00");
}

} // namespace
} // namespace velmoran
