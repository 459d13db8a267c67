// Load on the article page: 200 clients at once for 10 s against build/web and the real
// database. Every request must get its whole page or a whole error reply (the database may
// refuse logins beyond its connection limit); the process must survive, and once the load
// is gone no connection of it may be left open.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/support.h"

namespace {

TEST(SiteLoad, TwoHundredClientsOnTheArticlePage) {
  if (std::string why = e2e::MissingPrerequisite(); !why.empty()) {
    // The test command installs and starts everything: under CI a missing piece is a failure.
    if (std::getenv("CI")) FAIL() << why;
    GTEST_SKIP() << why;
  }
  const std::string app = "site_e2e_load_" + std::to_string(::getpid());
  e2e::ScratchSchema schema(app);
  ASSERT_TRUE(schema.ok());
  ASSERT_TRUE(
      schema
          .Exec("insert into articles (id, title, content, slug, original_url, source_id)"
                " values (42, 'Pod opterećenjem', E'Prvi red.\\nDrugi red.', 'pod-opterecenjem',"
                " 'https://vopa.example/42', 1)")
          .ok);
  e2e::WebProcess web(e2e::SiteTemplates(), schema.name(), app);
  ASSERT_EQ(web.error(), "");

  constexpr int kClients = 200;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::atomic<long> pages{0}, error_replies{0}, broken{0};
  std::mutex mu;
  std::string sample;  // the first broken reply, for the failure message
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        e2e::Reply r = e2e::Fetch("GET", "/42/pod-opterecenjem", "", 60);
        const bool page = r.error.empty() && r.status == 200 &&
                          r.body.find("<h1>Pod opterećenjem</h1>") != std::string::npos &&
                          r.body.size() > 7 && r.body.substr(r.body.size() - 8) == "</html>\n";
        const bool error_reply = r.error.empty() && r.status == 500 &&
                                 r.Header("content-type") == "text/plain; charset=utf-8" &&
                                 r.body.size() > 1 && r.body.back() == '\n';
        if (page) {
          ++pages;
        } else if (error_reply) {
          ++error_replies;
        } else {
          ++broken;
          std::lock_guard<std::mutex> lock(mu);
          if (sample.empty())
            sample = std::to_string(r.status) + " " + r.error + ": " + r.body.substr(0, 200);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  std::printf("load: %ld pages, %ld error replies, %ld broken\n", pages.load(),
              error_replies.load(), broken.load());

  EXPECT_EQ(broken.load(), 0) << sample;
  EXPECT_GT(pages.load(), 0);
  EXPECT_TRUE(web.Alive()) << web.Stderr();
  EXPECT_EQ(e2e::ConnectionsLeft(app), 0);
  e2e::Reply after = e2e::Fetch("GET", "/42/pod-opterecenjem");
  EXPECT_EQ(after.status, 200) << after.error << after.body;
}

}  // namespace
