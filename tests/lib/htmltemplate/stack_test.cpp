// The one stack budget of the escaping analysis and execution: template sets that nest calls
// inside blocks past it are refused with an error before any output, never a crash; sets
// within it render; the verdict does not depend on which page came first; recursion that the
// data drives deeper stops where it is; a stack smaller than the budget gives its own error,
// which is not kept.
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/writer.h"
#include "lib/htmltemplate/template.h"
#include "tests/support/template_chain.h"

namespace {

using htmltemplate::Set;
using htmltemplate::Value;

using testsupport::TemplateChain;

std::string Times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Rendered {
  base::Error check, err;
  std::string out;
};

Rendered Render(const std::string& text, const std::string& name = "t0",
                const Value& data = Value()) {
  Set set;
  EXPECT_FALSE(set.Parse("chain.html", text));
  Rendered r;
  r.check = set.Check(name);
  base::StringWriter w;
  r.err = set.Execute(w, name, data);
  r.out = w.out;
  return r;
}

// The deepest chain of `blocks` blocks of `kind` whose analysis and execution fit this build's
// frames within the budget.
int DeepestChain(int blocks, const std::string& kind) {
  int lo = 1, hi = 200;  // TemplateChain(1) fits; 200 is one past the limit on template calls
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    Set set;
    EXPECT_FALSE(set.Parse("chain.html", TemplateChain(mid, blocks, kind)));
    (set.Check("t0") ? hi : lo) = mid;
  }
  return lo;
}

