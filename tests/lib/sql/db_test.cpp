// The client against the real PostgreSQL server (15 or 17) and the roles of
// scripts/postgres-test-roles.
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "lib/base/heap.h"
#include "lib/sql/sql.h"
#include "tests/lib/sql/testenv.h"
#include "tests/support/sanitized.h"  // WEB_SANITIZED

namespace {

using sqltest::Dsn;
using sqltest::Role;

// Runs the SQL client end to end against a live PostgreSQL server: logins, session settings,
// scanning, time stamps, streaming and the ways a session ends. The tests share no handle; they
// open their own through OpenOrDie, and most then go through the local QueryRow, which prepares,
// runs and scans one row and returns a single error. One combines the two for a single text value
// on a fresh connection. Settings made with SET live as long as the connection, so tests that
// depend on them keep to one handle.
class Db : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so a missing role file gives this
  // hint instead of a string of login errors.
  void SetUp() override {
    ASSERT_FALSE(Role("SQLTEST_SCRAM_PASSWORD").empty())
        << "no .run/test-roles.env under WEB_SOURCE_DIR: run scripts/postgres-test-roles";
  }
};

// A failed Open is recorded but does not stop the test, because ASSERT macros need a function
// returning void. The move on return is required: a structured binding is not moved implicitly,
// and a unique_ptr cannot be copied.
std::unique_ptr<sql::DB> OpenOrDie(const std::string& dsn) {
  auto [db, err] = sql::Open("postgres", dsn);
  EXPECT_FALSE(err) << err.Text();
  return std::move(db);
}

// Runs `query` on `db` and scans its first row into `dest`.
base::Error QueryRow(sql::DB& db, const std::string& query, const std::vector<sql::Param>& params,
                     const std::vector<sql::Dest>& dest) {
  // Errors of the run are held in the row and come out of ScanInto, so the one returned error
  // covers preparing, running and scanning.
  auto [stmt, err] = db.Prepare(query);
  if (err) return err;
  return stmt->QueryRow(params).ScanInto(dest);
}

// Failures come back as text with an "error: " prefix, so a caller's string comparison fails and
// shows the reason. Each call logs in anew, which makes the current environment and connection
// string take effect.
std::string One(const std::string& dsn, const std::string& query) {
  auto db = OpenOrDie(dsn);
  std::string v;
  base::Error e = QueryRow(*db, query, {}, {&v});
  return e ? "error: " + e.Text() : v;
}

TEST_F(Db, EachLoginMethod) {
  // The method name picks both the connection string and the expected user: "MD5" is checked
  // against SQLTEST_MD5_USER. Comparing with current_user proves which role the server let in, not
  // just that a login worked.
  for (std::string method : {"SCRAM", "MD5", "PASSWORD", "TRUST"}) {
    auto db = OpenOrDie(Dsn(method));
    std::string user;
    std::int64_t n = 0;
    base::Error e =
        QueryRow(*db, "select current_user::text, $1::int8 * 2", {std::int64_t{21}}, {&user, &n});
    ASSERT_FALSE(e) << method << ": " << e.Text();
    EXPECT_EQ(user, Role("SQLTEST_" + method + "_USER"));
    EXPECT_EQ(n, 42);
  }
}

