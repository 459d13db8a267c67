// UTF-8 well-formedness at every boundary where a form turns from valid to invalid, and the
// encoding of one code point at every length boundary.
#include "lib/base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Checks the validator and the encoder against tables of byte strings and code points on either
// side of each length and range limit. The encoder's results are also passed through the
// validator, so the two must agree on what is well formed.
TEST(UTF8, ValidAndInvalidForms) {
  using namespace std::string_literals;
  // A std::string built from a plain literal stops at the first NUL, so the NUL row needs the s
  // suffix to hold one byte instead of none.
  struct Case {
    std::string s;
    bool valid;
    const char* why;
  } cases[] = {
      {"", true, "empty"},
      {"some-slug", true, "ASCII"},
      {"\0"s, true, "NUL is a character"},
      {"\x7f", true, "last one-byte form"},
      {"\xc2\x80", true, "first two-byte form"},
      {"\xdf\xbf", true, "last two-byte form"},
      {"\xe0\xa0\x80", true, "first three-byte form"},
      {"\xed\x9f\xbf", true, "just below the surrogates"},
      {"\xee\x80\x80", true, "just above the surrogates"},
      {"\xef\xbf\xbf", true, "U+FFFF"},
      {"\xf0\x90\x80\x80", true, "first four-byte form"},
      {"\xf4\x8f\xbf\xbf", true, "U+10FFFF"},
      {"čćžšđ-€-😀", true, "mixed lengths"},
      {"\x80", false, "lone continuation byte"},
      {"\xbf", false, "lone continuation byte, last"},
      {"\xff", false, "never in UTF-8"},
      {"\xfe", false, "never in UTF-8"},
      {"\xf5\x80\x80\x80", false, "lead above F4"},
      {"\xc0\xaf", false, "overlong '/' in two bytes"},
      {"\xc1\xbf", false, "overlong in two bytes"},
      {"\xe0\x9f\xbf", false, "overlong in three bytes"},
      {"\xf0\x8f\xbf\xbf", false, "overlong in four bytes"},
      {"\xed\xa0\x80", false, "first surrogate"},
      {"\xed\xbf\xbf", false, "last surrogate"},
      {"\xf4\x90\x80\x80", false, "above U+10FFFF"},
      {"\xc5", false, "cut after the lead"},
      {"a\xe2\x82", false, "three-byte form cut short"},
      {"\xf0\x9f\x98", false, "four-byte form cut short"},
      {"\xc5z", false, "continuation byte missing"},
      {"\xe2\x82z", false, "last continuation byte missing"},
      {"\xe2\xc2\xac", false, "lead where a continuation belongs"},
      {"\xc5\xbe\xbe", false, "one continuation byte too many"},
  };
  // Overlong rows carry values that fit a shorter form: E0 9F BF would decode to 0x7FF, which DF
  // BF already encodes. F4 90 80 80 would give 0x110000, one past the last code point.
  for (const Case& c : cases) EXPECT_EQ(base::utf8::Valid(c.s), c.valid) << c.why;
}

// Surrogates and values above 0x10FFFF have no encoding and come out as EF BF BD, which is U+FFFD.
// A normal boundary is 0x800, the first value to need three bytes: E0 A0 80.
TEST(UTF8, AppendEncodesEveryLengthAndReplacesWhatHasNoForm) {
  using namespace std::string_literals;
  struct Case {
    std::uint32_t cp;
    std::string want;
  };
  const Case cases[] = {
      {0x0, "\0"s},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, "\xEF\xBF\xBD"},
      {0xFFFFFFFF, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    // The leading character shows that Append adds to the string and keeps what was there.
    std::string out = "<";
    base::utf8::Append(out, c.cp);
    EXPECT_EQ(out, "<" + c.want) << std::hex << c.cp;
    EXPECT_TRUE(base::utf8::Valid(out)) << std::hex << c.cp;
  }
}

}  // namespace
