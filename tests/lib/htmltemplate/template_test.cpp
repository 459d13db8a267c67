// The template language, its errors, every escaping context and the refusals, as tables of
// (template, data) -> exact output.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "lib/base/time.h"
#include "lib/htmltemplate/template.h"

namespace {

// Sample record for the tables. Templates never see these member names: they use the names in
// kFields below, so body is reached as .Body and at as .At.
struct Rec {
  std::int64_t ID = 0;
  std::string Title;
  std::string body;
  base::Time at;
};

}  // namespace

// Lets a Rec be borrowed as a template value. A field name is looked up in kFields and its
// position is handed to Field, so the two must stay in the same order. That order also shows in
// output: a Rec written into a script becomes an object with ID, Title, Body and At in this
// sequence.
template <>
struct htmltemplate::RecordTraits<Rec> {
  // Appears word for word in expected results: "can't evaluate field Nope in type Rec" and the %T
  // case of printf both print it.
  static constexpr std::string_view kName = "Rec";
  static constexpr std::array<std::string_view, 4> kFields = {"ID", "Title", "Body", "At"};
  // Maps a kFields position to a value. Strings are borrowed, not copied, so the record has to
  // outlive the Value made from it; this is why the tests keep their records in static or local
  // variables that live through the render.
  static Value Field(const Rec& r, std::size_t i) {
    switch (i) {
      case 0:
        return Value(r.ID);
      case 1:
        // Plain text, so the context's escaper applies: "T&T" comes out as T&amp;T in element
        // content.
        return Value::BorrowText(r.Title);
      case 2:
        // Marked as HTML, so element content receives "<p>one</p>" unchanged, while a script gets
        // it as an escaped JS string.
        return Value::BorrowHTML(r.body);
      // Position 3, At. Being the default, it would also answer for a fifth name added to kFields
      // without a case of its own.
      default:
        return Value(r.at);
    }
  }
};

namespace {

// A second record type whose fields stand in another order than Rec's.
struct Other {
  // The defaults are what the mixed-record test expects to read back, as "[9 other]".
  std::string Title = "other";
  std::int64_t ID = 9;
};

}  // namespace

// Title is position 0 and ID position 1, the reverse of Rec, so a position remembered from a Rec
// gives the wrong field here. There is no Body, which the last part of the mixed-record test
// relies on.
template <>
struct htmltemplate::RecordTraits<Other> {
  static constexpr std::string_view kName = "Other";
  static constexpr std::array<std::string_view, 2> kFields = {"Title", "ID"};
  static Value Field(const Other& r, std::size_t i) {
    return i == 0 ? Value::BorrowText(r.Title) : Value(r.ID);
  }
};

