// Handlers stuck in the database (a table held by LOCK TABLE in another session, the real
// PostgreSQL) wait on their own coroutines, many on one thread, while the not-found reply
// still comes at once.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/http/http.h"
#include "lib/sql/sql.h"
#include "tests/lib/http/client.h"
#include "tests/lib/sql/testenv.h"
#include "tests/support/listener.h"

namespace {

using namespace std::chrono_literals;
using http_test::RawClient;
using http_test::TestServer;
using Clock = std::chrono::steady_clock;

// Runs one statement on `db`; its error, if any.
base::Error Exec(sql::DB& db, const std::string& statement) {
  auto [stmt, err] = db.Prepare(statement);
  if (err) return err;
  auto [rows, qerr] = stmt->Query({});
  if (qerr) return qerr;
  while (rows->Next()) {
  }
  return rows->Err();
}

// Makes the scratch table `table`, readable by every role, and locks it in an open
// transaction of `holder`, which a ROLLBACK there ends.
void LockScratchTable(sql::DB& holder, const std::string& table) {
  ASSERT_FALSE(Exec(holder, "CREATE TABLE " + table + " (n int)")) << "scratch table";
  ASSERT_FALSE(Exec(holder, "GRANT SELECT ON " + table + " TO PUBLIC"));
  ASSERT_FALSE(Exec(holder, "BEGIN"));
  ASSERT_FALSE(Exec(holder, "LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE"));
}

TEST(DatabaseStall, LockedTableHoldsOnlyItsOwnPages) {
  const std::string table = "http_stall_" + std::to_string(::getpid());
  auto [holder, err] = sql::Open("postgres", sqltest::Dsn("TRUST"));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NO_FATAL_FAILURE(LockScratchTable(*holder, table));

  std::atomic<int> waiting{0};
  http::ServerOptions o = http_test::Options([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path != "/count") {
      http::ErrorReply(w, "404 page not found", 404);
      return;
    }
    // What a page does: log in (SCRAM), run one query, close.
    auto [db, oerr] = sql::Open("postgres", sqltest::Dsn("SCRAM"));
    if (oerr) return http::ErrorReply(w, oerr.Text(), 500);
    waiting++;  // logged in; preparing already needs the locked table
    auto [stmt, perr] = db->Prepare("SELECT count(*) FROM " + table);
    if (perr) return http::ErrorReply(w, perr.Text(), 500);
    std::int64_t n = -1;
    if (base::Error e = stmt->QueryRow({}).Scan(n)) return http::ErrorReply(w, e.Text(), 500);
    (void)w.Write("rows " + std::to_string(n));
  });
  o.io_threads = 1;
  TestServer srv(o);

  // Every reader's query waits in the database at once, all on one loop thread. (A dozen,
  // not hundreds: the cluster's connection slots are shared with the other tests.)
  constexpr int kReaders = 12;
  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<RawClient>(srv.port()));
    ASSERT_TRUE(readers.back()->Send("GET /count HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  const auto give_up = Clock::now() + 20s;
  while (waiting.load() < kReaders && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(waiting.load(), kReaders) << "every reader's query is in the database at once";

  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send("GET /nope HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(c.Read(false, 5s).status, 404);
    EXPECT_LT(Clock::now() - start, 2s);
  }

  ASSERT_FALSE(Exec(*holder, "ROLLBACK"));
  for (auto& c : readers) EXPECT_EQ(c->Read(false, 10s).body, "rows 0");
  EXPECT_FALSE(Exec(*holder, "DROP TABLE " + table));
}

// Pages stuck on a locked table past the write deadline: each client sees its connection
// closed while its query still waits (not when the handler ends), and the statement is not
// cancelled: it completes once the lock goes, and the handler runs on to its end.
TEST(DatabaseStall, WriteDeadlineClosesTheClientWhileItsQueryStillWaits) {
  const std::string table = "http_cut_" + std::to_string(::getpid());
  auto [holder, err] = sql::Open("postgres", sqltest::Dsn("TRUST"));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NO_FATAL_FAILURE(LockScratchTable(*holder, table));

  std::atomic<int> answered{0}, write_failed{0};
  http::ServerOptions o = http_test::Options([&](http::ResponseWriter& w, http::Request&) {
    auto [db, oerr] = sql::Open("postgres", sqltest::Dsn("SCRAM"));
    if (oerr) return http::ErrorReply(w, oerr.Text(), 500);
    auto [stmt, perr] = db->Prepare("SELECT count(*) FROM " + table);
    if (perr) return http::ErrorReply(w, perr.Text(), 500);
    std::int64_t n = -1;
    if (base::Error e = stmt->QueryRow({}).Scan(n)) return http::ErrorReply(w, e.Text(), 500);
    ++answered;
    if (w.Write("rows " + std::to_string(n))) ++write_failed;
  });
  o.write_timeout = 500ms;
  TestServer srv(o);

  constexpr int kReaders = 4;
  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<RawClient>(srv.port()));
    ASSERT_TRUE(readers.back()->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  for (auto& c : readers) {
    bool closed = false;
    EXPECT_EQ(c->ReadToClose(10s, &closed), "");
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(answered.load(), 0) << "the lock is still held: no query can have finished";

  ASSERT_FALSE(Exec(*holder, "ROLLBACK"));
  const auto give_up = Clock::now() + 20s;
  while (answered.load() < kReaders && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(answered.load(), kReaders) << "the statements ran on to their end";
  while (write_failed.load() < kReaders && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(write_failed.load(), kReaders) << "the late pages went nowhere";
  EXPECT_FALSE(Exec(*holder, "DROP TABLE " + table));
}

TEST(DatabaseStall, LoginDeadlineHoldsInsideTheServer) {
  // A "database" that accepts connections and never answers: the login's deadline
  // (connect_timeout) must end the wait of the handler's coroutine, not the loop's.
  const testsupport::Listener silent(16);
  ASSERT_TRUE(silent.ok());
  const std::string dsn = "host=127.0.0.1 port=" + std::to_string(silent.port()) +
                          " user=u dbname=d sslmode=disable connect_timeout=1";
  http::ServerOptions o = http_test::Options([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path != "/login") return http::ErrorReply(w, "404 page not found", 404);
    auto [db, oerr] = sql::Open("postgres", dsn);
    if (oerr) return http::ErrorReply(w, oerr.Text(), 500);
    auto [stmt, perr] = db->Prepare("SELECT 1");
    if (perr) return http::ErrorReply(w, perr.Text(), 500);
    std::int64_t one = 0;
    const base::Error serr = stmt->QueryRow({}).Scan(one);  // the first run logs in
    http::ErrorReply(w, serr ? serr.Text() : "logged in", 500);
  });
  o.io_threads = 1;
  TestServer srv(o);
  RawClient stuck(srv.port());
  const auto start = Clock::now();
  ASSERT_TRUE(stuck.Send("GET /login HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  // One loop only: the login waits on it, and the not-found reply still comes.
  RawClient other(srv.port());
  ASSERT_TRUE(other.Send("GET /nope HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(other.Read(false, 5s).status, 404);
  EXPECT_LT(Clock::now() - start, 900ms);
  const http_test::Reply r = stuck.Read(false, 10s);
  EXPECT_EQ(r.body, "sql: timeout expired while logging in\n");
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
