// Many threads render from one set at once, starting before any template was analysed, so
// the one-time escaping analysis and the executions race as they do in the server.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/htmltemplate/template.h"

namespace {

using htmltemplate::Set;
using htmltemplate::Value;

TEST(Concurrency, ParallelRenderingMatchesSerialRendering) {
  Set set;
  ASSERT_FALSE(
      set.Parse("page.html",
                "{{define \"item\"}}<li><a href=\"/a/{{.}}\" title=\"{{.}}\">{{.}}</a>"
                "<script>x={{.}}</script></li>{{end}}"
                "{{define \"home\"}}<ul>{{range .items}}{{template \"item\" .}}{{end}}</ul>{{end}}"
                "{{define \"bad\"}}<a {{.}}>{{end}}"));
  // Each text, such as it<7>&", holds characters that need escaping, and the item template puts it
  // in a URL, an attribute, element text and a script.
  Value::List items;
  for (int i = 0; i < 200; ++i) items.push_back(Value("it<" + std::to_string(i) + ">&\""));
  Value::Map m;
  m["items"] = Value(std::move(items));
  const Value data(std::move(m));

  // The expected output comes from a second set, because executing the shared one here would
  // finish its analysis before the threads start.
  Set reference;
  ASSERT_FALSE(reference.Parse(
      "page.html",
      "{{define \"item\"}}<li><a href=\"/a/{{.}}\" title=\"{{.}}\">{{.}}</a>"
      "<script>x={{.}}</script></li>{{end}}"
      "{{define \"home\"}}<ul>{{range .items}}{{template \"item\" .}}{{end}}</ul>{{end}}"));
  base::StringWriter want;
  ASSERT_FALSE(reference.Execute(want, "home", data));

  constexpr int kThreads = 16;
  // Sized up front and indexed by thread number, so each thread writes only its own slots and
  // needs no lock.
  std::vector<std::string> got(kThreads);
  std::vector<std::string> errs(kThreads);
  std::vector<std::string> bad_errs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        base::StringWriter w;
        base::Error err = set.Execute(w, "home", data);
        if (err) errs[t] = err.Text();
        // Only the first round's output is kept, the one likeliest to overlap the analysis; an
        // error from any round stays in errs.
        if (round == 0) got[t] = w.out;
        base::StringWriter b;
        // Odd threads run the template that must be refused while even ones enter at item
        // directly. Each round overwrites the text, so the check below sees the refusal of the
        // last round.
        bad_errs[t] = set.Execute(b, t % 2 ? "bad" : "item", data).Text();
      }
    });
  }
  // The slots may be read only after every join.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(errs[t], "");
    EXPECT_EQ(got[t], want.out);
    if (t % 2) {
      EXPECT_NE(bad_errs[t].find("tag or attribute name"), std::string::npos) << bad_errs[t];
    }
  }
}

}  // namespace
