// How the escaper reads what browsers read in ways that are easy to get wrong: script types
// and duplicate attributes, JS white space and the tokens before a '/', escapes and character
// references split by an action, schemes the template writes, nested documents, animation
// lists. Each table holds (template, values) -> exact output, or the refusal.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/base/writer.h"
#include "lib/htmltemplate/detail/context.h"
#include "lib/htmltemplate/detail/text_machine.h"
#include "lib/htmltemplate/template.h"

namespace {

using htmltemplate::Set;
using htmltemplate::Value;

struct Result {
  std::string out;
  std::string err;
};

Result Render(const std::string& text, const std::string& a, const std::string& b) {
  Set set;
  if (base::Error err = set.Parse("t", text)) return {"", "PARSE " + err.Text()};
  base::StringWriter w;
  base::Error err =
      set.Execute(w, "t", Value(Value::Map{{"a", Value(a)}, {"b", Value(b)}, {"e", Value("")}}));
  return {w.out, err.Text()};
}

struct Case {
  const char* tmpl;
  const char* a;  // .a
  const char* b;  // .b
  const char* want;
};

void ExpectRendered(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    Result r = Render(c->tmpl, c->a, c->b);
    EXPECT_EQ(r.err, "") << c->tmpl;
    EXPECT_EQ(r.out, c->want) << c->tmpl << " with " << c->a << " | " << c->b;
  }
}

struct Refusal {
  const char* tmpl;
  const char* want;  // part of the error text
};

void ExpectRefused(const Refusal* begin, const Refusal* end) {
  for (const Refusal* c = begin; c != end; ++c) {
    Set set;
    ASSERT_EQ(set.Parse("t", c->tmpl).Text(), "") << c->tmpl;
    base::StringWriter w;
    base::Error err = set.Execute(w, "t", Value(Value::Map{{"a", Value("x")}, {"b", Value("y")}}));
    EXPECT_NE(err.Text().find(c->want), std::string::npos) << c->tmpl << " -> " << err.Text();
    EXPECT_EQ(w.out, "") << c->tmpl;
  }
}

// The script's type decides whether its content is JS; browsers strip more white space from
// around it than HTML's, and of two type attributes they keep the first.
TEST(ScriptTypes, ReadAsBrowsersReadThem) {
  const Case cases[] = {
      {"<script type=\"\v text/javascript\">R = \"{{.b}}\"</script>", "", "</script>\"",
       "<script type=\"\v text/javascript\">R = \"\\u003C\\/script\\u003E\\u0022\"</script>"},
      {"<script type=\"&#x3000;module\xE2\x80\x8A\">R = '{{.b}}'</script>", "", "'",
       "<script type=\"&#x3000;module\xE2\x80\x8A\">R = '\\u0027'</script>"},
      {"<script type=\"\xE1\x9A\x80text/javascript\xE2\x80\xA8\">R = {{.b}}</script>", "", "<b>",
       "<script type=\"\xE1\x9A\x80text/javascript\xE2\x80\xA8\">R = \"\\u003Cb\\u003E\"</script>"},
      {"<script type=\" text/plain \">{{.b}}</script>", "", "<b>",
       "<script type=\" text/plain \">&lt;b&gt;</script>"},
      {"<script type=\"module\" type=\"text/plain\">R = {{.b}}</script>", "", "a",
       "<script type=\"module\" type=\"text/plain\">R = \"a\"</script>"},
      {"<script TYPE=\"text/javascript\" type=\"text/plain\">R = {{.b}}</script>", "", "a",
       "<script TYPE=\"text/javascript\" type=\"text/plain\">R = \"a\"</script>"},
      {"<script type=\"text/javascript\" type=\"{{.a}}\">R = {{.b}}</script>", "text/plain", "a",
       "<script type=\"text/javascript\" type=\"text/plain\">R = \"a\"</script>"},
      {"<script type=\"text/plain\" type=\"module\">{{.b}}</script>", "", "<b>",
       "<script type=\"text/plain\" type=\"module\">&lt;b&gt;</script>"},
      // Of two http-equiv the first decides whether content is a refresh URL.
      {"<meta http-equiv=\"refresh\" http-equiv=\"x\" content=\"0;url={{.b}}\">", "",
       "javascript:x",
       "<meta http-equiv=\"refresh\" http-equiv=\"x\" content=\"0;url=about:invalid#blocked\">"},
  };
  ExpectRendered(std::begin(cases), std::end(cases));
  const Refusal refused[] = {
      // Import maps decide what code modules load.
      {"<script type=\"importmap\">{\"imports\": {\"a\": \"{{.b}}\"}}</script>", "import map"},
      {"<script type=\"\xE3\x80\x80importmap\">{\"imports\": {{.b}}}</script>", "import map"},
      // Data may not pick what a script is.
      {"<script type=\"{{.a}}\">{\"imports\": {\"a\": \"{{.b}}\"}}</script>", "a <script>'s type"},
      // Where "<!--" begins the tokenizer's escaped states, "</script>" may not end a block.
      {"<script type=\"text/plain\"><!--<script></script>{{.b}}</script>", "\"<!--\" inside"},
      {"<script type=\"text/x-template\"><p>a</p><!{{.a}}--<script></script>{{.b}}</script>",
       "\"<!--\" inside"},
  };
  ExpectRefused(std::begin(refused), std::end(refused));
}

