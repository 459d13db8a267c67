// One router read by many threads at once, as every connection of the server reads it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/router/router.h"
#include "tests/support/recorder.h"

namespace {

// Eight threads send requests through one router without a lock, after all routes are registered.
// Each thread mixes matches, a not-found path and a redirect, and a shared atomic counts replies
// that differ from the expected status or body.
TEST(RouterConcurrency, SharedRouterServesThreadsAtOnce) {
  router::Router r;
  r.Handle("/", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("root"); });
  r.Handle("/{id:[0-9]+}/{slug}", [](http::ResponseWriter& w, http::Request& req) {
    (void)w.Write(std::string(req.PathValue("id")) + ":" + std::string(req.PathValue("slug")));
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Ids never repeat across threads, since i stays below 1000: thread 2 at i = 7 uses 2007.
        // A value mixed up between threads would therefore show in the body.
        const std::string id = std::to_string(t * 1000 + i);
        struct {
          std::string path, body;
          int status;
        } const cases[] = {
            {"/" + id + "/s" + id, id + ":s" + id, 200},
            {"/", "root", 200},
            {"/x" + id, "404 page not found\n", 404},
            {"//" + id + "/s", "", 301},
        };
        for (const auto& c : cases) {
          testsupport::Recorder rec;
          http::Request req;
          req.path = c.path;
          r.ServeHTTP(rec, req);
          if (rec.status() != c.status || rec.body() != c.body) ++wrong;
        }
      }
    });
  }
  // Joining first makes the final count complete.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
