// One Pages object and its route table serving from many threads at once, as the server's
// workers do: each request opens its own (fake) handle, the template set is shared, and every
// reply is the one its own request asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/pages.h"
#include "internal/server/routes.h"
#include "tests/support/recorder.h"

namespace {

// Counts of the stores made and destroyed, kept outside the class so that they outlive every
// request. They are atomic because the constructors and destructors run on eight threads at once.
std::atomic<int> opened{0}, closed{0};

model::DisplayArticle Record(std::int64_t id, std::string slug, std::string title) {
  model::DisplayArticle a;
  a.ID = id;
  a.Slug = std::move(slug);
  a.Title = std::move(title);
  return a;
}

class Store final : public server::ArticleStore {
 public:
  Store() { ++opened; }
  ~Store() override { ++closed; }
  // The day's number serves as the article's ID, so the page shows which day its own request asked
  // for: /dan/2026-02-13 lists the ID 13.
  base::Result<std::vector<model::DisplayArticle>> ArticlesForDay(const base::Time& day) override {
    return {{Record(base::ToCivil(day).day, std::string(1, 'd'), std::string())}, {}};
  }
  base::Result<model::DisplayArticle> ArticleByID(std::int64_t id,
                                                  const std::string& slug) override {
    // The title repeats the ID, 3006 giving "T3006", so a reply mixed up with another thread's
    // shows in its body.
    return {Record(id, slug, std::string(1, 'T').append(std::to_string(id))), {}};
  }
  base::Result<std::vector<model::DisplayArticle>> LatestArticles(std::int64_t) override {
    return {{}, {}};
  }
  base::Result<std::vector<model::ArticleLink>> NewsSince(const base::Time&,
                                                          std::int64_t) override {
    return {{}, {}};
  }
  base::Result<model::DayNeighbours> Neighbours(const base::Time&) override { return {{}, {}}; }
  base::Result<std::vector<model::ArticleLink>> ArticleLinksSince(const base::Time&,
                                                                  std::int64_t) override {
    return {{}, {}};
  }
};

TEST(PagesConcurrency, ManyThreadsOneObject) {
  server::TemplateSet ts;
  ts.set = std::make_unique<htmltemplate::Set>("");
  ASSERT_FALSE(ts.set->Parse(
      "p.html",
      R"({{define "homeHTML"}}<!DOCTYPE html>{{range .articles}}{{.ID}}{{end}}|{{.day}}{{end}})"
      R"({{define "articleHTML"}}<!DOCTYPE html>{{.article.Title}} {{.canonical}}{{end}})"));
  // The clock a named lambda: clang-format 14 and 19 lay the call out alike.
  const auto now = [] { return base::FromCivil(base::Civil{2026, 3, 7, 10, 0, 0, 0}, 0); };
  // Built once, before any thread starts, and then shared by all of them through the route table.
  const server::Pages pages(
      [] {
        return base::Result<std::unique_ptr<server::ArticleStore>>(std::make_unique<Store>(),
                                                                   base::Error());
      },
      ts, now);
  const auto routes = server::CreateRoutes(pages);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while the thread runs.
    // The rest is captured by reference and must outlive the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // No two requests share a number: thread 3 counts from 3000 to 3199. The days run from 10
        // to 17, two digits each and all before the clock's 7 March.
        const std::string n = std::to_string(t * 1000 + i), day = std::to_string(10 + t);
        std::string path, want = "<!DOCTYPE html>";
        switch (i % 3) {
          case 0:
            path.append("/").append(n).append("/s");
            want.append("T").append(n).append(" http://127.0.0.1:8080").append(path);
            break;
          case 1:
            path.append("/dan/2026-02-").append(day);
            want.append(day).append("|2026-02-").append(day);
            break;
          default:
            path = "/";
            // The home page lists the clock's day, 7, and leaves .day empty, hence nothing after
            // the bar.
            want.append("7|");
        }
        testsupport::Recorder rec;
        http::Request req;
        req.method = "GET";
        req.target = req.raw_path = req.path = path;
        routes->ServeHTTP(rec, req);
        // A mismatch is only counted here, and the total is checked once on the main thread.
        if (rec.status() != 200 || rec.body() != want) ++wrong;
      }
    });
  }
  // The counters are final only after every thread has been joined.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // 8 threads times 200 requests, with one store opened for each.
  EXPECT_EQ(opened.load(), 1600);
  EXPECT_EQ(closed.load(), 1600);
}

}  // namespace