// JS white space beyond ASCII, and the tokens after which a '/' begins a regexp.
TEST(JSTokens, RegexpOrDivisionAsBrowsersTell) {
  const Case cases[] = {
      {"<script>x = typeof\xC2\xA0/\"/.source; R = \"{{.b}}\"</script>", "", "\"",
       "<script>x = typeof\xC2\xA0/\"/.source; R = \"\\u0022\"</script>"},
      {"<script>if (a)\xE3\x80\x80/\"/.test(s); R = \"{{.b}}\"</script>", "", "\"",
       "<script>if (a)\xE3\x80\x80/\"/.test(s); R = \"\\u0022\"</script>"},
      {"<script>function f() { return\xE2\x80\x83/\"/ } R = \"{{.b}}\"</script>", "", "\"",
       "<script>function f() { return\xE2\x80\x83/\"/ } R = \"\\u0022\"</script>"},
      // U+3000 before "-->" at a line's start: still a comment, dropped.
      {"<script>x = 1\n\xE3\x80\x80--> \"{{.b}}\"\nR = {{.b}}</script>", "", "a",
       "<script>x = 1\n\xE3\x80\x80\nR = \"a\"</script>"},
      {"<button onclick=\"x = 1\n&#xA0;--> '{{.b}}'\nR = {{.b}}\">", "", "a",
       "<button onclick=\"x = 1\n&#xA0;--> ''\nR = &#34;a&#34;\">"},
      // Prefix ++ and -- (after an operator or a line break) take an operand: a regexp.
      {"<script>x = y\n++/\"/.lastIndex; R = \"{{.b}}\"</script>", "", "\"",
       "<script>x = y\n++/\"/.lastIndex; R = \"\\u0022\"</script>"},
      {"<script>x = - --/\"/.lastIndex; R = \"{{.b}}\"</script>", "", "\"",
       "<script>x = - --/\"/.lastIndex; R = \"\\u0022\"</script>"},
      {"<script>x = y++ / 2; s = \"/\"; R = \"{{.b}}\"</script>", "", "\"",
       "<script>x = y++ / 2; s = \"/\"; R = \"\\u0022\"</script>"},
      {"<script>class A extends /\"/.constructor {}; R = \"{{.b}}\"</script>", "", "\"",
       "<script>class A extends /\"/.constructor {}; R = \"\\u0022\"</script>"},
      {"<script type=\"module\">export default /\"/; R = \"{{.b}}\"</script>", "", "\"",
       "<script type=\"module\">export default /\"/; R = \"\\u0022\"</script>"},
      {"<script type=\"module\">for await (const x of y) /\"/.test(x); R = \"{{.b}}\"</script>", "",
       "\"",
       "<script type=\"module\">for await (const x of y) /\"/.test(x); R = \"\\u0022\"</script>"},
      {"<script type=\"module\">x = await /\"/; R = \"{{.b}}\"</script>", "", "\"",
       "<script type=\"module\">x = await /\"/; R = \"\\u0022\"</script>"},
  };
  ExpectRendered(std::begin(cases), std::end(cases));
  const Refusal refused[] = {
      // A plain name in a classic script, a keyword in an async function: unknowable.
      {"<script>x = await / 2; s = \"/{{.b}}\"</script>", "could start a division or a regexp"},
      {"<script>x = yield / 2; s = \"/{{.b}}\"</script>", "could start a division or a regexp"},
      {"<script>var of = 4; x = of / 2; s = \"/{{.b}}\"</script>",
       "could start a division or a regexp"},
      {"<button onclick=\"x = await / 2; s = '/{{.b}}'\">", "could start a division or a regexp"},
      {"<script>x = {}++ / 2 + \"/{{.b}}\"</script>", "could start a division or a regexp"},
  };
  ExpectRefused(std::begin(refused), std::end(refused));
}

// A '\' in template text right before an action would escape the value's first byte.
TEST(JSStrings, EscapeSplitByAnActionIsRefused) {
  const Refusal refused[] = {
      {"<script>f(\"C:\\{{.b}}\", \"{{.a}}//\")</script>", "escapes the first byte"},
      {"<script>f('\\{{.b}}')</script>", "escapes the first byte"},
      {"<a onclick=\"f('C:\\{{.b}}')\">", "escapes the first byte"},
      {"<a onclick=\"f('C:&#92;{{.b}}')\">", "escapes the first byte"},
      {"<a onclick=\"f('C:&bsol;{{.b}}')\">", "escapes the first byte"},
  };
  ExpectRefused(std::begin(refused), std::end(refused));
  const Case cases[] = {
      {"<script>f(\"C:\\\\{{.b}}\")</script>", "", "\\\"",
       "<script>f(\"C:\\\\\\\\\\u0022\")</script>"},
  };
  ExpectRendered(std::begin(cases), std::end(cases));
}

}  // namespace