// The real server's methods under require_auth=scram-sha-256 (the site's setting): only the
// SCRAM role gets in; the others are refused as the server asks, before any answer.
TEST_F(Db, RequireAuthAgainstTheRealServer) {
  struct Case {
    const char* method;
    std::string error;  // empty: logs in
  } cases[] = {
      {"SCRAM", ""},
      {"MD5",
       "sql: the server asked for an MD5 password, which require_auth=scram-sha-256 does "
       "not allow"},
      {"PASSWORD",
       "sql: the server asked for a cleartext password, which "
       "require_auth=scram-sha-256 does not allow"},
      {"TRUST",
       "sql: the server did not ask for a password, which require_auth=scram-sha-256 "
       "does not allow"},
  };
  for (const Case& c : cases) {
    auto db = OpenOrDie(Dsn(c.method, "require_auth=scram-sha-256"));
    std::string user;
    const base::Error e = QueryRow(*db, "select current_user::text", {}, {&user});
    EXPECT_EQ(e.Text(), c.error) << c.method;
    if (!c.error.empty()) {
      EXPECT_EQ(e.Kind(), base::ErrorKind::kAuthentication) << c.method;
    }
  }
  // Negated: everything but the cleartext password.
  EXPECT_EQ(One(Dsn("MD5", "require_auth=!password"), "select current_user::text"),
            Role("SQLTEST_MD5_USER"));
  EXPECT_EQ(One(Dsn("TRUST", "require_auth=!password"), "select current_user::text"),
            Role("SQLTEST_TRUST_USER"));
}

TEST_F(Db, LoginFailures) {
  const std::string free_port = [] {
    // A port nobody listens on: bound once to learn it, then released.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which asks the kernel to choose a free one; getsockname then reads back
    // its choice.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return std::to_string(ntohs(a.sin_port));
  }();
  // The quote, backslash and spaces exercise the quoting of connection strings, and the word
  // "wrong" is the marker looked for in the error texts below.
  const std::string wrong = "x' y\\z wrong";
  struct Case {
    // Only the start of the message is compared with `error`, since the end can depend on the
    // system, as with the resolver's reason after "cannot resolve host".
    std::string dsn;
    std::string error;
  } cases[] = {
      {"host=127.0.0.1 port=5432 dbname=sqltest user=sqltest_scram password=" +
           sqltest::Quote(wrong),
       "FATAL:  password authentication failed for user \"sqltest_scram\""},
      {"host=127.0.0.1 port=5432 dbname=sqltest user=sqltest_md5 password=" + sqltest::Quote(wrong),
       "FATAL:  password authentication failed for user \"sqltest_md5\""},
      {"host=127.0.0.1 port=5432 dbname=sqltest user=sqltest_password password=" +
           sqltest::Quote(wrong),
       "FATAL:  password authentication failed for user \"sqltest_password\""},
      {"host=127.0.0.1 port=5432 dbname=sqltest user=sqltest_scram",
       "sql: the server asks for a password for user \"sqltest_scram\", but none was given"},
      {"host=127.0.0.1 port=" + free_port + " user=u password=" + sqltest::Quote(wrong),
       "sql: cannot connect to host \"127.0.0.1\" port " + free_port +
           ": dial tcp 127.0.0.1:" + free_port + ": Connection refused"},
      {Dsn("SCRAM", "sslmode=require"),
       "sql: sslmode \"require\" is not supported: this client speaks unencrypted TCP only (use "
       "sslmode=disable)"},
      {Dsn("SCRAM", "colour=blue"), "sql: invalid connection option after the password"},
      {"colour=blue " + Dsn("SCRAM"), "sql: invalid connection option \"colour\""},
      {"host=no-such-host.invalid user=u", "sql: cannot resolve host \"no-such-host.invalid\": "},
  };
  for (const auto& c : cases) {
    // Open records the string only and Prepare checks the text only: every failure shows in
    // the first run of a statement.
    auto [db, oerr] = sql::Open("postgres", c.dsn);
    ASSERT_FALSE(oerr) << oerr.Text();
    auto [stmt, perr] = db->Prepare("select 1");
    ASSERT_FALSE(perr) << perr.Text();
    std::int64_t n = 0;
    const base::Error err = stmt->QueryRow({}).Scan(n);
    EXPECT_EQ(err.Text().substr(0, c.error.size()), c.error) << c.dsn;
    // Neither the made-up password nor the real one may show up in a message. The two colour=blue
    // cases reflect this: an unknown option before the password is named, one after it is not.
    EXPECT_EQ(err.Text().find("wrong"), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find(Role("SQLTEST_SCRAM_PASSWORD")), std::string::npos);
  }
  // An unknown driver is the one failure here that Open itself reports.
  EXPECT_EQ(sql::Open("mysql", "x").second.Text(),
            "sql: unknown driver \"mysql\" (forgotten import?)");
}

