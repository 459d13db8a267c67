// The classes of the escaper's fourth round in chromium, one page each: what the engine
// wrote before for a template and a value (kept here as it was) runs the value's script, and
// what it writes now runs none, or the engine refuses the template.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/base/writer.h"
#include "lib/htmltemplate/template.h"
#include "lib/htmltemplate/value.h"
#include "tests/lib/htmltemplate/browser/chromium.h"

namespace fs = std::filesystem;
using htmltemplate::Value;

namespace {

struct Class {
  const char* name;
  const char* tmpl;
  const char* value;   // .a
  const char* before;  // the engine's output for them before this round
};

const Class kClasses[] = {
    // A private name spelled like a keyword read as the keyword: the '/' after it taken for a
    // regexp holding the '"' that opens the browser's string, so the value, escaped as string
    // content, is code.
    {"private name",
     "<script>class A { #in = 1; f() { x = this.#in /\"/; s = \"{{.a}}\"; y = /\"/ 1;\n} } "
     "new A().f()</script>",
     "+pwn()+",
     "<script>class A { #in = 1; f() { x = this.#in /\"/; s = \"+pwn()+\"; y = /\"/ 1;\n} } "
     "new A().f()</script>"},
    // A word after a spread read as a property: the regexp taken for a division.
    {"spread of typeof", "<script>x = [...typeof /\"/, {{.a}}, \"/\"]</script>", "pwn()",
     "<script>x = [...typeof /\"/, pwn(), \"/\"]</script>"},
    // "</ " opens a bogus comment to the first '>', quoted or not.
    {"bogus comment", "</ <a title=\"x><img src=x alt={{.a}}>\">", "x onerror=pwn()",
     "</ <a title=\"x><img src=x alt=x onerror=pwn()>\">"},
    // "<!" then a value "--": a comment that hides markup up to a "-->" the author wrote in
    // an attribute value.
    {"'<!' before an action", "<!{{.a}} <a title=\"--><img src=x onerror=pwn()>\">x</a>", "--",
     "<!-- <a title=\"--><img src=x onerror=pwn()>\">x</a>"},
    // http-equiv after content=: the content a refresh after all, to where the value says
    // (chromium refuses javascript: there, so the value sends the page to one of its choice).
    {"meta refresh, http-equiv last", "<meta name=\"x\" content=\"{{.a}}\" http-equiv=\"refresh\">",
     "0;url=pwned.html", "<meta name=\"x\" content=\"0;url=pwned.html\" http-equiv=\"refresh\">"},
    // <noscript> text re-parsed as markup, as lazy-loading fallbacks do: a handler there got
    // only HTML escaping.
    {"noscript re-parsed",
     "<noscript><img src=\"nope.png\" onerror=\"{{.a}}\"></noscript><div id=\"d\"></div>"
     "<script>d.innerHTML = document.querySelector(\"noscript\").textContent</script>",
     "pwn()",
     "<noscript><img src=\"nope.png\" onerror=\"pwn()\"></noscript><div id=\"d\"></div>"
     "<script>d.innerHTML = document.querySelector(\"noscript\").textContent</script>"},
};

// pwn() marks the page; the page the refresh class sends to marks itself.
constexpr const char* kHead =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><script>function pwn() { "
    "document.documentElement.setAttribute('data-pwned', '1') }</script></head><body>";
constexpr const char* kPwnedPage =
    "<!DOCTYPE html><html data-pwned=\"1\"><body>the value chose this page</body></html>";

// Whether script from the value ran on a page with `body`.
bool Ran(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path page = dir / (name + ".html");
  std::ofstream(page) << kHead << body << "</body></html>";
  auto [dom, err] = browsertest::DumpDOM(page.string(), (dir / ("profile-" + name)).string());
  EXPECT_EQ(err.Text(), "") << name;
  return dom.find("data-pwned=\"1\"") != std::string::npos;
}

TEST(BrowserEscaping, EachClassRanBeforeAndRunsNoMore) {
  ASSERT_FALSE(browsertest::ChromiumPath().empty()) << "chromium is not installed";
  std::string t = (fs::temp_directory_path() / "htmltemplate-classes-XXXXXX").string();
  const fs::path dir = ::mkdtemp(t.data());
  std::ofstream(dir / "pwned.html") << kPwnedPage;
  int n = 0;
  for (const Class& c : kClasses) {
    const std::string id = std::to_string(n++);
    EXPECT_TRUE(Ran(dir, "before-" + id, c.before)) << c.name << ": the old output ran nothing";
    htmltemplate::Set set;
    ASSERT_EQ(set.Parse("t", c.tmpl).Text(), "") << c.name;
    base::StringWriter w;
    base::Error err = set.Execute(w, "t", Value(Value::Map{{"a", Value(c.value)}}));
    if (err) continue;  // a refusal: nothing reaches a browser
    EXPECT_FALSE(Ran(dir, "now-" + id, w.out)) << c.name << ": " << w.out;
  }
  fs::remove_all(dir);
}

}  // namespace
