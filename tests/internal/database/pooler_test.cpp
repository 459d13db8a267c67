// The article store through a real PgBouncer, in transaction and in session pooling, under
// concurrent mixed load: 32 clients, each page a new handle and login as the site does it,
// for about ten seconds per mode. Every reply must be the right one for its request: a
// statement split across server connections binds to another client's statement and, with
// parameters of the same types, silently returns another article.
//
// The poolers are the private instances of scripts/pgbouncer-test-setup (which the test command
// starts): transaction pooling on 127.0.0.1:6491, session pooling on 127.0.0.1:6492, both
// passing any database name through to the server on 127.0.0.1:5432. PgBouncer 1.18 accepts no
// `options` startup parameter, so the test's articles live in a scratch database of their own
// rather than a scratch schema.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/articles.h"
#include "internal/database/database.h"
#include "tests/internal/database/fixture.h"

namespace {

constexpr int kArticles = 200;  // ids 1..200 on 2022-03-07, 201..210 on the next day
constexpr int kClients = 32;
constexpr auto kDuration = std::chrono::seconds(10);

std::string SitePassword() {
  const char* repo = std::getenv("WEB_SOURCE_DIR");
  std::ifstream in(std::string(repo ? repo : ".") + "/.run/db-password");
  std::string line;
  std::getline(in, line);
  return line;
}

std::string Title(std::int64_t id) { return "Naslov " + std::to_string(id); }
std::string Slug(std::int64_t id) { return "clanak-" + std::to_string(id); }

// A database owned by the site's role holding `articles` with kArticles rows of one day and
// ten of the next; dropped, with the pooler's server connections to it, at the end.
class ScratchDatabase {
 public:
  ScratchDatabase() : name_(storetest::UniqueName("pooler_test")) {
    ok_ = storetest::Admin("CREATE DATABASE " + name_ +
                           " OWNER trelovanik TEMPLATE template0 ENCODING 'UTF8';")
              .has_value() &&
          storetest::Admin(
              "SET ROLE trelovanik;\n"
              "CREATE TABLE articles (id bigint primary key, title text not null, content text not "
              "null, "
              "slug text not null, original_url text not null, source_id bigint not null, "
              "created_at timestamp not null);\n"
              "INSERT INTO articles SELECT g, 'Naslov ' || g, 'Prvi red ' || g || E'\\nDrugi red ' "
              "|| g, "
              "'clanak-' || g, 'https://example.com/' || g, 1 + g % 2, "
              "timestamp '2022-03-07 00:00:00' + g * interval '1 minute' FROM generate_series(1, " +
                  std::to_string(kArticles + 10) +
                  ") g;\n"
                  "UPDATE articles SET created_at = created_at + interval '1 day' WHERE id > " +
                  std::to_string(kArticles) + ";",
              name_)
              .has_value();
  }
  ~ScratchDatabase() { storetest::Admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE);"); }
  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }

 private:
  std::string name_;
  bool ok_ = false;
};

struct Mode {
  const char* name;
  int port;
};
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name << " pooling on port " << m.port; }

class Pooler : public ::testing::TestWithParam<Mode> {};