TEST_F(Db, EnvironmentSettings) {
  // The four settings are joined with '|'. The last part is where the server got its time zone
  // from, and it reads "client" when the value came with the connection's startup.
  const std::string q =
      "select current_setting('TimeZone') || '|' || current_setting('application_name') || '|' || "
      "current_setting('search_path') || '|' || (select source from pg_settings where name = "
      "'TimeZone')";
  // No PGTZ: the server's own default zone, not one the client chose.
  const std::string plain = One(Dsn("SCRAM"), q);
  EXPECT_EQ(plain.find("|client"), std::string::npos) << plain;
  ::setenv("PGTZ", "Asia/Kolkata", 1);
  ::setenv("PGAPPNAME", "sqltest app", 1);
  ::setenv("PGOPTIONS", "-c search_path=sqltest_schema", 1);
  // The variables must be set before One connects, and they are removed afterwards because the
  // tests of this binary share one process environment.
  const std::string from_env = One(Dsn("SCRAM"), q);
  // The string names an application and a search path but no zone, so the first two override the
  // environment while PGTZ still applies.
  const std::string string_wins =
      One(Dsn("SCRAM", "application_name='from string' options='-c search_path=s2'"), q);
  ::unsetenv("PGTZ");
  ::unsetenv("PGAPPNAME");
  ::unsetenv("PGOPTIONS");
  EXPECT_EQ(from_env, "Asia/Kolkata|sqltest app|sqltest_schema|client");
  EXPECT_EQ(string_wins, "Asia/Kolkata|from string|s2|client");
}

// The startup options ask for LATIN1, yet the session must report UTF8. Otherwise text outside
// ASCII, such as "héllo wörld" in ScanEachType, would arrive in another encoding.
TEST_F(Db, ClientSettingsWinOverTheDatabase) {
  // DateStyle and encoding are the client's whatever the session default says.
  EXPECT_EQ(One(Dsn("SCRAM", "options='-c DateStyle=German,DMY -c client_encoding=LATIN1'"),
                "select current_setting('client_encoding')"),
            "UTF8");
}