namespace {

// Template text that ends in a reference the value could finish: the reference is closed
// first, so the value stays outside it.
TEST(References, OpenBeforeAnActionAreClosed) {
  const Case cases[] = {
      {"<a href=\"{{.a}}&{{.b}}\">", "javascript", "colon;alert(1)",
       "<a href=\"javascript&amp;colon;alert(1)\">"},
      {"<a href=\"&{{.b}}\">", "", "#106;avascript:alert(1)",
       "<a href=\"&amp;#106;avascript:alert(1)\">"},
      {"<iframe src=\"&#{{.b}}\"></iframe>", "", "106;avascript:alert(1)",
       "<iframe src=\"&amp;#106%3Bavascript%3Aalert%281%29\"></iframe>"},
      {"<a onclick=\"f('&{{.b}}')\">", "", "#39;);alert(1);//",
       "<a onclick=\"f('&amp;#39;);alert(1);\\/\\/')\">"},
      {"<a onclick=\"f('&#x2{{.b}}')\">", "", "7;);alert(1);//",
       "<a onclick=\"f('&#x2;7;);alert(1);\\/\\/')\">"},
      {"<a href=\"/x?a=1&{{.a}}={{.b}}\">", "k", "v", "<a href=\"/x?a=1&amp;k=v\">"},
      {"<p title=\"&col{{.b}}\" id=x>", "", "on;", "<p title=\"&amp;colon;\" id=x>"},
      {"<p title=&amp{{.b}}>", "", "x", "<p title=&amp;x>"},
      // In element content a reference only ever shows as text.
      {"<p>&{{.b}}</p>", "", "lt;", "<p>&lt;</p>"},
  };
  ExpectRendered(std::begin(cases), std::end(cases));
}

// A scheme the template writes decides what its values are: the body of javascript: is a
// script (percent-decoded first); in data: and vbscript: no value can be made safe.
TEST(Schemes, WrittenByTheTemplateDecideTheContext) {
  const Case cases[] = {
      {"<a href=\"javascript:doThing('{{.b}}')\">", "", "');alert(1);//",
       "<a href=\"javascript:doThing('\\u0027);alert(1);\\/\\/')\">"},
      {"<a href=\"javascript:doThing('{{.b}}')\">", "", "%27);alert(1)//",
       "<a href=\"javascript:doThing('%2527);alert(1)\\/\\/')\">"},
      {"<a href=\"javascript:f({{.b}})\">", "", "1%29",
       "<a href=\"javascript:f(&#34;1%2529&#34;)\">"},
      {"<a href=\" JavaScript&colon;f('{{.b}}')\">", "", "'",
       "<a href=\" JavaScript&colon;f('\\u0027')\">"},
      {"<a href=\"java&#9;script:f('{{.b}}')\">", "", "'",
       "<a href=\"java&#9;script:f('\\u0027')\">"},
      {"<iframe src=\"javascript:f(%27{{.b}}%27)\"></iframe>", "", "'",
       "<iframe src=\"javascript:f(%27\\u0027%27)\"></iframe>"},
      {"<a href=\"javascript:a%28'x'%29//{{.b}}\">", "", "\nalert(1)",
       "<a href=\"javascript:a%28'x'%29//\">"},
      // A string the script ends with becomes the page: values reach it without markup.
      {"<a href=\"javascript:{{.b}}\">", "", "<img src=x onerror=alert(1)>&amp;",
       "<a href=\"javascript:&#34;\\u0026lt;img src=x "
       "onerror=alert(1)\\u003E\\u0026amp;amp;&#34;\">"},
      {"<a href=\"javascript:x = '{{.b}}'\">", "", "</p><b>",
       "<a href=\"javascript:x = '\\u0026lt;\\/p\\u003E\\u0026lt;b\\u003E'\">"},
      // Branches: a value or scheme text; the same scheme spelt in each.
      {"<a href=\"{{if .a}}{{.a}}{{else}}index.html{{end}}\">", "", "", "<a href=\"index.html\">"},
      {"<a href=\"{{if .a}}javascript{{else}}JavaScript{{end}}:f('{{.b}}')\">", "x", "'",
       "<a href=\"javascript:f('\\u0027')\">"},
      {"<a href=\"mailto:{{.b}}\">", "", "a@b.test?x=\"", "<a href=\"mailto:a@b.test?x=%22\">"},
      {"<a href=\"tel:{{.b}}\">", "", "+1 2", "<a href=\"tel:+1%202\">"},
  };
  ExpectRendered(std::begin(cases), std::end(cases));
  const Refusal refused[] = {
      {"<iframe src=\"data:text/html,{{.b}}\">", "data: or vbscript: URL"},
      {"<object data=\"data:text/html;base64,{{.b}}\"></object>", "data: or vbscript: URL"},
      {"<a href=\"DATA:,{{.b}}\">", "data: or vbscript: URL"},
      {"<a href=\"vbscript:{{.b}}\">", "data: or vbscript: URL"},
      {"<a href=\"javascript:x = '%{{.b}}'\">", "'%' escape in a javascript: URL is split"},
      {"<a href=\"javascript:x = '%2{{.b}}'\">", "'%' escape in a javascript: URL is split"},
      {"<a href=\"javascript:x = `{{.b}}`\">", "inside a JS template literal"},
      {"<a href=\"{{if .a}}java{{else}}data{{end}}:{{.b}}\">", "could finish a URL scheme"},
  };
  ExpectRefused(std::begin(refused), std::end(refused));
}

// srcdoc holds a document: a value is escaped for its place there, then for the attribute.
TEST(Srcdoc, IsANestedDocument) {
  const Case cases[] = {
      {"<iframe srcdoc=\"<script>var x='{{.b}}'</script>\"></iframe>", "",
       "'</script><script>alert(1)//",
       "<iframe srcdoc=\"<script>var x='\\u0027\\u003C\\/script\\u003E\\u003Cscript\\u003Ealert(1)"
       "\\/\\/'</script>\"></iframe>"},
      {"<iframe srcdoc=\"<p>{{.b}}</p>\"></iframe>", "", "<img src=x onerror=alert(1)>",
       "<iframe srcdoc=\"<p>&amp;lt;img src=x onerror=alert(1)&amp;gt;</p>\"></iframe>"},
      {"<iframe srcdoc={{.b}}></iframe>", "", "<b>\"",
       "<iframe srcdoc=\"&amp;lt;b&amp;gt;&amp;#34;\"></iframe>"},
      {"<iframe srcdoc='<p title=\"{{.b}}\">'></iframe>", "", "\" onmouseover=\"x",
       "<iframe srcdoc='<p title=\"&amp;#34; onmouseover=&amp;#34;x\">'></iframe>"},
      {"<iframe srcdoc=\"<a href=&quot;{{.b}}&quot;>x</a>\"></iframe>", "", "javascript:alert(1)",
       "<iframe srcdoc=\"<a href=&quot;about:invalid#blocked&quot;>x</a>\"></iframe>"},
      {"<iframe srcdoc=\"<a href=&quot;{{.a}}{{.b}}&quot;>x</a>\"></iframe>", "/p", "?q=&amp;",
       "<iframe srcdoc=\"<a href=&quot;/p?q=&amp;amp;amp;&quot;>x</a>\"></iframe>"},
      // After the attribute, the page goes on where the iframe's tag stood.
      {"<iframe srcdoc=\"<script>\" title=\"{{.b}}\"></iframe><script>R = {{.b}}</script>", "", "a",
       "<iframe srcdoc=\"<script>\" title=\"a\"></iframe><script>R = \"a\"</script>"},
  };
  ExpectRendered(std::begin(cases), std::end(cases));
  const Refusal refused[] = {
      {"<iframe srcdoc=x{{.b}}></iframe>", "unquoted srcdoc"},
      {"<iframe srcdoc=\"<p title={{.b}}>\"></iframe>", "right after '=' inside srcdoc"},
      {"<iframe srcdoc=\"<iframe srcdoc='<p>{{.b}}'></iframe>\"></iframe>",
       "a srcdoc inside a srcdoc"},
      {"<iframe srcdoc=\"<script><!--{{.b}}</script>\"></iframe>", "\"<!--\" inside a <script>"},
      {"<iframe srcdoc=\"<script>x='<!{{.b}}'</script>\"></iframe>", "\"<!--\" inside a <script>"},
      {"<iframe srcdoc=\"<script>x='{{.a}}<!--<script>'</script>{{.b}}\"></iframe>",
       "\"<!--\" inside a <script>"},
      {"<iframe srcdoc=\"<p title='&{{.b}}'>\"></iframe>", "character reference in srcdoc"},
      {"<iframe srcdoc=\"<p>{{.b}}", "srcdoc"},
  };
  ExpectRefused(std::begin(refused), std::end(refused));
}

// An SVG animation's values hold URLs separated by ';', each filtered as a URL's start.
TEST(AnimationValues, EachURLOfTheListIsFiltered) {
  const Case cases[] = {
      {"<svg><animate attributeName=\"href\" values=\"{{.b}}\"/></svg>", "",
       "https://a/;javascript:alert(1)",
       "<svg><animate attributeName=\"href\" values=\"https://a/%3Bjavascript:alert(1)\"/></svg>"},
      {"<svg><animate attributeName=\"href\" values=\"/a;{{.b}}\"/></svg>", "", "javascript:x",
       "<svg><animate attributeName=\"href\" values=\"/a;about:invalid#blocked\"/></svg>"},
      {"<svg><animate attributeName=\"href\" values=\"{{.a}}; {{.b}}\"/></svg>", "/x;javascript:y",
       "javascript:x",
       "<svg><animate attributeName=\"href\" values=\"/x%3Bjavascript:y; "
       "about:invalid#blocked\"/></svg>"},
      {"<svg><animate attributeName=\"href\" values=\"{{.a}}{{.b}}\"/></svg>", "", "javascript:x",
       "<svg><animate attributeName=\"href\" values=\"#blocked\"/></svg>"},
      {"<svg><animate attributeName=\"href\" values=\"/p/{{.b}}\"/></svg>", "", "a;javascript:x",
       "<svg><animate attributeName=\"href\" values=\"/p/a%3Bjavascript:x\"/></svg>"},
  };
  ExpectRendered(std::begin(cases), std::end(cases));
  const Refusal refused[] = {
      {"<svg><animate values=\"javascript:{{.b}}\"/></svg>", "animation list"},
  };
  ExpectRefused(std::begin(refused), std::end(refused));
}

}  // namespace