TEST(StackBudget, SetsPastTheBudgetAreRefusedBeforeAnyOutput) {
  const struct Case {
    int calls, blocks;
    const char* kind;
  } cases[] = {
      {199, 20, "if"},  // every limit of the language holds: calls <= 200, blocks <= 200
      {199, 8, "if"},
      {199, 8, "with"},
      {199, 8, "range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.calls) + " x " + std::to_string(c.blocks) + " " + c.kind);
    const Rendered r = Render(TemplateChain(c.calls, c.blocks, c.kind));
    EXPECT_TRUE(r.check.Is(base::ErrorKind::kTemplate)) << r.check.Text();
    EXPECT_NE(r.check.Text().find("nest too deep"), std::string::npos) << r.check.Text();
    EXPECT_EQ(r.err, r.check);  // the refusal is kept, and rendering gives it before output
    EXPECT_EQ(r.out, "");
  }
}

TEST(StackBudget, ATemplateCalledAgainFromDeeperCountsFromThere) {
  // The chain is analysed and measured once, at the first call; the second call, under 150
  // more blocks, adds what it took then and is past the budget.
  const int n = DeepestChain(8, "if");
  ASSERT_LT(n, 199);
  const Rendered r = Render(TemplateChain(n, 8) + "{{define \"twice\"}}{{template \"t0\" .}}" +
                                Times("{{if 1}}", 150) + "{{template \"t0\" .}}" +
                                Times("{{end}}", 150) + "{{end}}",
                            "twice");
  EXPECT_NE(r.check.Text().find("nest too deep"), std::string::npos) << r.check.Text();
  EXPECT_EQ(r.err, r.check);
  EXPECT_EQ(r.out, "");
}

TEST(StackBudget, TheDeepestSetThatFitsRendersWhole) {
  // The analysis and the measure of execution say yes exactly when execution then runs
  // within the budget: at the edge, the one that fits renders all of its output.
  for (const char* kind : {"if", "with", "range"}) {
    SCOPED_TRACE(kind);
    const int n = DeepestChain(8, kind);
    EXPECT_LT(n, 199);  // 8 blocks per call are past the budget well before 200 calls
    const Rendered fits = Render(TemplateChain(n, 8, kind));
    EXPECT_FALSE(fits.check) << fits.check.Text();
    EXPECT_FALSE(fits.err) << fits.err.Text();
    EXPECT_EQ(fits.out, Times("<b>", n) + Times("</b>", n));
    const Rendered past = Render(TemplateChain(n + 1, 8, kind));
    EXPECT_NE(past.err.Text().find("nest too deep"), std::string::npos) << past.err.Text();
    EXPECT_EQ(past.out, "");
  }
  // Modest nesting renders in every build.
  const Rendered modest = Render(TemplateChain(60, 2));
  EXPECT_FALSE(modest.err) << modest.err.Text();
  EXPECT_EQ(modest.out, Times("<b>", 60) + Times("</b>", 60));
}

TEST(StackBudget, TheVerdictDoesNotDependOnWhichPageCameFirst) {
  // "short" calls the chain at once; "long" calls it from under 150 more blocks. The chain
  // alone fits with little to spare, so "long" is past the budget, also when "short" was
  // analysed first and "long" finds the chain's analysis already made.
  const int n = DeepestChain(8, "if");
  ASSERT_LT(n, 199);
  const std::string text = TemplateChain(n, 8) +
                           "{{define \"short\"}}{{template \"t0\" .}}{{end}}" +
                           "{{define \"long\"}}" + Times("{{if 1}}", 150) +
                           "{{template \"t0\" .}}" + Times("{{end}}", 150) + "{{end}}";
  Set fresh;
  ASSERT_FALSE(fresh.Parse("pages.html", text));
  const base::Error alone = fresh.Check("long");
  EXPECT_NE(alone.Text().find("nest too deep"), std::string::npos) << alone.Text();

  Set later;
  ASSERT_FALSE(later.Parse("pages.html", text));
  base::StringWriter w;
  EXPECT_FALSE(later.Execute(w, "short", Value()));
  EXPECT_EQ(w.out, Times("<b>", n) + Times("</b>", n));
  EXPECT_EQ(later.Check("long"), alone);
  base::StringWriter none;
  EXPECT_EQ(later.Execute(none, "long", Value()), alone);
  EXPECT_EQ(none.out, "");
}

TEST(StackBudget, RecursionTheDataDrivesDeeperStopsWhereItIs) {
  // Recursion is not walked ahead of time (how deep it goes depends on the data): 20 blocks a
  // level pass the budget before the 200 calls, and execution stops there with the error.
  const std::string text = "{{define \"r\"}}<i>" + Times("{{if .}}", 20) + "{{template \"r\" .}}" +
                           Times("{{end}}", 20) + "</i>{{end}}";
  const Rendered deep = Render(text, "r", Value(true));
  EXPECT_FALSE(deep.check) << deep.check.Text();
  EXPECT_TRUE(deep.err.Is(base::ErrorKind::kTemplate));
  EXPECT_NE(deep.err.Text().find("nest too deep"), std::string::npos) << deep.err.Text();
  EXPECT_GT(deep.out.size(), 10 * std::string("<i>").size());
  EXPECT_EQ(deep.out, Times("<i>", static_cast<int>(deep.out.size() / 3)));
  const Rendered shallow = Render(text, "r", Value(false));
  EXPECT_FALSE(shallow.err) << shallow.err.Text();
  EXPECT_EQ(shallow.out, "<i></i>");
}

// Runs `f` on a thread of `bytes` of stack.
void OnStackOf(std::size_t bytes, const std::function<void()>& f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  pthread_attr_destroy(&attr);
}

TEST(StackBudget, AStackSmallerThanTheBudgetGivesItsOwnErrorWhichIsNotKept) {
  // On 256 KiB the end of the stack comes before the budget: a set that fits the budget is
  // refused there, and the same set renders afterwards on a larger stack.
  const int n = DeepestChain(2, "if");
  Set set;
  ASSERT_FALSE(set.Parse("chain.html", TemplateChain(n, 2)));
  base::Error small;
  std::string small_out;
  OnStackOf(256u << 10, [&] {
    base::StringWriter w;
    small = set.Execute(w, "t0", Value());
    small_out = w.out;
  });
  EXPECT_TRUE(small.Is(base::ErrorKind::kTemplate));
  EXPECT_NE(small.Text().find("for the stack this rendering runs on"), std::string::npos)
      << small.Text();
  EXPECT_EQ(small_out, "");
  base::StringWriter w;
  EXPECT_FALSE(set.Execute(w, "t0", Value()));
  EXPECT_EQ(w.out, Times("<b>", n) + Times("</b>", n));
}

}  // namespace
