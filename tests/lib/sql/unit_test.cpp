// Pure parsing of the PostgreSQL client: connection strings, time stamps, backend messages,
// the SCRAM and MD5 exchanges, and column conversion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "lib/sql/pg/conn.h"
#include "lib/sql/pg/dsn.h"
#include "lib/sql/pg/scram.h"
#include "lib/sql/pg/timestamp.h"
#include "lib/sql/pg/wire.h"

namespace {

using namespace std::string_literals;
using sql::pg::Settings;

// A fake environment: tests never depend on the variables of the process running them.
std::map<std::string, std::string>* g_env = nullptr;
// The returned pointer points into a string owned by the map behind g_env, so it is good only
// while that map lives and is unchanged. A missing name gives nullptr, as getenv does, while a
// variable set to an empty value gives "".
const char* FakeEnv(const char* name) {
  if (g_env == nullptr) return nullptr;
  auto it = g_env->find(name);
  return it == g_env->end() ? nullptr : it->second.c_str();
}

// Parses dsn against the variables in env alone. FakeEnv is a plain function and can capture
// nothing, so the map reaches it through g_env.
base::Error Parse(const std::string& dsn, Settings& s,
                  std::map<std::string, std::string> env = {}) {
  // env is this call's own copy, so g_env must be cleared again before returning or it would
  // dangle. As g_env is one global, two threads must not run Parse at the same time.
  g_env = &env;
  base::Error e = sql::pg::ParseSettings(dsn, s, FakeEnv);
  g_env = nullptr;
  return e;
}

// The environment is empty here, so whatever the string leaves out falls to the defaults and
// cannot come from the machine's PG variables.
TEST(Dsn, ValuesBareAndQuoted) {
  struct Case {
    std::string dsn;
    std::string password;
    std::string user;
  } cases[] = {
      {"user=u password=secret", "secret", "u"},
      {"user=u password='four words with blanks'", "four words with blanks", "u"},
      {R"(user=u password='it\'s')", "it's", "u"},
      {R"(user=u password='back\\slash')", R"(back\slash)", "u"},
      {R"(user=u password='a\ b')", "a b", "u"},  // backslash before an ordinary char: that char
      {R"(user=u password=bare\ blank)", "bare blank", "u"},  // bare values take escapes too
      {"  user = u\tpassword =\n'x y'  ", "x y", "u"},        // blanks around '=' and pairs
      {"user='' password=''", "", ""},             // empty user falls back to the OS user
      {"password=1 password=2 user=u", "2", "u"},  // the last one wins, as in libpq
  };
  for (const auto& c : cases) {
    Settings s;
    base::Error e = Parse(c.dsn, s);
    ASSERT_FALSE(e) << c.dsn << ": " << e.Text();
    EXPECT_EQ(s.password, c.password) << c.dsn;
    // An empty expected user means the value depends on the account running the test, so there is
    // nothing fixed to compare with.
    if (!c.user.empty()) {
      EXPECT_EQ(s.user, c.user) << c.dsn;
    }
  }
}

// Texts are compared whole, so a changed wording in the parser has to be changed here too. The
// ports 0 and 65536 sit just outside the valid range of 1 to 65535, and "54x" shows that a number
// followed by other characters is refused, not cut short.
TEST(Dsn, Errors) {
  struct Case {
    std::string dsn;
    std::string error;
  } cases[] = {
      {"user=u frobnicate=1", "sql: invalid connection option \"frobnicate\""},
      {"host", "sql: missing \"=\" after \"host\" in the connection string"},
      {"password='unterminated", "sql: unterminated quoted string in the connection string"},
      {"port=54x", "sql: invalid port number: \"54x\""},
      {"port=0", "sql: invalid port number: \"0\""},
      {"port=65536", "sql: invalid port number: \"65536\""},
      {"connect_timeout=soon",
       "sql: invalid integer value \"soon\" for connection option \"connect_timeout\""},
      {"sslmode=require",
       "sql: sslmode \"require\" is not supported: this client speaks unencrypted TCP only (use "
       "sslmode=disable)"},
      {"host=/var/run/postgresql",
       "sql: host \"/var/run/postgresql\" is a Unix-domain socket, which this client does not "
       "support"},
  };
  for (const auto& c : cases) {
    Settings s;
    EXPECT_EQ(Parse(c.dsn, s).Text(), c.error) << c.dsn;
  }
}

// require_auth's list: which methods each accepted spelling lets through, and the spellings
// refused, from the site's DB_REQUIRE_AUTH or from the connection string.
TEST(Dsn, RequireAuthLists) {
  using R = sql::pg::RequireAuth;
  // This has to be constexpr: a mask such as kAll & ~R::kPassword is computed in a wider integer
  // type, and the braces below accept it as a std::uint8_t only because it is a constant that
  // fits.
  constexpr std::uint8_t kAll = R::kAll;
  struct Case {
    std::string value;
    std::uint8_t allowed;  // when valid
    std::string error;     // empty: valid
  } cases[] = {
      {"", kAll, ""},  // empty: no requirement, as unset
      {"scram-sha-256", R::kScram, ""},
      {"password,md5", R::kPassword | R::kMD5, ""},
      {"scram-sha-256,none", R::kScram | R::kNone, ""},
      {"none", R::kNone, ""},
      {"!password", kAll & ~R::kPassword, ""},
      {"!password,!md5,!none", R::kScram | R::kGss | R::kSspi, ""},
      {"!none", kAll & ~R::kNone, ""},  // any method, but the server must ask for one
      {"gss", R::kGss, ""},             // libpq's name, accepted; no method this client speaks
      {"scram-sha-256,!md5", 0, "negated and plain methods cannot be mixed"},
      {"md5,md5", 0, "method \"md5\" listed twice"},
      {"!md5,!md5", 0, "method \"md5\" listed twice"},
      {"md5,", 0, "an empty method in the list"},
      {",md5", 0, "an empty method in the list"},
      {"!", 0, "an empty method in the list"},
      {"md5, none", 0,
       "unknown method \" none\" (known: password, md5, scram-sha-256, gss, sspi, none)"},
      {"SCRAM-SHA-256", 0,
       "unknown method \"SCRAM-SHA-256\" (known: password, md5, scram-sha-256, gss, sspi, none)"},
      {"!!md5", 0,
       "unknown method \"!md5\" (known: password, md5, scram-sha-256, gss, sspi, none)"},
  };
  // A negated list starts from kAll and takes methods away: "!password,!md5,!none" removes three
  // of the six and leaves scram, gss and sspi. A plain list starts from nothing and adds. That is
  // why the two styles cannot be combined in one value.
  for (const auto& c : cases) {
    // Names the value in every failure of this round, so the checks below need not repeat it.
    SCOPED_TRACE(c.value);
    Settings env, str;
    const base::Error from_env = Parse("user=u", env, {{"DB_REQUIRE_AUTH", c.value}});
    // The string's keyword wins over the variable, and the texts name the one that was used.
    const base::Error from_string =
        Parse("user=u require_auth='" + c.value + "'", str, {{"DB_REQUIRE_AUTH", "bogus"}});
    if (c.error.empty()) {
      ASSERT_FALSE(from_env) << from_env.Text();
      // With an empty value this string holds require_auth='' while the variable holds "bogus". It
      // must still succeed, so a keyword that is present but empty overrides the variable too.
      ASSERT_FALSE(from_string) << from_string.Text();
      // The unary plus turns the std::uint8_t into an int, so that a failure prints a number and
      // not a character.
      EXPECT_EQ(+env.require_auth.allowed, +c.allowed);
      EXPECT_EQ(+str.require_auth.allowed, +c.allowed);
      // The setting keeps the source and the value as text, such as "DB_REQUIRE_AUTH=none". It
      // stays empty when the list is empty, since there is then no requirement to report.
      EXPECT_EQ(env.require_auth.setting, c.value.empty() ? "" : "DB_REQUIRE_AUTH=" + c.value);
      EXPECT_EQ(str.require_auth.setting, c.value.empty() ? "" : "require_auth=" + c.value);
    } else {
      EXPECT_EQ(from_env.Kind(), base::ErrorKind::kInvalidArgument);
      EXPECT_EQ(from_env.Text(), "sql: invalid DB_REQUIRE_AUTH=\"" + c.value + "\": " + c.error);
      // The text quotes the string's value and not "bogus", which shows that the variable is not
      // judged at all once the string has the keyword.
      EXPECT_EQ(from_string.Text(), "sql: invalid require_auth=\"" + c.value + "\": " + c.error);
    }
  }
}

// In "password=correct horse=battery" the password ends at the blank, and "horse=battery" then
// reads as an unknown option. The Errors test expects such a name to be quoted, as with
// "frobnicate", so a string with a password needs a different text.
TEST(Dsn, PasswordNeverInErrors) {
  // A pass phrase left unquoted splits into words that look like keywords: none of them may
  // be echoed back, since they are pieces of the password.
  for (std::string dsn : {"user=u password=correct horse battery", "password=correct horse=battery",
                          "password=x sslmode=verify-full"}) {
    Settings s;
    base::Error e = Parse(dsn, s);
    // The parse has to fail first: without an error text the two searches below would pass and
    // prove nothing.
    ASSERT_TRUE(e) << dsn;
    EXPECT_EQ(e.Text().find("horse"), std::string::npos) << e.Text();
    EXPECT_EQ(e.Text().find("battery"), std::string::npos) << e.Text();
  }
}

// Precedence runs from the string to the environment to the built-in default. Here user and
// application_name are given in both places and the string's values must win.
TEST(Dsn, EnvironmentFillsWhatTheStringLeavesOut) {
  Settings s;
  ASSERT_FALSE(Parse("user=u application_name=fromstring", s,
                     {{"PGHOST", "db.example"},
                      {"PGPORT", "6543"},
                      {"PGAPPNAME", "fromenv"},
                      {"PGOPTIONS", "-c search_path=x"},
                      {"PGTZ", "Asia/Kolkata"},
                      {"PGCONNECT_TIMEOUT", "1"},
                      {"PGUSER", "ignored"},
                      {"PGPASSWORD", "envpw"}}));
  EXPECT_EQ(s.host, "db.example");
  EXPECT_EQ(s.port, 6543);
  EXPECT_EQ(s.user, "u");
  // The default follows the user that was finally chosen, "u" from the string, and not PGUSER's
  // "ignored".
  EXPECT_EQ(s.dbname, "u");  // defaults to the user
  EXPECT_EQ(s.application_name, "fromstring");
  EXPECT_EQ(s.options, "-c search_path=x");
  EXPECT_EQ(s.timezone, "Asia/Kolkata");
  EXPECT_EQ(s.connect_timeout, 2);  // as libpq: never less than two seconds
  EXPECT_EQ(s.password, "envpw");

  // The same string with an empty environment shows the built-in defaults.
  Settings d;
  ASSERT_FALSE(Parse("user=u", d));
  EXPECT_EQ(d.host, "localhost");
  EXPECT_EQ(d.port, 5432);
  EXPECT_EQ(d.timezone, "");  // no PGTZ: no TimeZone is sent
  // has_password tells whether any password was given; here neither the string nor PGPASSWORD
  // supplies one.
  EXPECT_FALSE(d.has_password);
  // An sslmode from the environment passes the same check as one from the string. Only the first
  // 19 characters are compared, which reach as far as "prefe", so the rest of the wording is left
  // to the Errors test.
  EXPECT_EQ(Parse("user=u", d, {{"PGSSLMODE", "prefer"}}).Text().substr(0, 19),
            "sql: sslmode \"prefe");
}

// Settings are parsed once per string and environment and shared, and still follow both: a
// changed variable, a string seen before being evicted, a failure that is not kept.
TEST(Dsn, SharedSettingsFollowTheStringAndTheEnvironment) {
  ::unsetenv("PGAPPNAME");
  ::unsetenv("PGTZ");
  // SharedSettings takes no lookup function and reads the real process environment, unlike Parse
  // above. PGAPPNAME and PGTZ are therefore cleared first, and set and cleared again along the
  // way.
  auto [a, aerr] = sql::pg::SharedSettings("user=u password='p w' port=6000");
  ASSERT_FALSE(aerr) << aerr.Text();
  auto [again, gerr] = sql::pg::SharedSettings("user=u password='p w' port=6000");
  ASSERT_FALSE(gerr);
  // Comparing addresses is sound because a is still held: its object cannot have been freed and
  // its address given to a second one.
  EXPECT_EQ(again.get(), a.get()) << "the same string and environment are parsed again";
  EXPECT_EQ(a->password, "p w");
  EXPECT_EQ(a->port, 6000);

  ::setenv("PGAPPNAME", "from-env", 1);
  // The string is the same as before and only the environment differs, so a lookup by string alone
  // would wrongly return a's settings, with no application name.
  auto [b, berr] = sql::pg::SharedSettings("user=u password='p w' port=6000");
  ASSERT_FALSE(berr);
  EXPECT_EQ(b->application_name, "from-env");
  ::setenv("PGTZ", "Europe/Zagreb", 1);
  // PGAPPNAME is still set here, so this is a third environment for the same string and tests that
  // PGTZ counts as well.
  auto [c, cerr] = sql::pg::SharedSettings("user=u password='p w' port=6000");
  ASSERT_FALSE(cerr);
  EXPECT_EQ(c->timezone, "Europe/Zagreb");
  ::unsetenv("PGAPPNAME");
  ::unsetenv("PGTZ");
  // With both variables gone the values must return to empty. An entry made while they were set
  // must not answer for this environment.
  auto [d, derr] = sql::pg::SharedSettings("user=u password='p w' port=6000");
  ASSERT_FALSE(derr);
  EXPECT_EQ(d->application_name, "");
  EXPECT_EQ(d->timezone, "");

  // More strings than the table keeps, then the first again: each still gives its own.
  for (int round = 0; round < 2; ++round) {
    // The second round asks for 6001 after 6010 has gone in, so an entry pushed out has to be
    // parsed afresh, and one still kept must not answer for another port.
    for (int port = 6001; port <= 6010; ++port) {
      auto [s, err] = sql::pg::SharedSettings("user=u port=" + std::to_string(port));
      ASSERT_FALSE(err);
      EXPECT_EQ(s->port, port);
      // The earlier strings carried a password, so this also shows that nothing of them leaks into
      // settings parsed later.
      EXPECT_FALSE(s->has_password);
    }
  }
  // The second call must fail just as the first did, with a null pointer and the full text. A
  // remembered failure could otherwise come back as a null pointer without an error.
  for (int i = 0; i < 2; ++i) {
    auto [bad, err] = sql::pg::SharedSettings("user=u port=x");
    EXPECT_EQ(bad, nullptr);
    EXPECT_EQ(err.Text(), "sql: invalid port number: \"x\"");
  }
}

// Each text is checked as an instant and, separately, as the offset it was written with. For
// "12:34:56.5+05:30" the instant is 12:34:56 less 5:30, so 07:04:56 UTC, and the fraction .5 is
// scaled to 500000000 nanoseconds.
TEST(Timestamp, Parses) {
  struct Case {
    std::string text;
    base::Civil utc;  // the instant, read at offset 0
    // Seconds east of UTC. The sign covers the minutes and seconds too: -03:30 is -(10800 + 1800)
    // = -12600, and +00:19:32 is 19 * 60 + 32 = 1172. A text without an offset counts as 0.
    int offset;
  } cases[] = {
      {"2022-03-07 12:34:56", {2022, 3, 7, 12, 34, 56, 0}, 0},
      {"2022-03-07 12:34:56.123456+01", {2022, 3, 7, 11, 34, 56, 123456000}, 3600},
      {"2022-03-07 12:34:56.5+05:30", {2022, 3, 7, 7, 4, 56, 500000000}, 19800},
      {"1900-01-01 12:19:32+00:19:32", {1900, 1, 1, 12, 0, 0, 0}, 1172},
      {"2021-12-31 20:30:00-03:30", {2022, 1, 1, 0, 0, 0, 0}, -12600},
      {"2022-01-01 00:00:00-00:00:01", {2022, 1, 1, 0, 0, 1, 0}, -1},
      {"0999-01-01 10:00:00.5", {999, 1, 1, 10, 0, 0, 500000000}, 0},
      {"0001-01-01 00:00:00", {1, 1, 1, 0, 0, 0, 0}, 0},
      {"294276-12-31 23:59:59.999999", {294276, 12, 31, 23, 59, 59, 999999000}, 0},
      {"12345-06-07 01:02:03+02", {12345, 6, 6, 23, 2, 3, 0}, 7200},
      {"0044-03-15 12:19:32+00:19:32 BC", {-43, 3, 15, 12, 0, 0, 0}, 1172},
      {"0001-12-31 23:00:00 BC", {0, 12, 31, 23, 0, 0, 0}, 0},
      {"4714-11-24 00:00:00 BC", {-4713, 11, 24, 0, 0, 0, 0}, 0},
      {"2024-02-29 00:00:00", {2024, 2, 29, 0, 0, 0, 0}, 0},
      {"2022-03-07", {2022, 3, 7, 0, 0, 0, 0}, 0},
      {"2022-03-07 BC", {-2021, 3, 7, 0, 0, 0, 0}, 0},
  };
  // BC years are turned into a count that has a year 0: n BC becomes 1 - n, so 1 BC is 0, 44 BC is
  // -43 and 4714 BC is -4713.
  for (const auto& c : cases) {
    base::Time t;
    base::Error e = sql::pg::ParseTimestamp(c.text, t);
    ASSERT_FALSE(e) << c.text << ": " << e.Text();
    // utc already has the offset taken off, so it is converted at offset 0. Passing c.offset here
    // would shift the instant twice.
    const base::Time want = base::FromCivil(c.utc, 0);
    EXPECT_EQ(t.sec, want.sec) << c.text;
    EXPECT_EQ(t.nsec, want.nsec) << c.text;
    // Two equal instants may carry different offsets, so the comparison of seconds and nanoseconds
    // says nothing about this field.
    EXPECT_EQ(t.offset, c.offset) << c.text;
  }
}

TEST(Timestamp, Rejects) {
  // Nearly every row breaks a single rule: digit counts, ranges, 29 February in a common year, a
  // tenth fraction digit, an offset of 16 hours, year 0 with and without BC. The last row needs
  // the s suffix, because a string built from a plain literal would end before the NUL that must
  // be refused.
  for (std::string text : std::vector<std::string>{"",
                                                   "infinity",
                                                   "-infinity",
                                                   "2022-3-07 00:00:00",
                                                   "22-03-07",
                                                   "2022-13-01 00:00:00",
                                                   "2023-02-29 00:00:00",
                                                   "2022-03-07 24:00:00",
                                                   "2022-03-07 12:60:00",
                                                   "2022-03-07 12:00:00.",
                                                   "2022-03-07 12:00:00.1234567891",
                                                   "2022-03-07 12:00:00+1",
                                                   "2022-03-07 12:00:00+16",
                                                   "2022-03-07 12:00:00+01:60",
                                                   "2022-03-07 12:00:00 AD",
                                                   "2022-03-07 12:00:00Z",
                                                   "0000-01-01 00:00:00",
                                                   "0000-01-01 00:00:00 BC",
                                                   "12345678-01-01 00:00:00",
                                                   "2022-03-07 12:00:00 BCE",
                                                   "2022-03-07T12:00:00",
                                                   "2022-03-07 12:00:00\0"s}) {
    base::Time t;
    EXPECT_TRUE(sql::pg::ParseTimestamp(text, t)) << text;
  }
  base::Time t;
  // Infinity is a valid value in PostgreSQL, so it gets a text of its own. The Convert test
  // expects the same wording for "-infinity".
  EXPECT_EQ(sql::pg::ParseTimestamp("infinity", t).Text(),
            "value \"infinity\" does not fit in a time stamp (infinite)");
}

// The type of the pointer in Dest picks the conversion, and an error names the destination's type
// when the column is NULL.
TEST(Convert, IntoEachDestination) {
  using sql::pg::Field;
  // The rows below hold the addresses of s, n and t, so these must outlive the table. The rows
  // also share them, so a value left by one row may be overwritten by the next.
  std::string s;
  std::int64_t n = 0;
  base::Time t;
  struct Case {
    // A value and a NULL flag. The two differ in meaning: an empty value that is not NULL is a
    // valid string but no integer, and NULL is refused by every destination here.
    Field f;
    sql::Dest d;
    std::string error;
  } cases[] = {
      {{"héllo", false}, &s, ""},
      {{"", false}, &s, ""},
      {{{}, true}, &s, "converting NULL to string is unsupported"},
      {{"-9223372036854775808", false}, &n, ""},
      {{"9223372036854775807", false}, &n, ""},
      {{"9223372036854775808", false},
       &n,
       "value \"9223372036854775808\" does not fit in a 64-bit integer"},
      {{"1.5", false}, &n, "cannot convert \"1.5\" to an integer"},
      {{"", false}, &n, "cannot convert \"\" to an integer"},
      {{" 1", false}, &n, "cannot convert \" 1\" to an integer"},
      {{{}, true}, &n, "converting NULL to int is unsupported"},
      {{"2022-03-07 00:00:00+01", false}, &t, ""},
      {{{}, true}, &t, "converting NULL to time is unsupported"},
      {{"-infinity", false}, &t, "value \"-infinity\" does not fit in a time stamp (infinite)"},
  };
  for (const auto& c : cases) {
    // Success is an error with an empty text, so one comparison covers both the good rows and the
    // bad ones.
    EXPECT_EQ(sql::pg::ConvertInto(c.f, c.d).Text(), c.error) << c.f.value;
  }
  // Converted again on its own because the table checks errors only. This is the hardest value to
  // get right: its magnitude is one more than INT64_MAX, so a parser that reads the digits as a
  // positive int64 and negates them would overflow.
  ASSERT_FALSE(sql::pg::ConvertInto({"-9223372036854775808", false}, &n));
  EXPECT_EQ(n, INT64_MIN);
}

// Replays the example exchange of the standard. The user name is passed because the example has
// one and the proof covers it; the one-argument form used in the other tests sends an empty name.
TEST(Scram, Rfc7677Vector) {
  sql::pg::Scram scram("pencil", "user");
  // Must come before ClientFirst, which puts the nonce into its message. With a random nonce the
  // expected proof could not be known in advance.
  scram.SetNonceForTest("rOprNGfwEbeRWgbNEkqO");
  EXPECT_EQ(scram.ClientFirst(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
  std::string final_msg;
  // The server's nonce begins with the client's and adds its own part; ClientFinal checks this and
  // then derives the proof from the salt and the 4096 iterations.
  ASSERT_FALSE(scram.ClientFinal(
      "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
      final_msg));
  // "biws" is base64 for "n,,", the header that ClientFirst put in front of its message.
  EXPECT_EQ(final_msg,
            "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+"
            "Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  // Verify returns an error, so false means that the server's signature was accepted. It can be
  // called only usefully after ClientFinal, which supplies what the signature is compared with.
  EXPECT_FALSE(scram.Verify("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
  // One character differs from the accepted signature, which must be enough to refuse it.
  EXPECT_TRUE(scram.Verify("v=7rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
  EXPECT_TRUE(scram.Verify("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4"));  // truncated
  // An e= message is the server's own refusal, and its reason is passed on in the error.
  EXPECT_EQ(scram.Verify("e=invalid-proof").Text(),
            "sql: SCRAM authentication failed: invalid-proof");

  // The second login with the same (password, salt, iterations) reuses the derived key.
  const std::size_t cached = sql::pg::ScramCacheSize();
  sql::pg::Scram again("pencil", "user");
  again.SetNonceForTest("rOprNGfwEbeRWgbNEkqO");
  // The returned message is not needed, but the call is: the proof is computed over the client's
  // first message as well.
  again.ClientFirst();
  ASSERT_FALSE(again.ClientFinal(
      "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
      final_msg));
  // An unchanged size alone would also fit a key that was never cached, so the proof is checked
  // too and must equal the first login's.
  EXPECT_EQ(sql::pg::ScramCacheSize(), cached);
  EXPECT_NE(final_msg.find("p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ="), std::string::npos);
}

// The client nonce is "abc" in each row. "other" does not begin with it and "abc" adds nothing to
// it, so both are refused, while "abcdef" passes and lets the later fields be tested.
TEST(Scram, RejectsBadServerFirst) {
  struct Case {
    std::string server_first;
    std::string error;
  } cases[] = {
      {"r=other,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
       "sql: SCRAM server nonce does not extend the client nonce"},
      {"r=abc,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
       "sql: SCRAM server nonce does not extend the client nonce"},
      {"r=abcdef,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=0", "sql: malformed SCRAM server-first-message"},
      {"r=abcdef,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=-5", "sql: malformed SCRAM server-first-message"},
      {"r=abcdef,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096x", "sql: malformed SCRAM server-first-message"},
      {"r=abcdef,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=99999999999",
       "sql: the server asked for 99999999999 SCRAM iterations, more than this client's limit "
       "of 100000"},
      {"r=abcdef,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=100001",
       "sql: the server asked for 100001 SCRAM iterations, more than this client's limit of "
       "100000"},
      {"r=abcdef,s=not*base64,i=4096", "sql: malformed SCRAM server-first-message"},
      {"r=abcdef,s=,i=4096", "sql: malformed SCRAM server-first-message"},
      {"r=abcdef,i=4096", "sql: malformed SCRAM server-first-message"},
      {"", "sql: malformed SCRAM server-first-message"},
      {"m=ext,r=abcdef,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
       "sql: server requires a SCRAM extension this client does not know"},
  };
  // Each row gets a new Scram, so no state from a refused message carries over to the next.
  for (const auto& c : cases) {
    sql::pg::Scram scram("pw");
    scram.SetNonceForTest("abc");
    // Needed before ClientFinal, since this step starts the exchange that the server's message
    // answers.
    scram.ClientFirst();
    std::string out;
    // The iteration limit is checked before any key is derived from a huge count, and 99999999999,
    // too large for 32 bits, must be shown whole in the text and not wrapped to a smaller number.
    EXPECT_EQ(scram.ClientFinal(c.server_first, out).Text(), c.error) << c.server_first;
  }
  // The signature is well formed, but without a ClientFinal there is nothing to compare it with.
  // That has to count as a failure, or a server could be accepted without proving anything.
  sql::pg::Scram early("pw");
  EXPECT_TRUE(early.Verify("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));  // no exchange yet
}

// PostgreSQL hashes the password followed by the user name, then hashes the hex digits of that
// followed by the four salt bytes. The answer is "md5" and 32 hex digits.
TEST(Md5, PasswordHash) {
  EXPECT_EQ(sql::pg::MD5Password("alice", "secret", "\x01\x02\x03\x04"s),
            "md598a0412b9c31436fc53776e863350083");
}

// Lengths 0 to 4 go through each amount of padding, and the last string has a NUL and a byte above
// 0x7f, which would expose handling by C strings or signed characters.
TEST(Base64, RoundTripAndRejects) {
  for (std::string s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", "\0\xff\x10"s}) {
    std::string back;
    ASSERT_TRUE(sql::pg::Base64Decode(sql::pg::Base64Encode(s), back)) << s;
    EXPECT_EQ(back, s);
  }
  std::string out;
  // Lengths that are not a multiple of four, too much padding, padding before the end, and a byte
  // outside the alphabet.
  for (std::string bad : {"a", "abc", "a===", "=abc", "ab=c", "ab==cdef", "ab\x01="}) {
    EXPECT_FALSE(sql::pg::Base64Decode(bad, out)) << bad;
  }
}

// Backend messages as the server would frame them.
std::string Msg(char type, const std::string& payload) {
  // The length counts its own four bytes but not the type byte: the payload "I" gives 5, and the
  // whole message is 6 bytes long.
  const auto len = static_cast<std::uint32_t>(payload.size() + 4);
  std::string m(1, type);
  // Most significant byte first, as the protocol sends integers; each cast keeps the low eight
  // bits of the shifted value.
  m += {static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
        static_cast<char>(len)};
  return m + payload;
}

TEST(Wire, Framing) {
  using sql::pg::FrameStatus;
  sql::pg::Frame f;
  const std::string ready = Msg('Z', "I");
  // Four bytes hold the type and only part of the length. With five the length is known to be 5,
  // but the one payload byte it promises has not arrived.
  EXPECT_EQ(sql::pg::NextFrame(ready.substr(0, 4), f), FrameStatus::kNeedMore);
  EXPECT_EQ(sql::pg::NextFrame(ready.substr(0, 5), f), FrameStatus::kNeedMore);
  const std::string two = ready + "trailing";
  ASSERT_EQ(sql::pg::NextFrame(two, f), FrameStatus::kMessage);
  EXPECT_EQ(f.type, 'Z');
  EXPECT_EQ(f.payload, "I");
  // The whole message with its type byte, so it is the distance to the next one: skipping 6 bytes
  // of two lands on "trailing".
  EXPECT_EQ(f.size, 6u);
  EXPECT_EQ(sql::pg::NextFrame("Z\0\0\0\3"s, f), FrameStatus::kBad);          // below 4
  EXPECT_EQ(sql::pg::NextFrame("Z\x7f\xff\xff\xff"s, f), FrameStatus::kBad);  // huge
  EXPECT_EQ(sql::pg::NextFrame("Z\xff\xff\xff\xff"s, f), FrameStatus::kBad);  // negative
  // The limit depends on the type. Both lines hold only a header, so an oversized error is refused
  // on its length alone, without waiting for 2 MiB to arrive.
  EXPECT_EQ(sql::pg::NextFrame("E\0\x20\0\0"s, f), FrameStatus::kBad);        // 2 MiB error
  EXPECT_EQ(sql::pg::NextFrame("D\0\x20\0\0"s, f), FrameStatus::kNeedMore);   // 2 MiB row is fine
}

TEST(Wire, ErrorFields) {
  // Each field is a letter, a text and a NUL, and one more NUL ends the list.
  sql::pg::ServerError e;
  ASSERT_TRUE(sql::pg::ParseErrorFields(
      "SFATAL\0VFATAL\0C28P01\0Mpassword authentication failed for user \"x\"\0\0"s, e));
  // The code 28P01 is parsed but does not appear in the formatted text.
  EXPECT_EQ(sql::pg::FormatServerError(e), "FATAL:  password authentication failed for user \"x\"");
  sql::pg::ServerError d;
  // There is no S field here, and the severity in the text comes from V.
  ASSERT_TRUE(sql::pg::ParseErrorFields("VERROR\0Mboom\0Dwhy\0Hfix\0\0"s, d));
  EXPECT_EQ(sql::pg::FormatServerError(d), "ERROR:  boom\nDETAIL:  why\nHINT:  fix");
  sql::pg::ServerError bad;
  EXPECT_FALSE(sql::pg::ParseErrorFields("Mno terminator"s, bad));
  EXPECT_FALSE(sql::pg::ParseErrorFields("Mmsg\0"s, bad));         // no final NUL
  EXPECT_FALSE(sql::pg::ParseErrorFields("Mmsg\0\0extra"s, bad));  // bytes after it
}

TEST(Wire, DataRowBounds) {
  std::vector<sql::pg::Field> out;
  // Builds a row whose parts may contradict each other: count is independent of the number of
  // columns, and each len of the bytes that follow it, which is how the bad rows below are made.
  auto row = [](std::initializer_list<std::pair<int, std::string>> cols, int count) {
    std::string p;
    p += {static_cast<char>(count >> 8), static_cast<char>(count)};
    for (const auto& [len, bytes] : cols) {
      // Converted to unsigned first, so that -1 becomes the four bytes ff ff ff ff that mark a
      // NULL.
      const auto u = static_cast<std::uint32_t>(len);
      p += {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
            static_cast<char>(u)};
      p += bytes;
    }
    return p;
  };
  const std::string ok = row({{2, "ab"}, {-1, ""}, {0, ""}}, 3);
  // The three columns are a value, a NULL (length -1) and an empty string (length 0). The last two
  // both carry no bytes, so only the length tells them apart.
  ASSERT_TRUE(sql::pg::ParseDataRow(ok, 3, out));
  EXPECT_EQ(out[0].value, "ab");
  EXPECT_TRUE(out[1].null);
  EXPECT_FALSE(out[2].null);
  EXPECT_FALSE(sql::pg::ParseDataRow(row({{2, "ab"}}, 1), 2, out));           // count ≠ columns
  EXPECT_FALSE(sql::pg::ParseDataRow(row({{5, "ab"}}, 1), 1, out));           // runs past the end
  EXPECT_FALSE(sql::pg::ParseDataRow(row({{0x7fffffff, "ab"}}, 1), 1, out));  // huge length
  EXPECT_FALSE(sql::pg::ParseDataRow(row({{-2, ""}}, 1), 1, out));            // negative length
  // The length takes "a" and leaves "b" behind. A row must be used up exactly, or the client and
  // the server disagree about its layout.
  EXPECT_FALSE(sql::pg::ParseDataRow(row({{1, "ab"}}, 1), 1, out));           // trailing byte
  EXPECT_FALSE(sql::pg::ParseDataRow(row({}, -1), 0, out));                   // negative count
  std::vector<std::string> names;
  // The count promises columns, but no bytes follow it.
  EXPECT_FALSE(sql::pg::ParseRowDescription("\x7f\xff"s, names));  // 32767 columns
  // The name "id" is complete, but the fixed-size values that must follow each name are absent.
  EXPECT_FALSE(sql::pg::ParseRowDescription("\0\1id\0"s, names));  // field cut short
  // The count says two and only four bytes follow, enough for one OID.
  std::size_t n = 0;
  EXPECT_FALSE(sql::pg::ParseParameterDescription("\0\2\0\0\0\x17"s, n));  // 2 OIDs, 1 sent
}

}  // namespace