TEST_F(Db, ScanEachType) {
  auto db = OpenOrDie(Dsn("SCRAM"));
  std::string s;
  std::int64_t n = 0;
  base::Time t;
  // The cases share three destinations, and the loop checks the error text only. The numeric case
  // lies above the 64-bit maximum 9223372036854775807, which has a case of its own that scans.
  struct Case {
    std::string expr;
    sql::Dest dest;
    std::string error;  // empty: scans
  } cases[] = {
      {"'héllo wörld'::text", &s, ""},
      {"''::text", &s, ""},
      {"null::text", &s,
       "sql: Scan error on column index 0, name \"v\": converting NULL to string is unsupported"},
      {"9223372036854775807::int8", &n, ""},
      {"(-2147483648)::int4", &n, ""},
      {"null::int8", &n,
       "sql: Scan error on column index 0, name \"v\": converting NULL to int is unsupported"},
      {"12345678901234567890::numeric", &n,
       "sql: Scan error on column index 0, name \"v\": value \"12345678901234567890\" does not fit "
       "in a 64-bit "
       "integer"},
      {"'2022-03-07 12:00:00+00'::timestamptz", &t, ""},
      {"'2022-03-07 12:00:00'::timestamp", &t, ""},
      {"null::timestamptz", &t,
       "sql: Scan error on column index 0, name \"v\": converting NULL to time is unsupported"},
      {"'infinity'::timestamptz", &t,
       "sql: Scan error on column index 0, name \"v\": value \"infinity\" does not fit in a time "
       "stamp (infinite)"},
      {"42::int8", &s, ""},  // any column reads as text
  };
  for (const auto& c : cases) {
    // A base::Error without an error has an empty text, so one comparison serves successes and
    // failures alike. The alias "v" is the column name the messages quote.
    EXPECT_EQ(QueryRow(*db, "select " + c.expr + " as v", {}, {c.dest}).Text(), c.error) << c.expr;
  }
  // Bound values need no SQL quoting, so the quote and backslash go through as they are. The
  // string destination is listed twice; columns one and three both land in it.
  ASSERT_FALSE(QueryRow(*db, "select $1::text, $2::int8, $3::text",
                        {"a'b\\c", std::int64_t{-7}, ""}, {&s, &n, &s}));
  EXPECT_EQ(n, -7);
  // In SQL the doubled quotes make the column name b "q", and the message escapes those quotes
  // with backslashes. Column 0 scans, so the NULL is reported at index 1.
  EXPECT_EQ(QueryRow(*db, "select 1 as a, null::text as \"b \"\"q\"\"\"", {}, {&n, &s}).Text(),
            "sql: Scan error on column index 1, name \"b \\\"q\\\"\": converting NULL to string is "
            "unsupported");
  EXPECT_EQ(QueryRow(*db, "select 1, 2", {}, {&n}).Text(),
            "sql: expected 2 destination arguments in Scan, not 1");
  EXPECT_EQ(QueryRow(*db, "select 1 where false", {}, {&n}).Text(), "sql: no rows in result set");
  // The client does not compare the number of parameters with the placeholders; the "ERROR:"
  // prefix shows that the server found the mismatch.
  EXPECT_EQ(QueryRow(*db, "select $1::int", {}, {&n}).Text(),
            "ERROR:  bind message supplies 0 parameters, but prepared statement \"\" requires 1");
  // The protocol counts parameters in 16 bits, at most 65535, so the client refuses 70000 itself,
  // as the "sql:" prefix shows.
  EXPECT_EQ(
      QueryRow(*db, "select $1::int", std::vector<sql::Param>(70000, std::int64_t{1}), {&n}).Text(),
      "sql: too many parameters (70000)");
  EXPECT_EQ(QueryRow(*db, "select $1::int", {"abc"}, {&n}).Text(),
            "ERROR:  invalid input syntax for type integer: \"abc\"");
  EXPECT_EQ(QueryRow(*db, "selec 1", {}, {&n}).Text(), "ERROR:  syntax error at or near \"selec\"");
  // After all those errors the connection still serves.
  ASSERT_FALSE(QueryRow(*db, "select 5", {}, {&n}));
  EXPECT_EQ(n, 5);
}

// This is the server's half of the check; StatementIsOneBatch looks for the same "ISO, MDY" in the
// startup message.
TEST_F(Db, DateStyleIsTheOneTheServerReports) {
  // A pooler compares what the client asked for with what the server reports and, if they
  // differ, sends a SET before every transaction it hands the client.
  EXPECT_EQ(One(Dsn("SCRAM"), "select current_setting('DateStyle')"), "ISO, MDY");
}

