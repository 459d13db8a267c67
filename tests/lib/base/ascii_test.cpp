// The ASCII byte classes: hex digit values and the white space set of each syntax, which
// differ on purpose (VT is C white space, not HTML's; HTTP's is SP and HT alone).
#include "lib/base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ASCII, HexValueOfEveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    int want = -1;
    if (b >= '0' && b <= '9') want = b - '0';
    if (b >= 'a' && b <= 'f') want = b - 'a' + 10;
    if (b >= 'A' && b <= 'F') want = b - 'A' + 10;
    EXPECT_EQ(base::ascii::HexValue(c), want) << b;
    EXPECT_EQ(base::ascii::IsHexDigit(c), want >= 0) << b;
    std::string pct;
    base::ascii::AppendPercentEncoded(pct, static_cast<unsigned char>(b));
    ASSERT_EQ(pct.size(), 3u);
    EXPECT_EQ(pct[0], '%');
    EXPECT_EQ(base::ascii::HexValue(pct[1]) * 16 + base::ascii::HexValue(pct[2]), b);
    EXPECT_EQ(pct.find_first_of("abcdef"), std::string::npos) << pct;
  }
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(base::ascii::HexValue(base::ascii::kHexUpper[v]), v);
    EXPECT_EQ(base::ascii::HexValue(base::ascii::kHexLower[v]), v);
  }
}

TEST(ASCII, EachSyntaxHasItsOwnWhiteSpace) {
  // Every byte outside these strings is white space in none of the sets.
  const std::string c_space = " \t\n\v\f\r", html_space = " \t\n\f\r", http_space = " \t";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(base::ascii::IsSpace(c), c_space.find(c) != std::string::npos) << b;
    EXPECT_EQ(base::ascii::IsHTMLSpace(c), html_space.find(c) != std::string::npos) << b;
    EXPECT_EQ(base::ascii::IsHTTPSpace(c), http_space.find(c) != std::string::npos) << b;
  }
}

TEST(ASCII, EqualFoldFoldsOnlyASCIILetters) {
  EXPECT_TRUE(base::ascii::EqualFold("Content-LENGTH", "content-length"));
  EXPECT_FALSE(base::ascii::EqualFold("host", "hos"));
  // '@' and '`' sit beside 'A' and 'a'; '[' beside 'Z'; bytes >= 0x80 are no letters.
  EXPECT_FALSE(base::ascii::EqualFold("@", "`"));
  EXPECT_FALSE(base::ascii::EqualFold("[", "{"));
  EXPECT_FALSE(base::ascii::EqualFold("\xC0", "\xE0"));
}

}  // namespace