namespace {

// A private name spelled like a keyword is a name, and a word after a spread's "..." is read
// by its spelling, not as a property: after `this.#in` a '/' divides, after `...typeof` it
// starts a regexp. Read the other way round, a '"' is a string quote for one reader and part
// of a regexp for the other, and the value is escaped for the wrong one.
TEST(JSTokens, PrivateNamesAndSpreadReadAsTheGrammarReadsThem) {
  for (const char* w : {"in", "typeof", "return", "void", "instanceof", "new", "delete", "do",
                        "else", "case", "throw"}) {
    const std::string tmpl =
        std::string("<script>x = this.#") + w + " / 2; s = \"/{{.b}}\"</script>";
    const std::string want =
        std::string("<script>x = this.#") + w + " / 2; s = \"/\\u0022\"</script>";
    Result r = Render(tmpl, "", "\"");
    EXPECT_EQ(r.err, "") << tmpl;
    EXPECT_EQ(r.out, want) << tmpl;
  }
  for (const char* w : {"typeof", "void", "delete", "new"}) {
    for (const char* shape :
         {"[...%s /\"/, \"{{.b}}\", \"/\"]", "{a, ...%s /\"/, k: \"{{.b}}\"}"}) {
      char buf[128];
      std::snprintf(buf, sizeof buf, shape, w);
      const std::string tmpl = std::string("<script>x = ") + buf + "</script>";
      std::string want = tmpl;
      want.replace(want.find("{{.b}}"), 6, "\\u0022");
      Result r = Render(tmpl, "", "\"");
      EXPECT_EQ(r.err, "") << tmpl;
      EXPECT_EQ(r.out, want) << tmpl;
    }
  }
  const Case cases[] = {
      // The value the issue ran: inside the array it is code, so it becomes a JS string.
      {"<script>x = [...typeof /\"/, {{.b}}, \"/\"]</script>", "", "pwn()",
       "<script>x = [...typeof /\"/, \"pwn()\", \"/\"]</script>"},
      // `#!` starts a comment only at the script's very start; a private name elsewhere.
      {"<script>class A { #x = 1; f() { return this.#x / 2 + \"/{{.b}}\" } }</script>", "", "'",
       "<script>class A { #x = 1; f() { return this.#x / 2 + \"/\\u0027\" } }</script>"},
      // Optional chaining: a word after "?." is a property.
      {"<script>x = a?.return / 2; s = \"/{{.b}}\"</script>", "", "\"",
       "<script>x = a?.return / 2; s = \"/\\u0022\"</script>"},
  };
  ExpectRendered(std::begin(cases), std::end(cases));
}

// "<?", "<!" not followed by "--" and "</" followed by neither a letter nor '>' open a bogus
// comment, which ends at the first '>' even where it looks quoted. A comment ends at "-->" or
// "--!>". "<!" or "<!-" right before an action would let a value "--" open a comment.
TEST(Comments, BogusOnesEndAtTheFirstGreaterThan) {
  const Case cases[] = {
      {"</ <a title=\"x><img src=x alt={{.b}}>\">", "", "x onerror=pwn()",
       "</ <a title=\"x><img src=x alt=\"x onerror=pwn()\">\">"},
      {"<?x <a title=\"x><img src=x alt={{.b}}>\">", "", "x onerror=pwn()",
       "<?x <a title=\"x><img src=x alt=\"x onerror=pwn()\">\">"},
      {"<!x <a title=\"x><img src=x alt={{.b}}>\">", "", "x onerror=pwn()",
       "<!x <a title=\"x><img src=x alt=\"x onerror=pwn()\">\">"},
      {"</3 title='x><p title={{.b}}>'>", "", "a b", "</3 title='x><p title=\"a b\">'>"},
      {"<!DOCTYPE html PUBLIC \"x>\"<p title={{.b}}>", "", "a b",
       "<!DOCTYPE html PUBLIC \"x>\"<p title=\"a b\">"},
      // "</>" is dropped by the browser and opens nothing.
      {"</><p title={{.b}}>", "", "a b", "</><p title=\"a b\">"},
      {"<!-- x --!><p title={{.b}}>", "", "a b", "<p title=\"a b\">"},
  };
  ExpectRendered(std::begin(cases), std::end(cases));
  const Refusal refused[] = {
      {"<!{{.b}}> <p>hi</p>", "could open a comment"},
      {"<!-{{.b}}> <p>hi</p>", "could open a comment"},
      {"<iframe srcdoc=\"<!{{.b}}>\"></iframe>", "could open a comment"},
      {"<?x {{.b}}>", "a bogus comment"},
      {"</ x {{.b}}>", "a bogus comment"},
      {"<?x", "ends in a bogus comment"},
  };
  ExpectRefused(std::begin(refused), std::end(refused));
}

// http-equiv decides whether a <meta>'s content is a refresh, in whatever order they come.
TEST(MetaRefresh, RecognisedWhateverTheAttributeOrder) {
  const Case cases[] = {
      {"<meta content=\"{{.b}}\" http-equiv=\"refresh\">", "", "0;url=javascript:pwn()",
       "<meta content=\"0%3Burl%3Djavascript%3Apwn%28%29\" http-equiv=\"refresh\">"},
      {"<meta content=\"0;url={{.b}}\" http-equiv=\"refresh\">", "", "javascript:pwn()",
       "<meta content=\"0;url=about:invalid#blocked\" http-equiv=\"refresh\">"},
      {"<meta name=\"description\" content=\"{{.b}}\">", "", "0;url=javascript:x",
       "<meta name=\"description\" content=\"0;url=javascript:x\">"},
  };
  ExpectRendered(std::begin(cases), std::end(cases));
  const Refusal refused[] = {
      {"<meta name=\"x\" content=\"{{.b}}\" http-equiv=\"refresh\">", "http-equiv after content="},
      {"<meta itemprop=x content=\"0;url={{.b}}\" HTTP-EQUIV=refresh>",
       "http-equiv after content="},
  };
  ExpectRefused(std::begin(refused), std::end(refused));
}

// With scripting off a <noscript>'s content is markup, with it on text to the first
// "</noscript": values are escaped for the markup reading (URLs filtered, refreshes
// neutralised), which leaves them inert as text, and the end tag may stand only where both
// readings find it.
TEST(Noscript, ValuesAreSafeUnderBothReadings) {
  const Case cases[] = {
      {"<noscript><a href=\"{{.b}}\">x</a></noscript>", "", "javascript:pwn()",
       "<noscript><a href=\"about:invalid#blocked\">x</a></noscript>"},
      {"<noscript><meta http-equiv=\"refresh\" content=\"0;url={{.b}}\"></noscript>", "",
       "javascript:pwn()",
       "<noscript><meta http-equiv=\"refresh\" content=\"0;url=about:invalid#blocked\">"
       "</noscript>"},
      {"<noscript><p>{{.b}}</p></noscript><p>{{.b}}</p>", "", "</noscript><img>",
       "<noscript><p>&lt;/noscript&gt;&lt;img&gt;</p></noscript><p>&lt;/noscript&gt;&lt;img&gt;</"
       "p>"},
      {"<noscript><img src=\"{{.a}}\" onerror=\"f({{.b}})\"></noscript>", "/i.png", "1",
       "<noscript><img src=\"/i.png\" onerror=\"f(&#34;1&#34;)\"></noscript>"},
      {"<iframe srcdoc=\"<noscript>{{.b}}</noscript>\"></iframe>", "", "<b>",
       "<iframe srcdoc=\"<noscript>&amp;lt;b&amp;gt;</noscript>\"></iframe>"},
  };
  ExpectRendered(std::begin(cases), std::end(cases));
  const Refusal refused[] = {
      {"<noscript><title></noscript><script>R = {{.b}}</script>", "RCDATA inside <noscript>"},
      {"<noscript><a title=\"</noscript><img src=x onerror={{.b}}>\">x</a></noscript>",
       "an attribute value inside <noscript>"},
      {"<noscript><!-- </noscript><img src=x onerror={{.b}}> --></noscript>",
       "an HTML comment inside <noscript>"},
      {"<noscript><a title=\"</nos{{.a}}\"><img src=x onerror={{.b}}>\">x</a></noscript>",
       "end tag of <noscript> is split"},
      {"<noscript><noscript></noscript>{{.b}}</noscript>", "a <noscript> inside a <noscript>"},
      {"<noscript><iframe srcdoc=\"</noscript>{{.b}}\"></iframe></noscript>",
       "an attribute value (srcdoc) inside <noscript>"},
  };
  ExpectRefused(std::begin(refused), std::end(refused));
}

}  // namespace

