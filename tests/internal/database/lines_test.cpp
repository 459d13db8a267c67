// An article page's line breaks: "<br>" before every line feed and nothing else changed, the
// result sized exactly once.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/database/detail/rows.h"

namespace {

using database::detail::BreakLines;

// One byte at a time, as the rule reads.
std::string Reference(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "<br>";
    out += c;
  }
  return out;
}

TEST(BreakLines, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"no line feed at all", "no line feed at all"},
      {"\n", "<br>\n"},
      {"\nfirst", "<br>\nfirst"},
      {"last\n", "last<br>\n"},
      {"a\n\n\nb", "a<br>\n<br>\n<br>\nb"},
      {"crlf\r\nline\r\n", "crlf\r<br>\nline\r<br>\n"},
      {"lone\rreturn", "lone\rreturn"},
      {"Rečenica\nčitača ✓\n", "Rečenica<br>\nčitača ✓<br>\n"},
      {std::string_view("nul\0\nafter", 11), std::string_view("nul\0<br>\nafter", 15)},
  };
  for (const Case& c : cases) {
    const std::string got = BreakLines(c.in);
    EXPECT_EQ(got, c.want) << "input: " << c.in;
    EXPECT_EQ(got, Reference(c.in)) << "input: " << c.in;
  }
}

// Long texts, with line feeds at every distance from each other and from the ends, against
// the one-byte reading; the result is never grown after its one reservation.
TEST(BreakLines, AgreesWithTheByteRuleOverLongTexts) {
  for (std::size_t gap = 1; gap <= 70; ++gap) {
    std::string text;
    for (std::size_t i = 0; i < 3300; ++i) text += (i % gap == gap - 1) ? '\n' : "a\rb\xc5"[i % 4];
    const std::string got = BreakLines(text);
    EXPECT_EQ(got, Reference(text)) << "gap " << gap;
    EXPECT_LE(got.capacity(), std::max<std::size_t>(got.size(), 15)) << "gap " << gap;
  }
}

}  // namespace
