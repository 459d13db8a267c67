// Throughput of what every article page does to the database: Connect, ArticleByID, Close,
// from many threads at once for a fixed time. Prints operations per second on one line.
//   bench_sql_store THREADS SECONDS ID SLUG
// The password comes from DB_PASSWORD / DB_PASSWORD_FILE; PGOPTIONS may pick the schema.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/articles.h"
#include "internal/database/database.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s THREADS SECONDS ID SLUG\n", argv[0]);
    return 2;
  }
  const int threads = std::atoi(argv[1]);
  const double seconds = std::atof(argv[2]);
  const std::int64_t id = std::atoll(argv[3]);
  const std::string slug = argv[4];
  if (base::Error err = database::LoadPasswordSetting()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }

  std::atomic<bool> stop{false};
  std::atomic<long> ops{0}, failures{0};
  std::atomic<bool> reported{false};
  auto worker = [&] {
    long mine = 0, bad = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      auto [db, err] = database::Connect();
      if (!err) {
        auto [article, qerr] = database::ArticleByID(*db, id, slug);
        err = qerr;
        if (base::Error cerr = db->Close(); !err) err = cerr;
      }
      if (err) {
        ++bad;
        if (!reported.exchange(true)) std::fprintf(stderr, "first error: %s\n", err.Text().c_str());
      } else {
        ++mine;
      }
    }
    ops += mine;
    failures += bad;
  };

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(worker);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f ops/s (%ld ops, %ld errors, %d threads, %.1f s)\n", ops / elapsed, ops.load(),
              failures.load(), threads, elapsed);
  return failures == 0 ? 0 : 1;
}