namespace {

struct CondCase {
  const char* tmpl;
  bool c;  // .c
  const char* want;
};

// A boolean attribute written in one branch only: what follows may go on as in a tag
// (white space, '/', '>', another attribute after a blank), but nothing that would read one
// way after the name and another way without it.
TEST(ConditionalAttributes, BooleanOnesAreAccepted) {
  const CondCase cases[] = {
      {"<input type=\"checkbox\"{{if .c}} checked{{end}}>", true,
       "<input type=\"checkbox\" checked>"},
      {"<input type=\"checkbox\"{{if .c}} checked{{end}}>", false, "<input type=\"checkbox\">"},
      {"<option {{if .c}}selected{{end}} value=\"{{.v}}\">", true,
       "<option selected value=\"&lt;x&gt;\">"},
      {"<option {{if .c}}selected {{end}}value=\"{{.v}}\">", false, "<option value=\"&lt;x&gt;\">"},
      {"<input{{if .c}} disabled{{else}} required{{end}}/>", false, "<input required/>"},
      {"<p {{if .c}}hidden{{end}}>{{.v}}</p>", true, "<p hidden>&lt;x&gt;</p>"},
  };
  for (const CondCase& k : cases) {
    Set set;
    ASSERT_EQ(set.Parse("t", k.tmpl).Text(), "") << k.tmpl;
    base::StringWriter w;
    base::Error err =
        set.Execute(w, "t", Value(Value::Map{{"c", Value(k.c)}, {"v", Value("<x>")}}));
    EXPECT_EQ(err.Text(), "") << k.tmpl;
    EXPECT_EQ(w.out, k.want) << k.tmpl;
  }
  const Refusal refused[] = {
      // The value would belong to "selected" in one branch, be a new attribute in the other.
      {"<option {{if .a}}selected{{end}}=\"{{.b}}\">", "'=' follows an attribute name"},
      {"<option {{if .a}}selected {{end}} ={{.b}}>", "'=' follows an attribute name"},
      // "selectedx" in one branch, "x" in the other.
      {"<option {{if .a}}selected{{end}}x>", "a name follows an attribute name"},
      {"<a {{if .a}}href{{end}} {{.b}}>", "stands in a tag or attribute name"},
      // After "/", a '>' closes a foreign element at once in one branch only.
      {"<svg{{if .a}}/{{end}}><script>{{.b}}</script>", "branches end in different contexts"},
  };
  ExpectRefused(std::begin(refused), std::end(refused));
}

// Template literals: their text takes values escaped for it ('$' and '`' too), a ${...}
// substitution is code again, up to its own '}' (braces inside it counted), and after the
// literal a '/' divides.
TEST(TemplateLiterals, SubstitutionsAreFollowed) {
  const Case cases[] = {
      {"<script>x = `a${b}c`; y = {{.b}}</script>", "", "1",
       "<script>x = `a${b}c`; y = \"1\"</script>"},
      {"<script>x = `a{{.b}}c`</script>", "", "${pwn()}`+pwn()+`\\",
       "<script>x = `a\\u0024{pwn()}\\u0060+pwn()+\\u0060\\\\c`</script>"},
      {"<script>x = `a${ {{.b}} }c`</script>", "", "${pwn()}`",
       "<script>x = `a${ \"${pwn()}\\u0060\" }c`</script>"},
      {"<script>x = `${ {k: 1}.k }${ `in${ f({}) }ner` }`; y = /\"/.test(s); z = "
       "\"{{.b}}\"</script>",
       "", "\"",
       "<script>x = `${ {k: 1}.k }${ `in${ f({}) }ner` }`; y = /\"/.test(s); z = \"\\u0022\""
       "</script>"},
      {"<script>x = `a${ f() }` / 2; s = \"/{{.b}}\"</script>", "", "\"",
       "<script>x = `a${ f() }` / 2; s = \"/\\u0022\"</script>"},
      {"<script>function f() { if (x) { return `${ y }` } } z = {{.b}}</script>", "", "1",
       "<script>function f() { if (x) { return `${ y }` } } z = \"1\"</script>"},
      {"<a onclick=\"x = `a${b}`; f({{.b}})\">", "", "1",
       "<a onclick=\"x = `a${b}`; f(&#34;1&#34;)\">"},
  };
  ExpectRendered(std::begin(cases), std::end(cases));
  const Refusal refused[] = {
      // A value "{pwn()}" would finish the "${".
      {"<script>x = `a${{.b}}`</script>", "'$' in a JS template literal right before an action"},
      {"<script>x = `a${ `b${ `c${ `d${ `e${1}` }` }` }` }`</script>", "nest more than four deep"},
      {"<a href=\"javascript:x = `{{.b}}`\">", "template literal in a javascript: URL"},
  };
  ExpectRefused(std::begin(refused), std::end(refused));
}

// A refusal of branches that end apart names the part of the context in which they differ.
TEST(Branches, MismatchNamesWhatDiffers) {
  const Refusal refused[] = {
      {"{{if .a}}<svg>{{end}}", "HTML text in both, differing in foreign content (<svg> and none)"},
      {"<script>{{if .a}}x = 1{{else}}x = ({{end}}</script>",
       "JS in both, differing in JS state (a division may follow and a regexp may follow)"},
      {"<a title={{if .a}}'{{else}}\"{{end}}x'>",
       "differing in quote (single quote and double quote)"},
      {"<p>{{if .a}}<noscript>{{end}}</p>", "differing in <noscript> (inside and outside)"},
      {"<script>{{if .a}}f(({{else}}f({{end}}1))</script>", "differing in JS nesting"},
      {"<a href=\"{{if .a}}x{{else}}x\" title=\"{{end}}\">", "a URL and an attribute value"},
      {"{{range .a}}<b title=\"{{end}}\">", "{{range}} body ends in a different context"},
  };
  ExpectRefused(std::begin(refused), std::end(refused));
}

}  // namespace