namespace {

using htmltemplate::HTML;
using htmltemplate::Set;
using htmltemplate::Value;

// What one render produced. Both members can be filled at once: output written before an execution
// error is kept beside the error text. An empty err means success.
struct Result {
  std::string out;
  std::string err;
};

// Parses text under the fixed name "t" into a fresh Set, then executes the template called name.
// The two differ only when text defines further templates, as when the chain test starts at "t0".
Result Render(const std::string& text, const Value& data, const std::string& name = "t") {
  Set set;
  base::Error err = set.Parse("t", text);
  // The prefix keeps a parse failure from being taken for an execution error: no expected text in
  // the tables starts with PARSE, so a template that fails to parse fails its case.
  if (err) return {"", "PARSE " + err.Text()};
  base::StringWriter w;
  err = set.Execute(w, name, data);
  // The output is returned even when Execute failed, because several tests check exactly what had
  // been written by then.
  return {w.out, err.Text()};
}

// The records live in a function-local static because Data() borrows from them: the values it
// returns point into this vector and may be used long after Data() has returned.
const std::vector<Rec>& Records() {
  // The civil time is paired with an offset of 3600 seconds, which is why the first record prints
  // as 2022-03-05T14:07:09+01:00. The second record has a default time and is used only for its
  // ID, Title and Body.
  static const std::vector<Rec> recs = {
      {1, "T&T", "<p>one</p>", base::FromCivil(base::Civil{2022, 3, 5, 14, 7, 9, 0}, 3600)},
      {2, "Second", "two", base::Time{}}};
  return recs;
}

// Builds the map that nearly every test renders. The argument becomes .v, the value under test,
// and the other keys are fixed, so changing one of them changes expected strings all over the
// file. The key "missing" must never be added: many cases use .missing as a name that is not
// there.
Value Data(const Value& v = Value("x<y")) {
  Value::Map m;
  m["v"] = v;
  m["s"] = Value("x<y");
  m["n"] = Value(3);
  // z, e and none are the zero, the empty string and the empty list, the values that if, with,
  // and, or and range must treat as false or empty.
  m["z"] = Value(0);
  m["e"] = Value("");
  m["f"] = Value(1.5);
  m["yes"] = Value(true);
  m["l"] = Value(Value::List{Value("a"), Value("b"), Value("c")});
  m["none"] = Value(Value::List{});
  // Entered with b first, yet the tables expect "a=1;b=2;" and "map[a:1 b:2]": maps are walked in
  // key order.
  m["m"] = Value(Value::Map{{"b", Value(2)}, {"a", Value(1)}});
  // Typed as HTML and not as text. Its tags and its &amp; make it visible whether a context keeps
  // the markup (a div), strips the tags (a title attribute) or escapes it again (a <title>
  // element).
  m["h"] = Value(HTML{"<b>a &amp; b</b>"});
  // Points into the static vector, so the returned map stays valid after this function ends.
  m["r"] = Value::BorrowRecord(Records()[0]);
  m["recs"] = Value::BorrowList(std::span<const Rec>(Records()));
  m["t"] = Value(Records()[0].at);
  return Value(std::move(m));
}

// A template with its expected text. The meaning of want depends on the test: full output, a full
// error message, or just a fragment that the error has to contain.
struct Case {
  const char* tmpl;
  const char* want;
};

// Covers the actions that have no escaping subtleties. Values still pass through the HTML escaper,
// so expected strings hold &lt; and &#34; wherever text contains such characters.
TEST(Language, ExecutesTheActionSyntax) {
  // Two rows worth tracing. The row of eight ifs gives "1358": the filled list, 1.5, the record
  // and the filled map are true, while the empty list, the missing name, "" and 0 are false. In
  // the row with not, and, or, the result is an argument and not a boolean: "and 1 0 2" stops at
  // 0, "or 0 \"\" 5" gives 5, and "or .missing .e" ends on the empty string.
  const Case cases[] = {
      {"a{{/* comment */}}b", "ab"},
      {"a {{- /* trimmed */ -}} b", "ab"},
      {"x  {{- .n -}}  y", "x3y"},
      {"{{.n}}{{.missing}}{{.missing.deeper}}|", "3|"},
      {"{{.r.Title}} {{.r.ID}} {{$.n}}", "T&amp;T 1 3"},
      {"{{$x := .n}}{{$x}}{{$x = 7}}{{$x}}", "37"},
      {"{{range .l}}{{.}}{{end}}", "abc"},
      {"{{range $i, $v := .l}}{{$i}}{{$v}}{{end}}", "0a1b2c"},
      {"{{range $k, $v := .m}}{{$k}}={{$v}};{{end}}", "a=1;b=2;"},
      {"{{range .none}}x{{else}}empty{{end}}", "empty"},
      {"{{range .l}}{{if eq . \"b\"}}{{break}}{{end}}{{.}}{{end}}", "a"},
      {"{{range .l}}{{if eq . \"b\"}}{{continue}}{{end}}{{.}}{{end}}", "ac"},
      {"{{range .recs}}{{.ID}}:{{.Title}} {{end}}", "1:T&amp;T 2:Second "},
      {"{{if .z}}a{{else if .e}}b{{else if .n}}c{{else}}d{{end}}", "c"},
      {"{{with .s}}{{.}}{{else}}none{{end}} {{with .e}}x{{else}}none{{end}}", "x&lt;y none"},
      {"{{with $x := .n}}{{$x}}{{.}}{{end}}", "33"},
      {"{{if .l}}1{{end}}{{if .none}}2{{end}}{{if .f}}3{{end}}{{if .missing}}4{{end}}"
       "{{if .r}}5{{end}}{{if .e}}6{{end}}{{if .z}}7{{end}}{{if .m}}8{{end}}",
       "1358"},
      {"{{.s | len}} {{len .l}} {{len .m}} {{index .l 1}} {{index .m \"b\"}}{{index .m \"q\"}}",
       "3 3 2 b 2"},
      {"{{not .z}} {{and 1 0 2}} {{or 0 \"\" 5}} {{and 1 2}} {{or .missing .e}}|", "true 0 5 2 |"},
      {"{{eq .n 3}} {{ne .n 3}} {{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1.5 2.0}} "
       "{{eq .n 1 2 3}} {{eq .missing .missing}}",
       "true false true true true false true true"},
      {"{{print \"a\" 1 2 \"b\"}}", "a1 2b"},
      {"{{printf \"%d|%5d|%-3s|%q|%v|%s|%x\" 42 7 \"ab\" \"q\\\"\" .l .s 255}}",
       "42|    7|ab |&#34;q\\&#34;&#34;|[a b c]|x&lt;y|ff"},
      // %c above U+FFFF takes four bytes; what is no code point (negative, a surrogate, past
      // U+10FFFF) prints as U+FFFD.
      {"{{printf \"%c|%c|%c|%c|%c|%c\" 97 233 8364 128512 -1 55296}}{{printf \"%c\" 1114112}}",
       "a|\xC3\xA9|\xE2\x82\xAC|\xF0\x9F\x98\x80|\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"{{printf \"%d %s\" 1}}|{{printf \"%d\" 1 2}}", "1 %!s(MISSING)|1%!(EXTRA int=2)"},
      // A width or precision beyond a million is refused instead of padding to gigabytes: a
      // written one takes the rest of the format with it.
      {"{{printf \"%2100000000d|%.11111111111s|%3d\" 1 \"x\" 2}}",
       "%!(NOVERB)%!(EXTRA int=1, string=x, int=2)"},
      {"{{printf \"%.11111111111s|%3d\" \"x\" 2}}", "%!(NOVERB)%!(EXTRA string=x, int=2)"},
      {"{{.n | printf \"%d!\"}} {{\"a\" | printf \"%s%s\" \"b\"}}", "3! ba"},
      {"{{(index .l 2) | printf \"<%s>\"}} {{(index .recs 1).Title}}", "&lt;c&gt; Second"},
      {"{{define \"x\"}}[{{.}}]{{end}}{{template \"x\" .n}}{{template \"x\"}}", "[3][]"},
      {"{{block \"b\" .s}}({{.}}){{end}}", "(x&lt;y)"},
      {"{{.t}}|{{.r.At}}", "2022-03-05T14:07:09+01:00|2022-03-05T14:07:09+01:00"},
      {"{{.f}} {{1e6}} {{0.000012}} {{100000.0}}", "1.5 1e+06 1.2e-05 100000"},
      {"{{0x1F}} {{-5}} {{'a'}} {{1_000}}", "31 -5 97 1000"},
      {"{{.l}} {{.m}} {{.yes}}", "[a b c] map[a:1 b:2] true"},
  };
  // The checks are EXPECT and not ASSERT, so one failing row does not hide the rows after it; the
  // template is streamed into the message because the line number is the same for all of them.
  for (const Case& c : cases) {
    Result r = Render(c.tmpl, Data());
    EXPECT_EQ(r.err, "") << c.tmpl;
    EXPECT_EQ(r.out, c.want) << c.tmpl;
  }
}

TEST(Language, ParseErrorsNameTemplateAndLine) {
  // A variable ends with the block that declares it: $x set inside {{if 1}} is undefined after its
  // {{end}}, and this is found while parsing, before any data exists.
  const Case cases[] = {
      {"{{.x", "template: t:1: unclosed action"},
      {"a\n{{if .x}}", "template: t:2: unexpected EOF"},
      {"{{end}}", "template: t:1: unexpected {{end}}"},
      {"{{foo}}", "template: t:1: function \"foo\" not defined"},
      {"ok\n\n{{$x}}", "template: t:3: undefined variable \"$x\""},
      {"{{if 1}}{{$x := 1}}{{end}}{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"{{break}}", "template: t:1: {{break}} outside {{range}}"},
      {"{{\"abc}}", "template: t:1: unterminated quoted string"},
      {"{{/* x }}", "template: t:1: unclosed comment"},
      {"\n\n{{if}}{{end}}", "template: t:3: missing value for if"},
      {"{{range .l}}{{else}}{{else}}{{end}}", "template: t:1: expected end; found {{else}}"},
      {"{{if 1}}{{define \"a\"}}{{end}}{{end}}", "template: t:1: unexpected <define> in command"},
      {"{{(1}}", "template: t:1: unclosed left paren"},
      {"{{3 | 4}}", "template: t:1: non executable command in pipeline stage 2"},
  };
  for (const Case& c : cases) {
    // A new Set for each row, so nothing defined by one row can be seen by the next.
    Set set;
    EXPECT_EQ(set.Parse("t", c.tmpl).Text(), c.want) << c.tmpl;
  }
  std::string deep;
  // Leaves 300 ifs open. With so many blocks unclosed the parser would otherwise report an
  // unexpected EOF, so the expected message shows that the depth limit strikes before the end of
  // the text is reached.
  for (int i = 0; i < 300; ++i) deep += "{{if 1}}(";
  Set set;
  EXPECT_EQ(set.Parse("t", deep).Text(), "template: t:1: nesting too deep");
}

// Each row writes a single "a" and then fails. The message names the template and line where the
// action stands, not the caller's: the row that calls "x" from "t" expects "template: x:2", since
// the comment inside x holds a newline.
TEST(Language, ExecutionErrorsStopWhereTheyHappen) {
  // The last row calls itself without end and must stop at the depth limit of 200. Its message
  // carries no line and no "executing" part, unlike the others.
  const Case cases[] = {
      {"{{/*\n*/}}a{{.r.Nope}}b",
       "template: t:2: executing \"t\": can't evaluate field Nope in type Rec"},
      {"a{{.n.x}}", "template: t:1: executing \"t\": can't evaluate field x in type int"},
      {"a{{index .l 5}}",
       "template: t:1: executing \"t\": error calling index: index out of range: 5"},
      {"a{{len 3}}", "template: t:1: executing \"t\": error calling len: len of type int"},
      {"a{{lt 1 \"x\"}}",
       "template: t:1: executing \"t\": error calling lt: incompatible types for comparison"},
      {"a{{range 1.5}}{{end}}", "template: t:1: executing \"t\": range can't iterate over float64"},
      {"{{define \"x\"}}{{/*\n*/}}{{.Nope}}{{end}}a{{template \"x\" .r}}",
       "template: x:2: executing \"x\": can't evaluate field Nope in type Rec"},
      {"{{define \"r\"}}{{template \"r\" .}}{{end}}a{{template \"r\"}}",
       "template: r: exceeded maximum template depth (200)"},
  };
  for (const Case& c : cases) {
    Result r = Render(c.tmpl, Data());
    EXPECT_EQ(r.out, "a") << c.tmpl;  // what came before the failing action stays written
    EXPECT_EQ(r.err, c.want) << c.tmpl;
  }
}

// A template, the value that becomes .v, and the expected output. Rows that use only the fixed
// keys of Data() leave value empty.
struct EscCase {
  const char* tmpl;
  const char* value;  // .v
  const char* want;
};

// One row or more for each place an action can stand. The same kind of hostile value is repeated
// over contexts, because what is harmless in one of them breaks out of another.
TEST(Escaping, EachContextGetsItsEscaper) {
  // Some expectations look odd but are meant. Numbers, booleans and null in a script get a space
  // on both sides, so {{.n}} gives " 3 " and cannot join a neighbouring token. In "/a:b%20c%zz"
  // the valid escape %20 is kept and the stray percent becomes %25. An srcset is filtered
  // candidate by candidate, so only the javascript: entry is replaced. A dropped line comment
  // keeps its newline, and a dropped block comment leaves one space.
  const EscCase cases[] = {
      // Element content, RCDATA, trusted markup.
      {"<p>{{.v}}</p>", "<script>alert('x')&\"</script>",
       "<p>&lt;script&gt;alert(&#39;x&#39;)&amp;&#34;&lt;/script&gt;</p>"},
      {"<div>{{.h}}</div>", "", "<div><b>a &amp; b</b></div>"},
      {"<title>{{.h}}</title>", "", "<title>&lt;b&gt;a &amp;amp; b&lt;/b&gt;</title>"},
      {"<textarea>{{.v}}</textarea>", "</textarea><script>",
       "<textarea>&lt;/textarea&gt;&lt;script&gt;</textarea>"},
      // Attribute values in every quote style.
      {"<p title=\"{{.v}}\">", "\" onmouseover=\"x", "<p title=\"&#34; onmouseover=&#34;x\">"},
      {"<p title='{{.v}}'>", "' x='", "<p title='&#39; x=&#39;'>"},
      {"<p title={{.v}}>", "a b=c>", "<p title=\"a b=c&gt;\">"},
      {"<p title={{.e}} id=x>", "", "<p title=\"\" id=x>"},
      {"<p title=\"{{.h}}\">", "", "<p title=\"a &amp; b\">"},
      {"<p title={{.h}}>", "", "<p title=\"a &amp; b\">"},
      // URLs: scheme filter at the start, percent-encoding after.
      {"<a href=\"{{.v}}\">", "javascript:alert(1)", "<a href=\"about:invalid#blocked\">"},
      {"<a href=\"{{.v}}\">", " JaVaScRiPt:alert(1)", "<a href=\"about:invalid#blocked\">"},
      {"<a href=\"{{.v}}\">", "java\tscript:x", "<a href=\"about:invalid#blocked\">"},
      {"<a href=\"{{.v}}\">", "data:text/html,x", "<a href=\"about:invalid#blocked\">"},
      {"<a href={{.v}}>", "javascript:x", "<a href=\"about:invalid#blocked\">"},
      {"<a href=\"{{.v}}\">", "HTTPS://x.test/a b?c=\"d\"&e",
       "<a href=\"HTTPS://x.test/a%20b?c=%22d%22&amp;e\">"},
      {"<a href=\"{{.v}}\">", "mailto:a@b.test", "<a href=\"mailto:a@b.test\">"},
      {"<a href=\"{{.v}}\">", "/a:b%20c%zz", "<a href=\"/a:b%20c%25zz\">"},
      {"<a href=\"/s?q={{.v}}&amp;x=1\">", "a&b c/", "<a href=\"/s?q=a%26b%20c%2F&amp;x=1\">"},
      {"<a href=\"/p/{{.v}}\">", "javascript:x", "<a href=\"/p/javascript:x\">"},
      {"<form action=\"{{.v}}\"><img src='{{.v}}'>", "javascript:x",
       "<form action=\"about:invalid#blocked\"><img src='about:invalid#blocked'>"},
      {"<img srcset=\"{{.v}}\">", "a.png 1x, javascript:alert(1) 2x,/b%20c.png 3x",
       "<img srcset=\"a.png 1x, about:invalid#blocked 2x,/b%20c.png 3x\">"},
      {"<img srcset=\"/img/{{.v}} 2x, b.png {{.v}}\">", "a b,c",
       "<img srcset=\"/img/a%20b%2Cc 2x, b.png \">"},
      {"<meta http-equiv=\"refresh\" content=\"0;url={{.v}}\">", "javascript:alert(1)",
       "<meta http-equiv=\"refresh\" content=\"0;url=about:invalid#blocked\">"},
      {"<meta http-equiv=\"Refresh\" content=\"5; URL='{{.v}}'\">", "/next?a=1",
       "<meta http-equiv=\"Refresh\" content=\"5; URL='/next?a=1'\">"},
      {"<meta http-equiv=\"refresh\" content=\"{{.v}}\">", "0;url=javascript:x",
       "<meta http-equiv=\"refresh\" content=\"0%3Burl%3Djavascript%3Ax\">"},
      {"<meta name=\"description\" content=\"{{.v}}\">", "a;url=b",
       "<meta name=\"description\" content=\"a;url=b\">"},
      // JS: literals in value positions, string escapes inside strings, comments dropped.
      {"<script>var x = {{.v}};</script>", "</script><b>\"'\xE2\x80\xA8&",
       "<script>var x = "
       "\"\\u003C\\/script\\u003E\\u003Cb\\u003E\\u0022\\u0027\\u2028\\u0026\";</script>"},
      {"<script>f({{.n}},{{.yes}},{{.l}},{{.m}},{{.missing}},{{.f}})</script>", "",
       "<script>f( 3 , true ,[\"a\",\"b\",\"c\"],{\"a\": 1 ,\"b\": 2 }, null , 1.5 )</script>"},
      {"<script>var r = {{.r}};</script>", "",
       "<script>var r = {\"ID\": 1 "
       ",\"Title\":\"T\\u0026T\",\"Body\":\"\\u003Cp\\u003Eone\\u003C\\/p\\u003E\","
       "\"At\":\"2022-03-05T14:07:09+01:00\"};</script>"},
      {"<script>var s = \"{{.v}}\";</script>", "\"; alert(1); \"\\",
       "<script>var s = \"\\u0022; alert(1); \\u0022\\\\\";</script>"},
      {"<script>var s = '{{.v}}';</script>", "`${x}`\n</script>",
       "<script>var s = '\\u0060${x}\\u0060\\n\\u003C\\/script\\u003E';</script>"},
      {"<script>a = 1; // {{.v}}\nb = 2; /* {{.v}} */ c</script>", "x",
       "<script>a = 1; \nb = 2;   c</script>"},
      {"<script>var s = \"<!--<script>\"; x = /</; y = `</script`; </script>", "",
       "<script>var s = \"\\u003C!--\\u003Cscript>\"; x = /\\u003C/; y = `\\u003C/script`; "
       "</script>"},
      {"<script>x = a[0] / {{.n}}; y = (b) / {{.n}}; z = c++ / {{.n}}</script>", "",
       "<script>x = a[0] /  3 ; y = (b) /  3 ; z = c++ /  3 </script>"},
      {"<script>x = /re/.test(s) / {{.n}}</script>", "", "<script>x = /re/.test(s) /  3 </script>"},
      {"<a onclick=\"f({{.v}})\">", "a\"b", "<a onclick=\"f(&#34;a\\u0022b&#34;)\">"},
      {"<a onclick='f(\"{{.v}}\")'>", "');alert(1);('",
       "<a onclick='f(\"\\u0027);alert(1);(\\u0027\")'>"},
      {"<a onclick=\"x = &#34;{{.v}}&#34;\">", "\"", "<a onclick=\"x = &#34;\\u0022&#34;\">"},
      // <script type>: JS, JSON and module only.
      {"<script type=\"text/template\">{{.v}}</script>", "<b>",
       "<script type=\"text/template\">&lt;b&gt;</script>"},
      {"<script type=\"application/ld+json\">{{.v}}</script>", "</script>",
       "<script type=\"application/ld+json\">\"\\u003C\\/script\\u003E\"</script>"},
      {"<script type=module>x = {{.n}}</script>", "", "<script type=module>x =  3 </script>"},
      // CSS.
      {"<style>p { color: {{.v}} }</style>", "#f00", "<style>p { color: #f00 }</style>"},
      {"<style>p { color: {{.v}} }</style>", "</style><script>",
       "<style>p { color: blocked }</style>"},
      {"<style>p { width: {{.v}} }</style>", "expression(alert(1))",
       "<style>p { width: blocked }</style>"},
      {"<style>p { font-family: \"{{.v}}\" }</style>", "a\"</style>",
       "<style>p { font-family: \"a\\22\\3C\\2Fstyle\\3E \" }</style>"},
      {"<p style=\"color: {{.v}}\">", "red;background:url(x)", "<p style=\"color: blocked\">"},
      {"<p style=\"color: {{.v}}\">", "<>", "<p style=\"color: blocked\">"},
      {"<style>a { background: url({{.v}}) } /* {{.v}} */</style>", "javascript:x",
       "<style>a { background: url(about:invalid#blocked) }  </style>"},
      {"<style>a { background: url('/i/{{.v}}') }</style>", "a b'(c).png",
       "<style>a { background: url('/i/a%20b%27%28c%29.png') }</style>"},
      // HTML comments vanish with what is inside them.
      {"a<!-- {{.v}} -->b<!---->c", "x", "abc"},
  };
  for (const EscCase& c : cases) {
    // Passed as plain text, never as HTML, so nothing in the value is exempt from escaping.
    Result r = Render(c.tmpl, Data(Value(c.value)));
    EXPECT_EQ(r.err, "") << c.tmpl;
    // The value is part of the message because several rows share one template, such as <a
    // href="{{.v}}">.
    EXPECT_EQ(r.out, c.want) << c.tmpl << " with " << c.value;
  }
}

// "v" holds a bare {{.}} and is called from element text, from an href and from an onclick. Its
// escaping has to be chosen for each call: had the first analysis been reused, the href would
// receive the javascript: text unfiltered.
TEST(Escaping, TemplateCalledFromTwoContextsIsEscapedForEach) {
  Result r = Render(
      "{{define \"v\"}}{{.}}{{end}}<p>{{template \"v\" .v}}</p><a href=\"{{template \"v\" .v}}\" "
      "onclick=\"{{template \"v\" .v}}\">",
      Data(Value("javascript:a b")));
  EXPECT_EQ(r.err, "");
  // The same value in three forms: unchanged as text, replaced as a URL because of its scheme, and
  // turned into a quoted JS string whose quotes are then escaped for the attribute.
  EXPECT_EQ(r.out,
            "<p>javascript:a b</p><a href=\"about:invalid#blocked\" onclick=\"&#34;javascript:a "
            "b&#34;\">");
}

// Branches may write different text as long as they leave the same context behind. In the first
// row both end in a URL path, so .v is path-encoded; in the last both end in a JS value, so the
// following slash is a division.
TEST(Escaping, BranchesThatAgreeAreAccepted) {
  const EscCase cases[] = {
      {"<a href=\"/{{if .yes}}a{{else}}b{{end}}/{{.v}}\">", "x y", "<a href=\"/a/x%20y\">"},
      {"{{range .l}}<i class=\"{{.}}\">{{.}}</i>{{end}}", "",
       "<i class=\"a\">a</i><i class=\"b\">b</i><i class=\"c\">c</i>"},
      {"<p{{if .yes}} class=\"on\"{{end}}>{{.v}}</p>", "<", "<p class=\"on\">&lt;</p>"},
      {"<script>var a = {{if .yes}}{{.n}}{{else}}0{{end}} / 2;</script>", "",
       "<script>var a =  3  / 2;</script>"},
  };
  for (const EscCase& c : cases) {
    Result r = Render(c.tmpl, Data(Value(c.value)));
    EXPECT_EQ(r.err, "") << c.tmpl;
    EXPECT_EQ(r.out, c.want) << c.tmpl;
  }
}

// These templates are well formed but have no single right escaping. Parsing accepts them, and the
// analysis at first execution refuses them.
TEST(Escaping, UnsafeTemplatesAreRefusedBeforeAnyOutputEveryTime) {
  // Every row starts with "ok" so that there is always literal text an engine could have written
  // too early. The expected strings are fragments, since the full message also carries a prefix.
  const Case cases[] = {
      {"ok<a {{.v}}>", "stands in a tag or attribute name"},
      {"ok<a href{{.v}}>", "stands in a tag or attribute name"},
      {"ok<a {{if .yes}}href{{else}}title{{end}}=\"{{.v}}\">",
       "'=' follows an attribute name that only some {{if}} branches write"},
      {"ok<a title=\"x\"{{if .yes}}>{{end}}", "branches end in different contexts"},
      {"ok{{if .yes}}<a href=\"{{end}}\">", "branches end in different contexts"},
      {"ok{{range .l}}<a href=\"{{.}}{{end}}\">", "{{range}} body ends in"},
      {"ok<script>var s = `${{.v}}`;</script>", "'$' in a JS template literal right before"},
      {"ok<a href=\"javascript:s = `{{.v}}`\">", "JS template literal in a javascript: URL"},
      {"ok<script>var re = /{{.v}}/;</script>", "inside a JS regexp"},
      {"ok<script>{ /{{.v}}/ }</script>", "inside a JS regexp"},
      {"ok<script>return /{{.v}}/</script>", "inside a JS regexp"},
      {"ok<script>x = {{if .yes}}a{{else}}b +{{end}} /{{.v}}</script>",
       "could start a division or a regexp"},
      {"ok<a href=\"{{if .yes}}?{{end}}{{.v}}\">", "ambiguous URL context"},
      {"ok<a href=\"{{.v}}", "ends in a URL"},
      {"ok<div", "ends in a tag name (an unclosed tag)"},
      {"ok<div class=x", "ends in an attribute value"},
      {"ok<title>{{.v}}", "ends in RCDATA"},
      {"ok<{{.v}}>", "ambiguous tag"},
      {"ok</{{.v}}>", "ambiguous tag"},
      {"ok<scr{{if .yes}}ipt{{end}}>", "a tag name is split by an action"},
      {"ok<a hr{{if .yes}}ef{{end}}=\"{{.v}}\">", "an attribute name is split by an action"},
      {"ok<script>x = 1</scr{{.v}}ipt>", "an end tag is split by an action"},
      {"ok{{template \"nope\"}}", "no such template \"nope\""},
  };
  for (const Case& c : cases) {
    Set set;
    // ASSERT, because the rest of the loop means nothing if the template failed to parse.
    ASSERT_EQ(set.Parse("t", c.tmpl).Text(), "") << c.tmpl;
    // The second round uses the same Set: a refusal has to be remembered, and a template half
    // analysed in the first round must not run in the second.
    for (int round = 0; round < 2; ++round) {
      // Created anew in each round, so the check for empty output covers that round alone.
      base::StringWriter w;
      base::Error err = set.Execute(w, "t", Data());
      EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.tmpl << " -> " << err.Text();
      // rfind with start position 0 can match only at the beginning, which makes this a prefix
      // test: the message must open with the name of the refused template.
      EXPECT_EQ(err.Text().rfind("htmltemplate: t", 0), 0u) << err.Text();
      EXPECT_EQ(w.out, "") << c.tmpl;
    }
    // Check gives the same verdict with no writer and no data, so templates can be verified
    // without rendering them.
    EXPECT_NE(set.Check("t").Text().find(c.want), std::string::npos) << c.tmpl;
  }
}

// Follows one Set through two parsed files to see which definition of "page" survives and which
// names exist.
TEST(Set, UndefinedNamesAndRedefinitions) {
  Set set;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE reads as "no error".
  ASSERT_FALSE(set.Parse("a.html", "{{define \"page\"}}first{{end}}"));
  // "page" is redefined twice here. The second redefinition holds only blanks and a comment and so
  // counts as blank.
  ASSERT_FALSE(set.Parse(
      "b.html", "{{define \"page\"}}second{{end}}{{define \"page\"}}  {{/* c */}} {{end}}"));
  base::StringWriter w;
  // An unknown name is an error with no output; the lines below add that asking for it does not
  // define it either.
  EXPECT_EQ(set.Execute(w, "homeHTML", Value()).Text(), "htmltemplate: \"homeHTML\" is undefined");
  EXPECT_EQ(w.out, "");
  EXPECT_FALSE(set.Defined("homeHTML"));
  ASSERT_FALSE(set.Execute(w, "page", Value()));
  EXPECT_EQ(w.out, "second");  // the later content wins; a blank body never displaces it
  // Each parsed file is a template under its own name, even when it holds nothing but definitions.
  // The redefined page is listed once, and homeHTML does not appear.
  EXPECT_EQ(set.Names(), (std::vector<std::string>{"a.html", "b.html", "page"}));
}

// A writer that takes only bytes up to a limit, then fails: execution must stop with its error.
class Failing : public base::Writer {
 public:
  // Takes a piece whole or not at all: with 16,000 bytes taken, a piece of 5,000 would make 21,000
  // and is refused, leaving taken at 16,000.
  base::Error Write(std::string_view b) override {
    // Counted before the limit is tested, so writes includes refused calls and would also reveal
    // an engine that kept writing after the failure.
    ++writes;
    if (taken + b.size() > 20000) return base::Error("broken pipe");
    taken += b.size();
    // An empty Error means success.
    return {};
  }
  std::size_t taken = 0;
  int writes = 0;
};

// The page would be 20,000 items of 17 bytes, 340,000 bytes in all, against a writer that takes
// 20,000. The write must fail early, and that error must come back from Execute unchanged.
TEST(Set, StreamsInChunksAndStopsOnAWriterError) {
  Set set;
  ASSERT_FALSE(set.Parse("t", "{{range .}}<p>{{.}}</p>{{end}}"));
  // Parentheses choose the count-and-value constructor: 20,000 copies of one ten-byte string.
  Value::List items(20000, Value("0123456789"));
  Failing w;
  base::Error err = set.Execute(w, "t", Value(std::move(items)));
  EXPECT_EQ(err.Text(), "broken pipe");
  EXPECT_GT(w.taken, 0u);   // output began before the page was complete
  // Writing every item by itself would need more than a thousand calls to reach the limit (20,000
  // / 17), so fewer than ten proves that output is gathered first.
  EXPECT_LT(w.writes, 10);  // and went out in large pieces
}

// Escapers work through long values in slices and write straight into the output buffer: an
// escape split by a slice edge, a value that grows past the buffer, and a URL's attribute
// escaping done in the same pass must all come out as for short values.
TEST(Escaping, LongValuesEscapeAsShortOnes) {
  // Repeats s n times, for inputs and their expected outputs alike, so the expected text grows by
  // the same rule as the value.
  auto times = [](std::string_view s, std::size_t n) {
    std::string r;
    for (std::size_t i = 0; i < n; ++i) r += s;
    return r;
  };
  // With 1,022 bytes before it, "%4" fills bytes 1022 and 1023 and the "1" falls into the next
  // slice. A slice judged by itself would see an unfinished escape and turn its percent into %25.
  const std::string pad(1022, 'a');  // the %41 below straddles the first 1,024-byte slice
  // Holds std::string where the other case types hold const char*, because these values are
  // computed.
  struct Long {
    const char* tmpl;
    std::string value, want;
  };
  // The first row pairs the split %41, which must survive, with a final "%4" that really is
  // unfinished and becomes %254. In a query the percent is always encoded, hence %2541 in the
  // fourth row. The last rows grow while being escaped: 40,000 bytes of "&<" become 180,000.
  const Long cases[] = {
      {"<a href=\"/{{.v}}\">", pad + "%41%4", "<a href=\"/" + pad + "%41%254\">"},
      {"<a href=\"/{{.v}}\">", pad + "&'%41", "<a href=\"/" + pad + "&amp;&#39;%41\">"},
      {"<a href=/{{.v}}>", pad + "a=b%41", "<a href=/" + pad + "a&#61;b%41>"},
      {"<a href=\"?q={{.v}}\">", pad + "%41", "<a href=\"?q=" + pad + "%2541\">"},
      {"<p>{{.v}}</p>", times("&<", 20000), "<p>" + times("&amp;&lt;", 20000) + "</p>"},
      {"<a href=\"/{{.v}}\">", times(" '", 20000),
       "<a href=\"/" + times("%20&#39;", 20000) + "\">"},
  };
  for (const Long& c : cases) {
    Result r = Render(c.tmpl, Data(Value(c.value)));
    EXPECT_EQ(r.err, "") << c.tmpl;
    // A plain comparison under EXPECT_TRUE, so a failure prints the template and the size and not
    // two strings of up to hundreds of kilobytes.
    EXPECT_TRUE(r.out == c.want) << c.tmpl << " with " << c.value.size() << " bytes";
  }
}

// Field lookups remember where a record type had the field; records of another type with the
// field elsewhere, maps and missing values in the same loop must still find theirs.
TEST(Language, FieldsOfMixedRecordTypesInOneLoop) {
  // Borrowed twice by the list below, so it has to stay alive until the last render.
  const Other other;
  // The order matters: Rec, Other, Rec again, a map, a missing value, Other again. Each step
  // changes what the same {{.ID}} action looks at, so a remembered position is wrong at once
  // unless the record type is checked.
  Value list(Value::List{Value::BorrowRecord(Records()[0]), Value::BorrowRecord(other),
                         Value::BorrowRecord(Records()[1]), Value(Value::Map{{"ID", Value(5)}}),
                         Value(), Value::BorrowRecord(other)});
  Result r = Render("{{range .v}}[{{.ID}} {{.Title}}]{{end}}", Data(list));
  EXPECT_EQ(r.err, "");
  // The map has no Title and the missing value has neither field. Both print nothing and raise no
  // error, in contrast to a record, whose unknown fields are errors.
  EXPECT_EQ(r.out, "[1 T&amp;T][9 other][2 Second][5 ][ ][9 other]");
  // Body exists in Rec but not in Other, so the loop writes the first record's markup and stops at
  // the second item.
  r = Render("{{range .v}}{{.Body}}{{end}}", Data(list));
  EXPECT_EQ(r.out, "<p>one</p>");
  EXPECT_EQ(r.err, "template: t:1: executing \"t\": can't evaluate field Body in type Other");
}

// ---- Places where a browser reads the page otherwise than a simple escaper would ----------

Value DataAB(const std::string& a, const std::string& b) {
  // Copies the standard map. The temporary from Data() lives until the end of this full
  // expression, so the copy must be made here; a pointer or reference kept for later would dangle.
  Value::Map m = *Data().AsMap();
  // a and b are added beside the usual keys, so .v keeps its default "x<y" and .yes, .missing and
  // the others still work.
  m["a"] = Value(a);
  m["b"] = Value(b);
  return Value(std::move(m));
}

// For templates where two values meet: .a and .b are set separately, so a table can split
// dangerous text between them at any point.
struct ABCase {
  const char* tmpl;
  const char* a;  // .a
  const char* b;  // .b
  const char* want;
};

// A URL's scheme may be written by several actions, with empty ones, blanks, empty branches
// and template calls between: no split of a scheme over values and no empty first value may
// let one other than http, https or mailto through, in any URL-bearing context.
TEST(Escaping, URLStartReachedByMoreThanOneAction) {
  // A blocked later value becomes "#blocked", not "about:invalid#blocked", since something may
  // already have been written before it. With "java" then "script:alert(1)", the first part is out
  // and cannot be taken back; the fragment sign turns the whole into the relative URL
  // "java#blocked". A slash between the actions ends any possible scheme, so "javascript/x:y"
  // passes unchanged.
  const ABCase cases[] = {
      {"<a href=\"{{.a}}{{.b}}\">", "", "javascript:alert(1)", "<a href=\"#blocked\">"},
      {"<a href=\"{{.a}}{{.b}}\">", "javascript", ":alert(1)", "<a href=\"javascript#blocked\">"},
      {"<a href=\"{{.a}}{{.b}}\">", "java", "script:alert(1)", "<a href=\"java#blocked\">"},
      {"<a href=\"{{.a}}{{.b}}\">", "https://x.test", "/p?q", "<a href=\"https://x.test/p?q\">"},
      {"<a href=\"{{.missing}}{{.b}}\">", "", "javascript:x", "<a href=\"#blocked\">"},
      {"<a href=\"{{.a}} {{if .yes}}{{end}}{{.b}}\">", "", "javascript:x",
       "<a href=\" #blocked\">"},
      {"{{define \"p\"}}{{.a}}{{end}}<a href=\"{{template \"p\" .}}{{.b}}\">", "", "javascript:x",
       "<a href=\"#blocked\">"},
      {"<a href=\"{{if .yes}}{{.a}}{{end}}{{.b}}\">", "", "javascript:x", "<a href=\"#blocked\">"},
      {"<a href=\"java{{.b}}\">", "", "script:alert(1)", "<a href=\"java#blocked\">"},
      {"<a href=\"{{.a}}/{{.b}}\">", "javascript", "x:y", "<a href=\"javascript/x:y\">"},
      {"<img src={{.a}}{{.b}}>", "", "javascript:x", "<img src=\"#blocked\">"},
      {"<img srcset=\"{{.a}}{{.b}} 1x\">", "", "javascript:x", "<img srcset=\"#blocked 1x\">"},
      {"<img srcset=\"{{.a}}{{.b}} 2x\">", "a.png 1x, ", "javascript:x",
       "<img srcset=\"a.png 1x, #blocked 2x\">"},
      {"<img srcset=\"{{.a}} 1x, {{.b}} 2x\">", "/a.png", "/b.png",
       "<img srcset=\"/a.png 1x, /b.png 2x\">"},
      {"<p style=\"background: url({{.a}}{{.b}})\">", "", "javascript:x",
       "<p style=\"background: url(#blocked)\">"},
      {"<meta http-equiv=\"refresh\" content=\"0;url={{.a}}{{.b}}\">", "", "javascript:x",
       "<meta http-equiv=\"refresh\" content=\"0;url=#blocked\">"},
      {"<meta http-equiv=\"refresh\" content=\"0;{{.a}}{{.b}}\">", "url=java", "script:x",
       "<meta http-equiv=\"refresh\" content=\"0;url=java#blocked\">"},
      // CSS strings may be URLs (@import, image-set): filtered like one, CSS-escaped always.
      {"<style>@import \"{{.b}}\";</style>", "", "javascript:x",
       "<style>@import \"about:invalid#blocked\";</style>"},
      {"<style>@import '{{.a}}{{.b}}';</style>", "", "data:text/css,x",
       "<style>@import '#blocked';</style>"},
      {"<p style=\"font-family: '{{.b}}'\">", "", "Open Sans",
       "<p style=\"font-family: 'Open Sans'\">"},
  };
  for (const ABCase& c : cases) {
    Result r = Render(c.tmpl, DataAB(c.a, c.b));
    EXPECT_EQ(r.err, "") << c.tmpl;
    // Both values are printed, because the first rows use one template and differ only in where
    // the scheme is split.
    EXPECT_EQ(r.out, c.want) << c.tmpl << " with " << c.a << " | " << c.b;
  }
}

// In most rows an odd construct comes first and an ordinary action, often R = {{.b}}, follows. If
// the engine misread the construct, it would be in the wrong state at that action and the escaping
// there would show it.
TEST(Escaping, BrowserReadingsTheEngineFollows) {
  const ABCase cases[] = {
      // JS comments a browser takes: "-->" at a line's start, "#!" at a script's start, "<!--"
      // anywhere, also in event handlers. Dropped from element content; values inside them
      // write nothing.
      {"<script>x = 1\n  /* c */ --> \"{{.b}}\"\nR = {{.b}}</script>", "", "a",
       "<script>x = 1\n    \nR = \"a\"</script>"},
      {"<script>#! \"{{.b}}\"\nR = {{.b}}</script>", "", "a", "<script>\nR = \"a\"</script>"},
      {"<button onclick=\"f()\n-->'{{.b}}'\nR = {{.b}}\">", "", "a",
       "<button onclick=\"f()\n-->''\nR = &#34;a&#34;\">"},
      {"<button onclick=\"<!-- '{{.b}}'\nR = {{.b}}\">", "", "a",
       "<button onclick=\"<!-- ''\nR = &#34;a&#34;\">"},
      // A regexp after the parens of if/while/for, a division after other parens.
      {"<script>if (f(x)) /\"/.test(s); R = \"{{.b}}\"</script>", "", "\"",
       "<script>if (f(x)) /\"/.test(s); R = \"\\u0022\"</script>"},
      {"<script>x = (a) / 2; R = \"{{.b}}\"</script>", "", "\"",
       "<script>x = (a) / 2; R = \"\\u0022\"</script>"},
      // After a '.', if and return are property names: a division follows.
      {"<script>x = a.if(b) / 2; s = \"/\"; R = \"{{.b}}\"</script>", "", "\"",
       "<script>x = a.if(b) / 2; s = \"/\"; R = \"\\u0022\"</script>"},
      {"<script>y = a. return / 2; s = \"/\"; R = \"{{.b}}\"</script>", "", "\"",
       "<script>y = a. return / 2; s = \"/\"; R = \"\\u0022\"</script>"},
      // Character references: no ';', no decoding (but for legacy names), and none in an
      // attribute value when a letter, digit or '=' follows.
      {"<a onclick=\"var apos = 1; x = 1&apos, {{.b}}\">", "", "alert(1)",
       "<a onclick=\"var apos = 1; x = 1&apos, &#34;alert(1)&#34;\">"},
      // One the value could extend ("&quot" then "x") is closed before it.
      {"<a onclick=\"x = &quot{{.b}}&quot\">", "", "'", "<a onclick=\"x = &quot;\\u0027&quot\">"},
      {"<a onclick=\"x = 1 &ampy; {{.b}}\">", "", "'",
       "<a onclick=\"x = 1 &ampy; &#34;\\u0027&#34;\">"},
      // An unquoted value begun by an action is written quoted: an empty action can neither
      // end it early nor leave it without a value.
      {"<p title={{.a}}{{.b}}={{.b}} id=x>", "", "onmouseover",
       "<p title=\"onmouseover=onmouseover\" id=x>"},
      {"<p title={{.a}}x\"y>", "", "", "<p title=\"x&#34;y\">"},
      {"<p title={{.a}}>", "", "", "<p title=\"\">"},
      // Raw-text elements, and <svg>/<math>, where <title> and <textarea> are not RCDATA.
      {"<noscript><p>{{.b}}</p></noscript><script>R = {{.b}}</script>", "", "a",
       "<noscript><p>a</p></noscript><script>R = \"a\"</script>"},
      {"<xmp><title></xmp><script>R = {{.b}}</script>", "", "a",
       "<xmp><title></xmp><script>R = \"a\"</script>"},
      {"<svg><title>{{.b}}</title><style>.a { fill: red }</style></svg><title>{{.b}}</title>", "",
       "<b>",
       "<svg><title>&lt;b&gt;</title><style>.a { fill: red "
       "}</style></svg><title>&lt;b&gt;</title>"},
      {"<svg/><script>R = {{.b}}</script>", "", "a", "<svg/><script>R = \"a\"</script>"},
      {"<select><option>{{.b}}<script>R = {{.b}}</script></select><style>p { color: {{.b}} "
       "}</style>",
       "", "a",
       "<select><option>a<script>R = \"a\"</script></select><style>p { color: a }</style>"},
      {"<svg><a><set attributeName=\"href\" to=\"{{.b}}\"/></a></svg>", "", "javascript:x",
       "<svg><a><set attributeName=\"href\" to=\"about:invalid#blocked\"/></a></svg>"},
      {"<svg><svg></svg></math></svg><script>R = {{.b}}</script>", "", "a",
       "<svg><svg></svg></math></svg><script>R = \"a\"</script>"},
  };
  for (const ABCase& c : cases) {
    // Most rows need .b alone and leave .a empty. In the rows on unquoted attributes the empty .a
    // is the point: it must not end the value early.
    Result r = Render(c.tmpl, DataAB(c.a, c.b));
    EXPECT_EQ(r.err, "") << c.tmpl;
    EXPECT_EQ(r.out, c.want) << c.tmpl;
  }
}

// Functions and comparisons behave as in the text/template language the files are written in.
TEST(Compat, PredefinedFunctionsAndComparisons) {
  const EscCase cases[] = {
      // Comparison within one basic kind; a missing value equals only a missing value.
      {"{{eq 1 1}} {{eq 1.5 1.5}} {{eq .s \"x<y\"}} {{eq .h .h}} {{eq .yes true}} {{eq 1 2 1}}", "",
       "true true true true true true"},
      {"{{eq .missing 1}} {{ne .missing \"\"}} {{eq .missing .none}} {{eq .r .r}} {{eq .t .t}}", "",
       "false true false true true"},
      {"{{le 2 2}} {{gt 3 2}} {{ge \"a\" \"b\"}} {{lt 1.5 2.5}} {{ne \"a\" \"b\"}}", "",
       "true true false true true"},
      // printf %T names the value's type; width and precision apply.
      {"{{printf \"%T %T %T %T %T %T\" 1 1.5 \"s\" true .h .t}}", "",
       "int float64 string bool template.HTML time.Time"},
      {"{{printf \"%T|%T|%T|%T\" .l .m .r .missing}}", "",
       "[]interface {}|map[string]interface {}|Rec|&lt;nil&gt;"},
      {"{{printf \"[%6T][%-6T][%.2T][%T]\" 1 1 \"s\"}}", "", "[   int][int   ][st][%!T(MISSING)]"},
      // slice: byte offsets of text, elements of lists; trusted markup sliced is only text.
      {"{{slice \"abcdef\" 1 3}} {{slice .l 1}} {{slice .l}} {{slice .l 0 1 2}} {{slice .l 3}}", "",
       "bc [b c] [a b c] [a] []"},
      {"{{slice .h 0 3}}|{{len (slice .v 1 3)}}|{{slice .v 1 3}}", "h\xC3\xA9llo",
       "&lt;b&gt;|2|\xC3\xA9"},
      // html: in an HTML context the context's escaper does its work (no double escaping).
      {"<p>{{html .v}}</p><p title=\"{{.v | html}}\">", "<a href='x'>&\"",
       "<p>&lt;a href=&#39;x&#39;&gt;&amp;&#34;</p><p title=\"&lt;a "
       "href=&#39;x&#39;&gt;&amp;&#34;\">"},
      {"{{html 1 2 \"a\" .missing}}|{{html}}|{{.h | html}}", "",
       "1 2a&lt;no value&gt;||&lt;b&gt;a &amp;amp; b&lt;/b&gt;"},
      {"<script>var s = \"{{html .v}}\";</script>", "x<y",
       "<script>var s = \"x\\u0026lt;y\";</script>"},
      // An unquoted value begun by an action is written quoted, so html's work is done there too.
      {"<p title={{html .v}}>", "a&b c", "<p title=\"a&amp;b c\">"},
      {"{{$x := html .v}}{{len $x}}", "<", "4"},
      // ... and it never makes a value safer than its context needs: URLs are still filtered,
      // a JS string in an attribute is still escaped for JS first.
      {"<a href=\"{{html .v}}\">", "javascript:alert(1)", "<a href=\"about:invalid#blocked\">"},
      {"<a onclick=\"f('{{html .v}}')\">", "');alert(1);//&#39;",
       "<a onclick=\"f('\\u0027);alert(1);\\/\\/\\u0026#39;')\">"},
      // js: quotes, markup and '=' escaped; controls and unprintable code points as \u escapes.
      {"<p>{{js .v}}</p>", "a'b\"<>&=\\\n\xE2\x80\xA8\xC3\xA9\xC2\xA0\xFF",
       "<p>a\\&#39;b\\&#34;\\u003C\\u003E\\u0026\\u003D\\\\\\u000A\\u2028\xC3\xA9\\u00A0\xFF</p>"},
      {"<script>var s = '{{js .v}}';</script>", "'; alert(1) //",
       "<script>var s = '\\\\\\u0027; alert(1) \\/\\/';</script>"},
      // urlquery: a query component, not encoded a second time by the query escaper.
      {"<a href=\"/s?q={{urlquery .v}}&amp;x={{.v | urlquery}}\">{{urlquery .v}}", "a b&c/\xC3\xA9",
       "<a href=\"/s?q=a+b%26c%2F%C3%A9&amp;x=a+b%26c%2F%C3%A9\">a+b%26c%2F%C3%A9"},
      {"<a href=\"{{urlquery .v}}\">", "javascript:alert(1)",
       "<a href=\"javascript%3Aalert%281%29\">"},
  };
  for (const EscCase& c : cases) {
    // The value goes in as text; rows that need real markup use .h instead.
    Result r = Render(c.tmpl, Data(Value(c.value)));
    EXPECT_EQ(r.err, "") << c.tmpl;
    EXPECT_EQ(r.out, c.want) << c.tmpl;
  }
}

// Where the engine cannot know what the browser will read, it refuses the template, before
// any output.
TEST(Escaping, TemplatesBrowsersReadAmbiguouslyAreRefused) {
  // Fragments of the refusal, as in the earlier table of refused templates. These templates parse
  // without error, and their trouble lies in the literal text around the actions, not in the data.
  const Case cases[] = {
      // A ':' in template text after actions that may have begun the scheme.
      {"<a href=\"{{.a}}:x\">", "could finish a URL scheme that values began"},
      {"<a href=\"{{.a}}{{.b}} :x\">", "could finish a URL scheme that values began"},
      {"<a href=\"{{if .yes}}{{.a}}{{else}}/{{end}}:x\">", "could finish a URL scheme"},
      {"<img srcset=\"{{.a}}:x 1x\">", "could finish a URL scheme"},
      {"<p style=\"background: url({{.a}}\\3a x)\">", "could finish a URL scheme"},
      {"<style>@import \"{{.a}}:x\";</style>", "could finish a URL scheme"},
      {"<a href=\"{{if .yes}}/p/{{end}}{{.v}}\">", "ambiguous URL context"},
      // Division or regexp after '}', or after parens the engine lost.
      {"<script>x = {} / 2; \"/{{.v}}\"</script>", "could start a division or a regexp"},
      {"<script>{ } /x'/.test(s); {{.v}}</script>", "could start a division or a regexp"},
      {"<script>f = function () {} / {{.v}}</script>", "could start a division or a regexp"},
      {"<a onclick=\"x) / {{.v}}\">", "could start a division or a regexp"},
      // Foreign content: what is text in HTML is markup there, and the other way round.
      {"<svg><title><script>{{.v}}</script></title></svg>",
       "<title> inside <svg>, <math> or <select> holds '<'"},
      {"<math><mi><textarea><script>x</script></textarea></mi></math>",
       "<textarea> inside <svg>, <math> or <select>"},
      {"<svg><script>x = \"&quot;\"</script></svg>",
       "<script> inside <svg>, <math> or <select> holds '<' or '&'"},
      {"<svg><script>{{.v}}</script></svg>",
       "an action stands in <script> inside <svg>, <math> or <select>"},
      {"<svg><style>{{.v}}</style></svg>",
       "an action stands in <style> inside <svg>, <math> or <select>"},
      {"<svg><![CDATA[<script>]]>{{.v}}</svg>", "CDATA section inside <svg>, <math> or <select>"},
      {"<plaintext>{{.v}}", "<plaintext> turns the rest of the page into text"},
      {"<select><title><script>{{.v}}</script></title></select>",
       "<title> inside <svg>, <math> or <select> holds '<'"},
      {"<select><style>{{.v}}</style></select>",
       "an action stands in <style> inside <svg>, <math> or <select>"},
  };
  for (const Case& c : cases) {
    Set set;
    // Guards the meaning of the checks below: the error has to come from the analysis and not from
    // the parser.
    ASSERT_EQ(set.Parse("t", c.tmpl).Text(), "") << c.tmpl;
    base::StringWriter w;
    // Both values are empty, so the refusal cannot depend on dangerous data; it must follow from
    // the template alone.
    base::Error err = set.Execute(w, "t", DataAB("", ""));
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.tmpl << " -> " << err.Text();
    // The rows begin with literal markup such as <a href=, which would show up here if writing had
    // started before the analysis was done.
    EXPECT_EQ(w.out, "") << c.tmpl;
  }
}

// Tests both sides of the limit for values written into a script: 100 nested lists are accepted,
// and one more is an error.
TEST(Escaping, JSValuesNestedTooDeepFailLoudly) {
  Value deep(1);
  // Each pass wraps the value in another one-element list, so 100 passes put the number 1 inside
  // exactly 100 lists.
  for (int i = 0; i < 100; ++i) deep = Value(Value::List{deep});
  Result r = Render("<script>x = {{.v}}</script>", Data(deep));
  EXPECT_EQ(r.err, "");
  // The 101st list, one beyond the limit.
  deep = Value(Value::List{deep});
  r = Render("<script>x = {{.v}}</script>", Data(deep));
  EXPECT_EQ(r.err, "template: t:1: executing \"t\": JS value nested more than 100 levels deep");
  // The failure must not be covered up by writing null in the value's place, which would give a
  // script that runs with wrong data.
  EXPECT_EQ(r.out.find("null"), std::string::npos) << r.out;
}

// Misuse of the predefined functions, whether wrong kinds, counts or indexes, must stop the
// template with an exact message and not yield some default value.
TEST(Compat, FunctionErrors) {
  // Rows hold only the part of the message after the common prefix. "eq 1 2 \"x\"" fails although
  // 1 and 2 compare well: the first argument is tested against each later one until a match, and
  // the text cannot be compared with a number.
  const Case cases[] = {
      {"a{{eq 1 1.0}}", "error calling eq: incompatible types for comparison"},
      {"a{{eq 1 \"1\"}}", "error calling eq: incompatible types for comparison"},
      {"a{{eq 1 2 \"x\"}}", "error calling eq: incompatible types for comparison"},
      {"a{{ne .yes 1}}", "error calling ne: incompatible types for comparison"},
      {"a{{eq .r 1}}", "error calling eq: incompatible types for comparison"},
      {"a{{eq .l .l}}", "error calling eq: non-comparable type [a b c]: []interface {}"},
      {"a{{eq .l .m}}",
       "error calling eq: non-comparable types [a b c]: []interface {}, map[string]interface {}: "
       "map[a:1 b:2]"},
      {"a{{eq 1}}", "error calling eq: missing argument for comparison"},
      {"a{{lt 1 1.5}}", "error calling lt: incompatible types for comparison"},
      {"a{{le true false}}", "error calling le: invalid type for comparison"},
      {"a{{gt .missing 1}}", "error calling gt: invalid type for comparison"},
      {"a{{ge .t .t}}", "error calling ge: invalid type for comparison"},
      {"a{{slice}}", "wrong number of args for slice: want at least 1 got 0"},
      {"a{{slice 3}}", "error calling slice: can't slice item of type int"},
      {"a{{slice .missing}}", "error calling slice: slice of untyped nil"},
      {"a{{slice \"abc\" 1 2 3}}", "error calling slice: cannot 3-index slice a string"},
      {"a{{slice .l 1 2 3 4}}", "error calling slice: too many slice indexes: 4"},
      {"a{{slice .l 4}}", "error calling slice: index out of range: 4"},
      {"a{{slice .l -1}}", "error calling slice: index out of range: -1"},
      {"a{{slice .l 2 1}}", "error calling slice: invalid slice index: 2 > 1"},
      {"a{{slice .l 0 2 1}}", "error calling slice: invalid slice index: 2 > 1"},
      {"a{{slice .l \"1\"}}", "error calling slice: cannot index slice/array with type string"},
      {"a{{slice .l .missing}}", "error calling slice: cannot index slice/array with nil"},
      {"a{{call .s 1}}", "error calling call: non-function .s of type string"},
      {"a{{.n | call}}", "error calling call: non-function of type int"},
      {"a{{call .missing}}", "error calling call: call of nil"},
      {"a{{call}}", "wrong number of args for call: want at least 1 got 0"},
  };
  for (const Case& c : cases) {
    Result r = Render(c.tmpl, Data());
    // Each template begins with a literal "a", so this shows both that execution got as far as the
    // call and that nothing was written from it on.
    EXPECT_EQ(r.out, "a") << c.tmpl;
    // All rows are one-line templates run as "t", so the prefix is the same and is added here.
    EXPECT_EQ(r.err, std::string("template: t:1: executing \"t\": ") + c.want) << c.tmpl;
  }
}

}  // namespace

namespace {

// A chain of `n` templates, t0 calling t1 calling ... t(n-1), each in a new context.
std::string Chain(int n) {
  // For n = 2 the text is t0 with <b>, a call of t1 and </b>, followed by t1 with an empty
  // <b></b>. The definitions stand side by side in the source, so depth arises only from the calls
  // and the parser's nesting limit is not involved.
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += "{{define \"t" + std::to_string(i) + "\"}}<b>";
    // The last template calls nothing, so the chain ends and is not a recursion.
    if (i + 1 < n) text += "{{template \"t" + std::to_string(i + 1) + "\" .}}";
    text += "</b>{{end}}";
  }
  return text;
}

}  // namespace

// Uses 150 calls, below the limit of 200, and 2,000, far above it. The first must render without
// error, so the limit cannot simply be lowered to pass the second.
TEST(Escaping, TemplateCallsAreBoundedInTheAnalysisAsInExecution) {
  // The analysis runs on the stack of whoever renders first (a server coroutine's): a long
  // chain must be refused like deep execution, not walked until the stack runs out.
  EXPECT_EQ(Render(Chain(150), Value(), "t0").err, "");
  // Fails in the analysis, before anything is written. This is why out is empty here, while the
  // recursive template in the execution error table is only stopped after its "a" has been
  // written.
  const Result deep = Render(Chain(2000), Value(), "t0");
  EXPECT_EQ(deep.out, "");
  EXPECT_NE(deep.err.find("template calls nested more than 200 deep"), std::string::npos)
      << deep.err;
}
