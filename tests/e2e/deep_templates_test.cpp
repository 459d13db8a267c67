// build/web serving a template set whose home page nests calls inside blocks past the stack
// budget (every limit of the language holds: 199 chained templates of 20 nested {{if}} each):
// the home page answers its error as a 500 and the process lives on and serves, beside the
// router's not-found reply and a database page.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/support.h"
#include "tests/support/template_chain.h"

namespace {

std::string DeepHome() {
  return testsupport::TemplateChain(199, 20) +
         R"({{define "homeHTML"}}<!DOCTYPE html><title>{{.title}}</title>)"
         R"({{template "t0" .}}{{end}})";
}

const char kArticle[] =
    R"({{define "articleHTML"}}<!DOCTYPE html><h1>{{.article.Title}}</h1>{{end}})";

TEST(SiteDeepTemplates, TheHomePageAnswersItsErrorAndTheProcessLives) {
  if (std::string why = e2e::MissingPrerequisite(); !why.empty()) {
    if (std::getenv("CI")) FAIL() << why;  // under CI everything is installed
    GTEST_SKIP() << why;
  }
  const std::string app = "site_e2e_deep_" + std::to_string(::getpid());
  e2e::ScratchSchema schema(app);
  ASSERT_TRUE(schema.ok());
  ASSERT_TRUE(schema
                  .Exec("INSERT INTO articles (id, title, slug, content, created_at, "
                        "source_id, original_url) VALUES (7, 'Seven', 'seven', 'x', now(), "
                        "1, 'https://example.com/7')")
                  .ok);
  e2e::WebProcess web({{"web/tpl/deep.html", DeepHome()}, {"web/tpl/article.html", kArticle}},
                      schema.name(), app);
  ASSERT_EQ(web.error(), "");

  const struct Case {
    const char* target;
    int status;
    const char* body_has;
  } cases[] = {
      {"/", 500, "nest too deep"},
      {"/7/seven", 200, "<h1>Seven</h1>"},
      {"/no/such/page", 404, "404 page not found"},
      {"/", 500, "nest too deep"},  // the refusal is kept
      {"/7/seven", 200, "<h1>Seven</h1>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const e2e::Reply r = e2e::Fetch("GET", c.target);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << r.body;
    EXPECT_TRUE(web.Alive());
  }
  EXPECT_EQ(web.Stderr(), "");
}

}  // namespace