namespace {

namespace esc = htmltemplate::detail::escaping;

// The disagreements the differential test (differential/differential.js) found between the
// engine and parse5 or acorn, each kept as a row: the text before an action point and the
// state the real tokenizer is in there.
TEST(Differential, DisagreementsFoundAreKept) {
  struct Row {
    const char* text;
    esc::St st;  // parse5's tokenizer state, in the engine's terms
  };
  const Row html[] = {
      {"< <!x>", esc::St::kData},
      {"<!x \"a>", esc::St::kData},
      {"<!DOCTYPE x PUBLIC \"a>b\">", esc::St::kData},
      {"<![CDATA[ x ]]>", esc::St::kData},
      {" <?", esc::St::kBogusComment},
      {"<img><!x><?", esc::St::kBogusComment},
      {"& </ ", esc::St::kBogusComment},
      {"</3><? ", esc::St::kBogusComment},
      {"& <!--</table x>--!><3 < ", esc::St::kData},
      {"<?<!--'< </math x>", esc::St::kData},
      {"--!><?<textarea b = \"c\">--!></script><!DOCTYPE x PUBLIC \"a>b\">", esc::St::kData},
      {"&amp; <!-- c -->& ></xmp x><?</mi", esc::St::kBogusComment},
  };
  for (const Row& r : html) {
    esc::TextMachine m;
    esc::Ctx c;
    std::string out;
    m.Run(c, r.text, out);
    EXPECT_EQ(m.error, "") << r.text;
    EXPECT_EQ(static_cast<int>(c.st), static_cast<int>(r.st))
        << r.text << ": " << esc::StName(c.st) << ", not " << esc::StName(r.st);
  }
  // An end tag's name at the text's end is no end tag yet ("</scriptx" is script text): what
  // follows decides, so the engine refuses rather than read a tag there.
  const Refusal split[] = {
      {"<script>x = 1</SCRIPT{{if .a}}x = \"{{.b}}\"{{end}}>", "an end tag is split"},
      {"<title>t</Title{{if .a}}x{{end}}>{{.b}}", "an end tag is split"},
      {"<xmp><!--></xmp{{if .a}} title={{.b}}{{end}}>", "an end tag is split"},
  };
  ExpectRefused(std::begin(split), std::end(split));
  struct JSRow {
    const char* script;  // a '/' would follow
    esc::Js js;          // acorn's reading of that '/'
  };
  const JSRow js[] = {
      {"class C { #do = 1; m() { this.#do ", esc::Js::kDiv},
      {"class C { #new = 1; m() { this.#new ", esc::Js::kDiv},
      {"class C { #else = 1; m() { this.#else ", esc::Js::kDiv},
      {"x = {a, ...typeof ", esc::Js::kRegexp},
      {"x = [...void ", esc::Js::kRegexp},
      {"x = [...delete ", esc::Js::kRegexp},
      {"x = [...new ", esc::Js::kRegexp},
      {"x = `a${b}` ", esc::Js::kDiv},
      {"x = `${ {a: 1}.a }` ", esc::Js::kDiv},
      {"x = `a${ f(`b${c}`) + ", esc::Js::kRegexp},
  };
  for (const JSRow& r : js) {
    esc::TextMachine m;
    esc::Ctx c;
    std::string out;
    m.Run(c, std::string("<script>") + r.script, out);
    EXPECT_EQ(m.error, "") << r.script;
    EXPECT_EQ(static_cast<int>(c.st), static_cast<int>(esc::St::kJS)) << r.script;
    EXPECT_EQ(static_cast<int>(c.js), static_cast<int>(r.js)) << r.script;
  }
}

}  // namespace