// One page's worth of work on a new handle; returns what was wrong with the reply, if anything.
std::string OnePage(const std::string& dsn, std::uint64_t n, std::int64_t id, bool& failed) {
  auto [db, err] = sql::Open("postgres", dsn);
  if (err) {
    failed = true;
    return err.Text();
  }
  std::string wrong;
  if (n % 8 == 0) {  // the home page's query
    base::Civil c;
    c.year = 2022;
    c.month = 3;
    c.day = 7;
    c.hour = 12;
    auto [list, lerr] = database::ArticlesForDay(*db, base::FromCivil(c, 0));
    if (lerr) {
      failed = true;
      wrong = lerr.Text();
    } else if (list.size() != static_cast<std::size_t>(kArticles)) {
      wrong = "home: " + std::to_string(list.size()) + " articles";
    } else {
      for (std::size_t i = 0; i < list.size() && wrong.empty(); ++i) {
        const std::int64_t want = kArticles - static_cast<std::int64_t>(i);
        if (list[i].ID != want || list[i].Title != Title(want) || list[i].Slug != Slug(want)) {
          wrong = "home: row " + std::to_string(i) + " is article " + std::to_string(list[i].ID);
        }
      }
    }
  } else if (n % 8 == 1) {  // an article whose slug does not match: not found
    auto [a, aerr] = database::ArticleByID(*db, id, Slug(id + 1));
    if (aerr.Text() != sql::kErrNoRows) {
      failed = static_cast<bool>(aerr);  // any other error; no error at all is a wrong reply
      wrong = "wrong slug: " + (aerr ? aerr.Text() : "article " + std::to_string(a.ID));
    }
  } else {
    auto [a, aerr] = database::ArticleByID(*db, id, Slug(id));
    const std::string content =
        "Prvi red " + std::to_string(id) + "<br>\nDrugi red " + std::to_string(id);
    if (aerr) {
      failed = true;
      wrong = aerr.Text();
    } else if (a.ID != id || a.Title != Title(id) || a.Slug != Slug(id) ||
               a.Content.text != content || a.SourceId != 1 + id % 2) {
      wrong = "asked for " + std::to_string(id) + ", got article " + std::to_string(a.ID);
    }
  }
  if (base::Error cerr = db->Close()) {
    failed = true;
    if (wrong.empty()) wrong = cerr.Text();
  }
  return wrong;
}

TEST_P(Pooler, MixedPagesUnderConcurrentLoadAllGetTheirOwnReply) {
  const Mode mode = GetParam();
  const std::string password = SitePassword();
  ASSERT_FALSE(password.empty()) << "no .run/db-password: run scripts/postgres-setup";
  ScratchDatabase scratch;
  ASSERT_TRUE(scratch.ok());
  const std::string dsn =
      database::psqlInfo("127.0.0.1", mode.port, "trelovanik", password, scratch.name());
  {
    auto [db, err] = sql::Open("postgres", dsn);
    ASSERT_FALSE(err);
    auto [a, aerr] = database::ArticleByID(*db, 7, Slug(7));
    ASSERT_FALSE(aerr) << aerr.Text() << " (is the " << mode.name
                       << " pooler of scripts/pgbouncer-test-setup running on " << mode.port
                       << "?)";
    ASSERT_EQ(a.ID, 7);
  }

  std::atomic<std::uint64_t> pages{0}, errors{0}, mismatches{0};
  std::mutex mu;
  std::vector<std::string> samples;
  const auto until = std::chrono::steady_clock::now() + kDuration;
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<std::uint64_t>(t) * 7919 + 1);
      std::uniform_int_distribution<std::int64_t> pick(1, kArticles);
      for (std::uint64_t n = static_cast<std::uint64_t>(t);
           std::chrono::steady_clock::now() < until; n += 3) {
        bool failed = false;
        const std::string wrong = OnePage(dsn, n, pick(rng), failed);
        pages.fetch_add(1);
        if (wrong.empty()) continue;
        (failed ? errors : mismatches).fetch_add(1);
        std::lock_guard lock(mu);
        if (samples.size() < 5) samples.push_back(wrong);
      }
    });
  }
  for (auto& c : clients) c.join();

  std::string first;
  for (const auto& s : samples) first += "\n  " + s;
  EXPECT_EQ(errors.load(), 0u) << mode.name << ": " << errors << " failed pages of " << pages
                               << first;
  EXPECT_EQ(mismatches.load(), 0u)
      << mode.name << ": " << mismatches << " wrong replies of " << pages << first;
  EXPECT_GE(pages.load(), static_cast<std::uint64_t>(kClients)) << mode.name;
  std::printf("%s pooling: %llu pages by %d clients in %lld s\n", mode.name,
              static_cast<unsigned long long>(pages.load()), kClients,
              static_cast<long long>(kDuration.count()));
}

INSTANTIATE_TEST_SUITE_P(PgBouncer, Pooler,
                         ::testing::Values(Mode{"transaction", 6491}, Mode{"session", 6492}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