TEST_F(Db, TimestampsMatchTheServer) {
  // The server's own epoch and offset for values it prints in awkward zones, under every ISO
  // variant of the date style (a pooled server connection may carry another client's).
  auto db = OpenOrDie(Dsn("SCRAM"));
  // The settings must be made on `db` itself, since they hold for that session only. A failed
  // ASSERT in here leaves the lambda, not the test.
  auto exec = [&](const std::string& text) {
    auto [set, err] = db->Prepare(text);
    ASSERT_FALSE(err) << err.Text();
    auto [rows, qerr] = set->Query({});
    ASSERT_FALSE(qerr) << text << ": " << qerr.Text();
    ASSERT_FALSE(rows->Close());
  };
  const char* styles[] = {"ISO, MDY", "ISO, DMY", "ISO, YMD"};
  const char* zones[] = {"UTC", "Asia/Kolkata", "America/St_Johns", "Europe/Amsterdam",
                         "Pacific/Chatham"};
  // The values cover a BC year, a five-digit year, fractions of a second before 1970, and a date
  // in 1900, when a zone's offset could include odd seconds.
  const char* values[] = {"2022-03-07 12:34:56.789012+00", "1900-01-01 00:00:00+00",
                          "0044-03-15 12:00:00+00 BC",     "0999-12-31 23:59:59.999999+00",
                          "20000-06-01 00:00:00+00",       "2024-02-29 23:00:00-05",
                          "2022-12-03 01:02:03+00"};
  for (const char* style : styles) {
    for (const char* zone : zones) {
      exec(std::string("set datestyle = '") + style + "'");
      exec(std::string("set timezone = '") + zone + "'");
      for (const char* v : values) {
        base::Time tz, plain;
        std::int64_t sec = 0, usec = 0, off = 0;
        // The server computes the expected numbers, so the client's calendar arithmetic is not
        // checked against itself. Flooring keeps the fraction positive before 1970. The
        // microseconds field includes whole seconds, so 56.789012 s gives 56789012, and the
        // remainder 789012 is the fraction.
        base::Error e = QueryRow(*db,
                                 "select $1::timestamptz, $1::timestamptz::timestamp, "
                                 "floor(extract(epoch from $1::timestamptz))::int8, "
                                 "(extract(microseconds from $1::timestamptz)::int8 % 1000000), "
                                 "extract(timezone from $1::timestamptz)::int8",
                                 {std::string(v)}, {&tz, &plain, &sec, &usec, &off});
        ASSERT_FALSE(e) << style << " " << zone << " " << v << ": " << e.Text();
        EXPECT_EQ(tz.sec, sec) << style << " " << zone << " " << v;
        EXPECT_EQ(tz.nsec, usec * 1000) << zone << " " << v;
        // Offsets are in seconds east of UTC: 19800 for Asia/Kolkata in 2022. The wall reading
        // there is 19800 seconds ahead, hence the sum expected of `plain` below.
        EXPECT_EQ(tz.offset, off) << zone << " " << v;
        // Without zone: the same wall reading, taken at offset 0.
        EXPECT_EQ(plain.sec, sec + off) << zone << " " << v;
        EXPECT_EQ(plain.offset, 0);
      }
    }
  }
}

TEST_F(Db, RowsStreamAndCloseEarly) {
  auto db = OpenOrDie(Dsn("SCRAM"));
  auto [many, err] = db->Prepare("select g, repeat('x', 100) from generate_series(1, $1::int) g");
  ASSERT_FALSE(err) << err.Text();
  auto [other, err2] = db->Prepare("select $1::text || '!'");
  ASSERT_FALSE(err2) << err2.Text();
  {
    auto [rows, qerr] = many->Query({std::int64_t{50000}});
    ASSERT_FALSE(qerr) << qerr.Text();
    // The second column has no alias, so the server names it after the function.
    EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"g", "repeat"}));
    std::int64_t g = 0;
    std::string x;
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(rows->Next());
      ASSERT_FALSE(rows->Scan(g, x));
      EXPECT_EQ(g, i);
    }
    // Close with 49997 rows still unread is no error, but it ends the result: Next then returns
    // false and Scan reports the closed rows.
    EXPECT_FALSE(rows->Close());
    EXPECT_FALSE(rows->Next());
    EXPECT_EQ(rows->Scan(g, x).Text(), "sql: Rows are closed");
  }
  // Every run parses its own text: two statements of one handle take turns.
  std::string s;
  ASSERT_FALSE(other->QueryRow({"hi"}).Scan(s));
  EXPECT_EQ(s, "hi!");
  {
    // A result left unread is drained when the next statement needs the connection.
    auto [rows, qerr] = many->Query({std::int64_t{5000}});
    ASSERT_FALSE(qerr);
    ASSERT_TRUE(rows->Next());
    ASSERT_FALSE(other->QueryRow({"again"}).Scan(s));
    EXPECT_EQ(s, "again!");
    // The other statement ended this result after one of its 5000 rows, so Next has nothing more
    // to give. Callers that need every row must read them before using the handle again.
    EXPECT_FALSE(rows->Next());
  }
  auto [rows, qerr] = many->Query({std::int64_t{1000}});
  ASSERT_FALSE(qerr);
  int count = 0;
  while (rows->Next()) ++count;
  EXPECT_EQ(count, 1000);
  // Next returns false at the end and on failure alike; only Err tells them apart.
  EXPECT_FALSE(rows->Err());
}

