// printf as the templates' language defines it (Go's fmt): flags, widths and precisions in
// characters, every verb of each kind of value, argument indexes and the error texts, as
// tables of (format, arguments) -> exact text; then printf's output through the escapers.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lib/base/writer.h"
#include "lib/htmltemplate/detail/print.h"
#include "lib/htmltemplate/template.h"

namespace {

struct Person {
  std::string name;
  std::int64_t age = 0;
};

}  // namespace

template <>
struct htmltemplate::RecordTraits<Person> {
  static constexpr std::string_view kName = "Person";
  static constexpr std::array<std::string_view, 2> kFields = {"Name", "Age"};
  static Value Field(const Person& p, std::size_t i) {
    return i == 0 ? Value::BorrowText(p.name) : Value(p.age);
  }
};

namespace {

using htmltemplate::HTML;
using htmltemplate::Value;
using htmltemplate::detail::Printf;

struct Case {
  const char* format;
  std::vector<Value> args;
  const char* want;
};

void ExpectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::vector<Value> all{Value(c.format)};
    all.insert(all.end(), c.args.begin(), c.args.end());
    auto [out, err] = Printf(c.format, all, 1);
    EXPECT_EQ(err.Text(), "") << "format: " << c.format;
    EXPECT_EQ(out, c.want) << "format: " << c.format;
  }
}

