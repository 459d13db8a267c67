// The server when memory runs out: build/web limited to 512 MiB of address space (as under
// `prlimit --as`), twelve readers of a 20 MB article at once. A failed allocation costs only
// its page (a 500 with the client's error), never the process: it serves the next reader.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support.h"

namespace {

// Lowers the soft address-space limit while the server is started, so that it inherits it;
// the test process gets its own back at once (the hard limit stays as it was).
class InheritedLimit {
 public:
  explicit InheritedLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_AS, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_AS, &lower) == 0;
  }
  ~InheritedLimit() { ::setrlimit(RLIMIT_AS, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST(SiteMemory, LimitedServerSurvivesReadersOfALargeArticle) {
  if (std::string why = e2e::MissingPrerequisite(); !why.empty()) {
    if (std::getenv("CI")) FAIL() << why;
    GTEST_SKIP() << why;
  }
  const std::string app = "site_e2e_memory_" + std::to_string(::getpid());
  e2e::ScratchSchema schema(app);
  ASSERT_TRUE(schema.ok());
  ASSERT_TRUE(
      schema
          .Exec("insert into articles (id, title, content, slug, original_url, source_id)"
                " values (7, 'Velika', repeat(E'Jako dugačak tekst.\\n', 1000000),"
                " 'velika', 'https://vopa.example/7', 1),"
                " (8, 'Mala', 'Kratak tekst vijesti.', 'mala', 'https://vopa.example/8', 1)")
          .ok);
  {
    // A loop for every reader and more: their pages are spread over as many threads as
    // possible, each of which the allocator may give a heap of its own.
    ::setenv("WEB_LOOPS", "13", 1);
    std::optional<InheritedLimit> limit(std::in_place, 512u << 20);
    ASSERT_TRUE(limit->ok());
    e2e::WebProcess web(e2e::SiteTemplates(), schema.name(), app);
    // The server keeps the limit it started with for its life; the test, whose twelve
    // readers hold 20 MB replies at once, gets its own back before it reads a byte.
    limit.reset();
    ::unsetenv("WEB_LOOPS");
    if (!web.error().empty()) FAIL() << web.error();

    std::vector<e2e::Reply> replies(12);
    std::vector<std::thread> readers;
    for (auto& r : replies) {
      readers.emplace_back([&r] { r = e2e::Fetch("GET", "/7/velika", "", 60); });
    }
    for (auto& t : readers) t.join();
    int pages = 0, errors = 0, dropped = 0;
    for (const auto& r : replies) {
      // The page, the plain error reply of a page whose memory ran out, or a connection the
      // server had to close when an allocation of its own failed: each costs one reader.
      if (!r.error.empty()) {
        ++dropped;
      } else if (r.status == 200) {
        ++pages;
        EXPECT_GT(r.body.size(), 20'000'000u);
      } else {
        // The client's error for the step that ran out: most often the allocation itself,
        // sometimes what it made fail first (the random bytes of the login's nonce).
        ++errors;
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body.rfind("sql: no ", 0), 0u) << r.body;
      }
    }
    EXPECT_EQ(pages + errors + dropped, 12);
    std::cout << pages << " pages, " << errors << " error replies, " << dropped
              << " connections closed\n"
              << web.Stderr();
    ASSERT_TRUE(web.Alive()) << web.Stderr();
    // A reader gets its error reply before its handler has closed the database handle, which
    // still reads past the rest of the 20 MB row: the burst is over when the server's last
    // database session of it has gone.
    EXPECT_EQ(e2e::ConnectionsLeft(app, std::chrono::seconds(10)), 0);
    const e2e::Reply after = e2e::Fetch("GET", "/8/mala");
    EXPECT_EQ(after.status, 200) << after.error << after.body;
    EXPECT_NE(after.body.find("Kratak tekst vijesti."), std::string::npos);
    EXPECT_TRUE(web.Alive()) << web.Stderr();
  }
}

}  // namespace