// A row far larger than the connection's usual buffer: once its result has ended, the handle
// no longer holds the buffer it grew for it (a page sends long after its query, with the handle
// open), and its next large row is read as well as the first.
TEST_F(Db, ALargeRowsBufferGoesWithItsResult) {
#ifdef WEB_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory hides the client's";
#endif
  auto db = OpenOrDie(Dsn("SCRAM"));
  auto [big, err] = db->Prepare("select repeat('x', $1::int)");
  ASSERT_FALSE(err) << err.Text();
  constexpr std::int64_t kBytes = 48 << 20;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::size_t before = base::ResidentBytes();
    {
      std::string v;
      ASSERT_FALSE(big->QueryRow({kBytes}).Scan(v));
      ASSERT_EQ(v.size(), static_cast<std::size_t>(kBytes));
    }
    ::malloc_trim(0);
    const std::size_t after = base::ResidentBytes();
    EXPECT_LT(after, before + (8u << 20)) << "bytes before: " << before << ", after: " << after;
  }
}

TEST_F(Db, ErrorInTheMiddleOfAResult) {
  auto db = OpenOrDie(Dsn("SCRAM"));
  // The rows are 10/2 = 5 for g = 1 and 10/1 = 10 for g = 2; g = 3 divides by zero.
  auto [stmt, err] = db->Prepare("select 10 / (3 - g) from generate_series(1, 5) g");
  ASSERT_FALSE(err);
  auto [rows, qerr] = stmt->Query({});
  ASSERT_FALSE(qerr);
  std::vector<std::int64_t> got;
  std::int64_t v = 0;
  while (rows->Next()) {
    ASSERT_FALSE(rows->Scan(v));
    got.push_back(v);
  }
  // Rows that arrived before the error are still delivered, and the error shows only after them.
  EXPECT_EQ(got, (std::vector<std::int64_t>{5, 10}));
  EXPECT_EQ(rows->Err().Text(), "ERROR:  division by zero");
  // QueryRow asks the server for one row only: the failing third is never computed.
  EXPECT_EQ(stmt->QueryRow({}).Scan(v).Text(), "");
  EXPECT_EQ(v, 5);
  // A statement's error does not break the connection, so the same handle runs the next one.
  EXPECT_EQ(QueryRow(*db, "select 7", {}, {&v}).Text(), "");
  EXPECT_EQ(v, 7);
}

