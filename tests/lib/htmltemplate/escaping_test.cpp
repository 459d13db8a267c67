// How the escaper reads what browsers read in ways that are easy to get wrong: script types
// and duplicate attributes, JS white space and the tokens before a '/', escapes and character
// references split by an action, schemes the template writes, nested documents, animation
// lists. Each table holds (template, values) -> exact output, or the refusal.
#include <gtest/gtest.h>

#include <string>

#include "lib/base/writer.h"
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