// The examples Go's fmt documentation gives, for the kinds of value the engine has.
TEST(Printf, DocumentedExamples) {
  const Person kim{"Kim", 22};
  const double pi = 3.141592653589793;
  ExpectAll({
      {"%v %d", {23, 23}, "23 23"},
      {"%T %T", {23, "s"}, "int string"},
      {"%v %t", {true, true}, "true true"},
      {"%v %d %x %o %b", {42, 42, 42, 42, 42}, "42 42 2a 52 101010"},
      {"%v %.2f %.2e %g", {pi, pi, pi, pi}, "3.141592653589793 3.14 3.14e+00 3.141592653589793"},
      {"%v %d %c %q %U %#U",
       {128512, 128512, 128512, 128512, 128512, 128512},
       "128512 128512 \xF0\x9F\x98\x80 '\xF0\x9F\x98\x80' U+1F600 U+1F600 '\xF0\x9F\x98\x80'"},
      {"%v %q %#q",
       {"foo \"bar\"", "foo \"bar\"", "foo \"bar\""},
       "foo \"bar\" \"foo \\\"bar\\\"\" `foo \"bar\"`"},
      {"%v %#v",
       {Value(Value::Map{{"peanut", true}, {"dachshund", false}}),
        Value(Value::Map{{"peanut", true}, {"dachshund", false}})},
       "map[dachshund:false peanut:true] "
       "map[string]interface {}{\"dachshund\":false, \"peanut\":true}"},
      {"%v %+v %#v",
       {Value::BorrowRecord(kim), Value::BorrowRecord(kim), Value::BorrowRecord(kim)},
       "{Kim 22} {Name:Kim Age:22} Person{Name:\"Kim\", Age:22}"},
      {"%v %q %#v",
       {Value(Value::List{"Kitano", "Kobayashi"}), Value(Value::List{"Kitano", "Kobayashi"}),
        Value(Value::List{"Kitano", "Kobayashi"})},
       "[Kitano Kobayashi] [\"Kitano\" \"Kobayashi\"] []interface {}{\"Kitano\", \"Kobayashi\"}"},
      {"%s %q %x % x",
       {"a\xE2\x8C\x98", "a\xE2\x8C\x98", "a\xE2\x8C\x98", "a\xE2\x8C\x98"},
       "a\xE2\x8C\x98 \"a\xE2\x8C\x98\" 61e28c98 61 e2 8c 98"},
      {"%e %E %f %F %g %G",
       {1234.5678, 1234.5678, 1234.5678, 1234.5678, 1234.5678, 1234.5678},
       "1.234568e+03 1.234568E+03 1234.567800 1234.567800 1234.5678 1234.5678"},
      {"%f|%9f|%.2f|%9.2f|%9.f",
       {pi, pi, pi, pi, pi},
       "3.141593| 3.141593|3.14|     3.14|        3"},
      {"%6.2f", {12.0}, " 12.00"},
      {"%+q", {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"}, "\"\\u65e5\\u672c\\u8a9e\""},
      {"%x %X %#x", {"hello", "hello", "hello"}, "68656c6c6f 68656C6C6F 0x68656c6c6f"},
      {"%[2]d %[1]d", {11, 22}, "22 11"},
      {"%[3]*.[2]*[1]f", {12.0, 2, 6}, " 12.00"},
      {"%d %d %#[1]x %#x", {16, 17}, "16 17 0x10 0x11"},
      // Errors: a wrong kind or unknown verb, too many or too few arguments, a width or
      // precision that is no integer, an argument index out of range or misplaced.
      {"%d", {"hi"}, "%!d(string=hi)"},
      {"hi", {"guys"}, "hi%!(EXTRA string=guys)"},
      {"hi%d", {}, "hi%!d(MISSING)"},
      {"%*s", {4.5, "hi"}, "%!(BADWIDTH)hi"},
      {"%.*s", {4.5, "hi"}, "%!(BADPREC)hi"},
      {"%*[2]d", {7}, "%!d(BADINDEX)"},
      {"%.[2]d", {7}, "%!d(BADINDEX)"},
      {"%[5]d", {1, 2, 3}, "%!d(BADINDEX)"},
      {"%", {}, "%!(NOVERB)"},
      {"%!", {}, "%!!(MISSING)"},
      {"%z", {1}, "%!z(int=1)"},
      {"%d", {Value()}, "%!d(<nil>)"},
      {"%v %T", {Value(), Value()}, "<nil> <nil>"},
  });
}

// Widths and precisions count characters: a cut never splits one, padding counts each once.
TEST(Printf, WidthAndPrecisionCountCharacters) {
  const char* he = "h\xC3\xA9";  // "hé"
  ExpectAll({
      {"%.2s|%.1s|%.0s|%.9s", {he, he, he, he}, "h\xC3\xA9|h||h\xC3\xA9"},
      {"%5s|%-5s|%05s", {he, he, he}, "   h\xC3\xA9|h\xC3\xA9   |   h\xC3\xA9"},
      {"%.3s",
       {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x97\xA5"},
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
      {"%.2s", {Value(HTML{he})}, "h\xC3\xA9"},
      {"%.2q|%6q", {"h\xC3\xA9llo", he}, "\"h\xC3\xA9\"|  \"h\xC3\xA9\""},
      {"%c|%3c|%-3c|", {233, 233, 233}, "\xC3\xA9|  \xC3\xA9|\xC3\xA9  |"},
      {"%.1v|%.2s", {he, "\xFFx"}, "h|\xFFx"},  // a byte that is no UTF-8 counts as one
      // %x takes a precision in input bytes; its output is only hex digits.
      {"%.1x|%8x|%-8x|% x|% #x|%#X",
       {he, he, he, he, he, he},
       "68|  68c3a9|68c3a9  |68 c3 a9|0x68 0xc3 0xa9|0X68C3A9"},
      {"%x|%5x|", {"", ""}, "|     |"},
      {"%*d|%-*d|%*d|%.*d", {5, 42, 4, 7, -4, 7, 3, 7}, "   42|7   |7   |007"},
      {"%.*d", {-1, 7}, "%!(BADPREC)7"},
      // A width or precision beyond a million is refused instead of padding to gigabytes.
      {"%*d", {10000000, 1}, "%!(BADWIDTH)1"},
      {"%1000001d|%d", {1, 2}, "%!(NOVERB)%!(EXTRA int=1, int=2)"},
  });
}

TEST(Printf, Integers) {
  ExpectAll({
      {"%x %X %#x %#X %#o %O %#b %o",
       {255, 255, 255, 255, 255, 255, 5, 8},
       "ff FF 0xff 0XFF 0377 0o377 0b101 10"},
      {"%x %X %d %b %#o %#x", {-255, -255, -5, -5, 0, 0}, "-ff -FF -5 -101 0 0x0"},
      {"%+d|% d|%+d|% d", {5, 5, -5, -5}, "+5| 5|-5|-5"},
      {"%6d|%-6d|%06d|%-06d|%+06d|% 06d|%06d",
       {42, 42, 42, 42, 42, 42, -42},
       "    42|42    |000042|42    |+00042| 00042|-00042"},
      {"%.3d|%6.3d|%06.3d|%.0d|%3.0d|%d", {7, 7, 7, 0, 0, 0}, "007|   007|   007||   |0"},
      {"%#08x|%#8x|%#-8x|", {255, 255, 255}, "0x000000ff|    0xff|0xff    |"},
      {"%d|%x",
       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()},
       "-9223372036854775808|-8000000000000000"},
      // %q quotes the character; what is not printable becomes an escape.
      {"%q %q %q %q %q %+q %q %q %q",
       {97, 39, 34, 10, 0x7F, 233, 0xFEFF, 0x110000, 0xD800},
       "'a' '\\'' '\"' '\\n' '\\x7f' '\\u00e9' '\\ufeff' '\xEF\xBF\xBD' '\xEF\xBF\xBD'"},
      {"%U %#U %#U %.6U %#U %U",
       {0x78, 0x78, 0xFEFF, 0x78, 0x1F600, -1},
       "U+0078 U+0078 'x' U+FEFF U+000078 U+1F600 '\xF0\x9F\x98\x80' U+FFFFFFFFFFFFFFFF"},
      {"%c%c%c", {-1, 0xD800, 0x110000}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"%+v|%#v|%v", {5, 42, -3}, "5|42|-3"},
      {"%s|%f|%t", {1, 1, 1}, "%!s(int=1)|%!f(int=1)|%!t(int=1)"},
  });
}

TEST(Printf, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ExpectAll({
      {"%v %v %v %v %v",
       {1e6, 1e-5, 100000.0, 0.0001, 123456789.0},
       "1e+06 1e-05 100000 0.0001 1.23456789e+08"},
      {"%.3g %.3g %.10g %.0g %G",
       {1234567.0, 0.00012345, 100.0, 2.5, 1e-7},
       "1.23e+06 0.000123 100 2 1E-07"},
      {"%#g|%#.4g|%#.0f|%#.0e|%#g|%#g",
       {1.0, 1.0, 1.0, 1.0, 123456.0, 0.0},
       "1.00000|1.000|1.|1.e+00|123456.|0.00000"},
      {"%09.2f|%-9.2f|%+.1f|% .1f|%08.3f|%+08.3f",
       {3.14159, 3.14159, 3.14159, 3.14159, -3.14159, 3.14159},
       "000003.14|3.14     |+3.1| 3.1|-003.142|+003.142"},
      {"%v %v %f %v", {-0.0, 0.0, 0.0, 1e21}, "-0 0 0.000000 1e+21"},
      {"%b %b", {1.0, 0.0}, "4503599627370496p-52 0p-1074"},
      {"%x %X %x %.1x %.0x %x %x %x",
       {1.0, 1.0, 3.0, 1.5, 1.5, 0.0, -0.5, 5e-324},
       "0x1p+00 0X1P+00 0x1.8p+01 0x1.8p+00 0x1p+01 0x0p+00 -0x1p-01 0x1p-1074"},
      {"%.2x|%.3x", {1.0 + 0x1.f8p-1, 1.0}, "0x1.fcp+00|0x1.000p+00"},
      {"%f %v %+v %5.1f %05.1f %-6f|",
       {inf, inf, inf, inf, inf, -inf},
       "+Inf +Inf +Inf  +Inf  +Inf -Inf  |"},
      {"%v %+f % f %06.2f", {nan, nan, nan, -inf}, "NaN +NaN  NaN   -Inf"},
      {"%d|%s|%q|%c",
       {1.5, 1.5, 1.5, 1.5},
       "%!d(float64=1.5)|%!s(float64=1.5)|%!q(float64=1.5)|%!c(float64=1.5)"},
  });
}

// %q writes a text as a double-quoted literal: invisible characters (the byte order mark,
// zero-width and bidirectional controls, line and paragraph separators, no-break spaces) and
// bytes that are no UTF-8 become escapes; %+q escapes all that is not ASCII; %#q backquotes
// where the text reads the same that way.
TEST(Printf, QuotedTexts) {
  ExpectAll({
      {"%q",
       {"a\xC3\xA9\xEF\xBB\xBF\xE2\x80\x8B\xE2\x80\xAE\x01\xFF\xE2\x80\xA8 \xC2\xA0\t\\"},
       "\"a\xC3\xA9\\ufeff\\u200b\\u202e\\x01\\xff\\u2028 \\u00a0\\t\\\\\""},
      {"%q|%q", {"\xED\xA0\x80", "\xF0\x9F\x98"}, "\"\\xed\\xa0\\x80\"|\"\\xf0\\x9f\\x98\""},
      {"%q|%q", {"\xEF\xBF\xBD", "\xF3\xA0\x80\x81"}, "\"\xEF\xBF\xBD\"|\"\\U000e0001\""},
      {"%+q|%+q", {"\xF0\x9F\x98\x80", "a\x7F"}, "\"\\U0001f600\"|\"a\\x7f\""},
      {"%#q|%#q|%#q|%#q|%#q",
       {"a\tb", "a`b", "\xEF\xBB\xBF", "a\nb", "\xFF"},
       "`a\tb`|\"a`b\"|\"\\ufeff\"|\"a\\nb\"|\"\\xff\""},
      {"%q|%#v|%s|%T|%d",
       {Value(HTML{"<b>"}), Value(HTML{"<b>"}), Value(HTML{"<b>"}), Value(HTML{"<b>"}),
        Value(HTML{"<b>"})},
       "\"<b>\"|\"<b>\"|<b>|template.HTML|%!d(template.HTML=<b>)"},
  });
}

// Lists, maps and records apply the verb and its flags to each element, keys included.
TEST(Printf, CompositesAndErrorTexts) {
  const Person kim{"Kim", 22};
  const Value list(Value::List{1, "a"});
  ExpectAll({
      {"%v|%d|%s|%x|%q",
       {list, list, list, list, list},
       "[1 a]|[1 %!d(string=a)]|[%!s(int=1) a]|[1 61]|['\\x01' \"a\"]"},
      {"%5d|%-3v|",
       {Value(Value::List{1, 2}), Value(Value::List{1, 2})},
       "[    1     2]|[1   2  ]|"},
      {"%v %#v",
       {Value(Value::List{Value()}), Value(Value::List{Value()})},
       "[<nil>] []interface {}{interface {}(nil)}"},
      {"%d|%x",
       {Value(Value::Map{{"a", 1}}), Value::BorrowRecord(kim)},
       "map[%!d(string=a):1]|{4b696d 16}"},
      {"%v|%#v", {Value(Value::List{}), Value(Value::Map{})}, "[]|map[string]interface {}{}"},
      // The value inside an error text is printed with the verb's width; %X upper-cases
      // digits only, never the error's words or the value.
      {"%5d|%X|%X|%X",
       {"x", true, "hi", Value(Value::List{"hi", 255})},
       "%!d(string=    x)|%!X(bool=true)|6869|[6869 FF]"},
      {"%d %d", {1, Value(), "x"}, "1 %!d(<nil>)%!(EXTRA string=x)"},
      {"%d",
       {1, Value(), 2.5, Value(Value::List{"a"})},
       "1%!(EXTRA <nil>, float64=2.5, []interface {}=[a])"},
      {"%[2]d|%[0]d|%[x]d|%[1", {1, 2}, "2|%!d(BADINDEX)|%!d(BADINDEX)|%!(NOVERB)"},
      {"%5%|%-5%|%\xC3\xA9|%.", {1}, "%|%|%!\xC3\xA9(int=1)|%!(NOVERB)"},
      {"%w|%p", {1, "s"}, "%!w(int=1)|%!p(string=s)"},
  });
}

// A width applies to every element, so a long list could multiply it; the text is bounded.
TEST(Printf, RefusesATextPastSixteenMebibytes) {
  const Value list(Value::List(40, Value(1)));
  const std::vector<Value> args{Value("%1000000v"), list};
  auto [out, err] = Printf("%1000000v", args, 1);
  EXPECT_EQ(err.Text(), "error calling printf: the text would pass 16 MiB");
  EXPECT_EQ(err.Kind(), base::ErrorKind::kTemplate);
  EXPECT_EQ(out, "");
  // Just below the bound is fine.
  const std::vector<Value> fits{Value("%1000000v"), Value(Value::List(15, Value(1)))};
  auto [text, ok] = Printf("%1000000v", fits, 1);
  EXPECT_EQ(ok.Text(), "");
  EXPECT_EQ(text.size(), 15 * 1000000 + 16);
}

struct Result {
  std::string out;
  std::string err;
};

Result Render(const std::string& text, const Value& data) {
  htmltemplate::Set set;
  base::Error err = set.Parse("t", text);
  if (err) return {"", "PARSE " + err.Text()};
  base::StringWriter w;
  err = set.Execute(w, "t", data);
  return {w.out, err.Text()};
}

// What printf writes goes through the context's escaper like any other value: a cut text
// inside a script string is the same text the whole value would give, never a split byte.
TEST(Printf, OutputIsEscapedForItsContext) {
  Value::Map m;
  m["v"] = Value("h\xC3\xA9llo");
  m["w"] = Value("h\xC3\xA9");
  const Value data(std::move(m));
  struct Pair {
    const char* with_printf;
    const char* plain;
  };
  const Pair pairs[] = {
      {"<p>{{printf \"%.2s\" .v}}</p>", "<p>{{.w}}</p>"},
      {"<script>var s = \"{{printf \"%.2s\" .v}}\";</script>",
       "<script>var s = \"{{.w}}\";</script>"},
      {"<a title='{{printf \"%-4.2s|\" .v}}'>", "<a title='{{.w}}  |'>"},
      {"<a href=\"/x?q={{printf \"%.2s\" .v}}\">", "<a href=\"/x?q={{.w}}\">"},
  };
  for (const Pair& p : pairs) {
    const Result a = Render(p.with_printf, data), b = Render(p.plain, data);
    EXPECT_EQ(a.err, "") << p.with_printf;
    EXPECT_EQ(a.out, b.out) << p.with_printf;
  }
  const Result q = Render("<p>{{printf \"%q|%q\" 128512 \"\\ufeff\"}}</p>", data);
  EXPECT_EQ(q.err, "");
  EXPECT_EQ(q.out, "<p>&#39;\xF0\x9F\x98\x80&#39;|&#34;\\ufeff&#34;</p>");
}

}  // namespace
