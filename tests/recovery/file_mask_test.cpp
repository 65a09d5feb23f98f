/*
 * Checks TFileMask against sample names and bad masks. Matching covers case-folded wildcards, '?',
 * '*' and bracketed sets and ranges with '!' negation. Each bad mask must throw an Exception whose
 * message quotes the mask and gives a number in parentheses.
 */
#include <gtest/gtest.h>

#include "platform/exception.h"
#include "recovery/file_mask.h"

namespace velmoran {
namespace {

// Each row pairs a mask and a name with whether Matches must accept the name. The '*.*' rows show
// that a dot is not needed, and 'ÄB' against 'äb' shows that case folding stops at ASCII.
TEST(TFileMask, Matching) {
  const struct {
    const char16_t* mask;
    const char16_t* name;
    bool match;
  } cases[] = {
      {u"*.txt", u"Report.TXT", true},
      {u"*.txt", u"Report.doc", false},
      {u"*.*", u"README", true},          // the default mask shows names without a dot
      {u"*.*", u"a.b.c", true},
      {u"report.*", u"report", true},
      {u"report.*", u"reports", false},
      {u"?", u"", false},
      {u"?", u"x", true},
      {u"a*b*c", u"aXbYbZc", true},
      {u"a*b*c", u"aXbYbZ", false},
      {u"[a-c]*", u"Beta", true},         // ranges ignore ASCII case
      {u"[!a-c]*", u"beta", false},
      {u"[!a-c]*", u"delta", true},
      {u"[xyz0-9].log", u"7.log", true},
      {u"*", u"", true},
      {u"ÄB", u"äb", false},              // only ASCII letters fold
      {u"*😀*", u"x😀y", true},
  };
  for (const auto& c : cases) EXPECT_EQ(TFileMask(c.mask).Matches(c.name), c.match);
}

// Every mask here must throw. Reaching ADD_FAILURE means the constructor accepted the mask, and
// the expected message is printed to say which one.
TEST(TFileMask, InvalidMasks) {
  const struct {
    const char16_t* mask;
    const char* error;
  } cases[] = {
      {u"ab[cd", "'ab[cd' is an invalid mask at (3)"},
      {u"[!", "'[!' is an invalid mask at (1)"},
      {u"x[]", "'x[]' is an invalid mask at (3)"},
  };
  for (const auto& c : cases) {
    try {
      TFileMask m(c.mask);
      ADD_FAILURE() << c.error;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.error);
    }
  }
}

} // namespace
} // namespace velmoran