TEST_F(Db, CloseEndsTheBackend) {
  // The process id keeps the name apart from those of other test runs on the same server, which
  // the count below would otherwise include.
  const std::string app = "sqltest-close-" + std::to_string(::getpid());
  auto db = OpenOrDie(Dsn("SCRAM", "application_name=" + app));
  std::string s;
  // A connection is made at the first run of a statement, so without this query there might be no
  // backend to end.
  ASSERT_FALSE(QueryRow(*db, "select 'x'", {}, {&s}));
  auto [stmt, err] = db->Prepare("select 1");
  ASSERT_FALSE(err);
  // The result stays unread on purpose: Close must cope with it, and the rows must then report the
  // closed database.
  auto [rows, qerr] = stmt->Query({});
  ASSERT_FALSE(qerr);
  EXPECT_FALSE(db->Close());
  EXPECT_FALSE(db->Close());  // idempotent
  EXPECT_EQ(db->Prepare("select 1").second.Text(), "sql: database is closed");
  EXPECT_EQ(stmt->Query({}).second.Text(), "sql: database is closed");
  EXPECT_FALSE(rows->Next());
  EXPECT_EQ(rows->Err().Text(), "sql: database is closed");

  auto watcher = OpenOrDie(Dsn("TRUST"));
  auto [count, cerr] =
      watcher->Prepare("select count(*) from pg_stat_activity where application_name = $1");
  ASSERT_FALSE(cerr) << cerr.Text();
  // Starting at -1 means a 0 can only have come from the server.
  std::int64_t n = -1;
  // The backend exits right after Terminate; give it a moment, but not for ever.
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(count->QueryRow({app}).Scan(n));
    if (n == 0) break;
    // With 100 tries the wait is about two seconds at most.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(n, 0);
}

// An ended session reports the server's own reason, which arrives before the end of file,
// whether the backend was idle between statements or running one. The handle stays broken
// with that same error.
TEST_F(Db, TerminatedBackendReportsTheServersReason) {
  enum class When { kIdle, kRunning };
  for (When when : {When::kIdle, When::kRunning}) {
    SCOPED_TRACE(static_cast<int>(when));
    auto db = OpenOrDie(Dsn("SCRAM"));
    std::int64_t pid = 0;
    // Besides giving the process id, this query opens the connection whose backend is to be ended.
    ASSERT_FALSE(QueryRow(*db, "select pg_backend_pid()", {}, {&pid}));
    // The backend has to be ended from a second session. Both use the same role, and PostgreSQL
    // lets a role terminate its own sessions.
    auto killer = OpenOrDie(Dsn("SCRAM"));
    auto terminate = [&] {
      std::string done;
      base::Error e =
          QueryRow(*killer, "select pg_terminate_backend($1::int)::text", {pid}, {&done});
      EXPECT_FALSE(e) << e.Text();
      EXPECT_EQ(done, "true");
    };
    auto [sleep, perr] = db->Prepare("select pg_sleep(30)::text");
    ASSERT_FALSE(perr);
    base::Error err;
    if (when == When::kIdle) {
      terminate();
      // The pause lets the server's last message and the end of file arrive before the client
      // writes again, so the client must find a reason that is already waiting.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string s;
      err = sleep->QueryRow({}).Scan(s);
    } else {
      // The main thread blocks in the sleeping statement, so another thread has to end it. That
      // thread uses only `killer`, which keeps each handle to one thread at a time.
      std::thread t([&] {
        // Wait until the statement runs, then end its backend.
        auto [st, e] = killer->Prepare(
            "select count(*) from pg_stat_activity where pid = $1::int and state = 'active'");
        ASSERT_FALSE(e);
        // The wait is bounded at 200 tries of 10 ms, about two seconds.
        for (int i = 0; i < 200; ++i) {
          std::int64_t n = 0;
          ASSERT_FALSE(st->QueryRow({pid}).Scan(n));
          if (n == 1) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        terminate();
      });
      std::string s;
      err = sleep->QueryRow({}).Scan(s);
      // The thread refers to locals of this round, so it must finish before they go out of scope.
      t.join();
    }
    EXPECT_EQ(err.Kind(), base::ErrorKind::kServer) << err.Text();
    // 57P01 is PostgreSQL's code for a shutdown by an administrator.
    EXPECT_EQ(err.Code(), "57P01");
    EXPECT_EQ(err.Text(), "FATAL:  terminating connection due to administrator command");
    // Prepare normally checks the text only, but on a broken handle it returns the stored error,
    // and the handle does not quietly reconnect.
    auto [again, aerr] = db->Prepare("select 1");
    EXPECT_EQ(aerr.Text(), err.Text());
  }
}

}  // namespace
