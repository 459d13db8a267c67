// The two article queries on real tables: day bounds (midnight, year end, leap day) in the
// connection's time zone for both kinds of created_at column, the content length rule, no
// rows, NULLs of every column, line feeds, and client settings that beat the role's own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/database/articles.h"
#include "internal/database/database.h"
#include "lib/base/quote.h"
#include "tests/internal/database/fixture.h"

namespace {

using storetest::ScopedEnv;

base::Time At(std::int64_t y, int mo, int d, int h, int mi, int s, std::int32_t offset,
              std::int32_t nsec = 0) {
  base::Civil c;
  c.year = y;
  c.month = mo;
  c.day = d;
  c.hour = h;
  c.minute = mi;
  c.second = s;
  c.nsec = nsec;
  return base::FromCivil(c, offset);
}

std::vector<std::int64_t> IDs(const std::vector<model::DisplayArticle>& list) {
  std::vector<std::int64_t> ids;
  for (const auto& a : list) ids.push_back(a.ID);
  return ids;
}

void ExpectEmptyRecord(const model::DisplayArticle& a) {
  EXPECT_EQ(a.ID, 0);
  EXPECT_EQ(a.Title, "");
  EXPECT_EQ(a.Content.text, "");
  EXPECT_EQ(a.Slug, "");
  EXPECT_EQ(a.OriginalUrl, "");
  EXPECT_EQ(a.SourceId, 0);
  EXPECT_TRUE(a.CreatedAt.IsZero());
  EXPECT_EQ(a.FormatedCreatedAt, "");
  EXPECT_EQ(a.SourceName, "");
}

class ArticlesTest : public ::testing::Test {
 protected:
  void SetUp() override { storetest::UseSitePassword(); }
};

// Rows just either side of the midnights that matter. The connection's zone (PGTZ, +09:00) is
// neither the process's (TZ) nor the zone of the `day` argument, and `day` falls on another
// date in UTC and in the process's zone, so any mix-up moves a row to another day.
TEST_F(ArticlesTest, DayBoundsInTheConnectionZoneForBothColumnKinds) {
  ScopedEnv tz("TZ", "America/New_York");
  ScopedEnv pgtz("PGTZ", "Asia/Tokyo");
  struct Stored {
    std::int64_t id;
    int y, mo, d, h, mi, s, us;
    const char* label;  // the age label: the stored reading, month first
  };
  const Stored stored[] = {
      {1, 2023, 2, 28, 23, 59, 59, 999999, "02.28.2023. 23:59:59"},
      {2, 2023, 3, 1, 0, 0, 0, 0, "03.01.2023. 00:00:00"},
      {3, 2023, 12, 31, 23, 59, 59, 999999, "12.31.2023. 23:59:59"},
      {4, 2024, 1, 1, 0, 0, 0, 0, "01.01.2024. 00:00:00"},
      {5, 2024, 2, 28, 23, 59, 59, 999999, "02.28.2024. 23:59:59"},
      {6, 2024, 2, 29, 0, 0, 0, 0, "02.29.2024. 00:00:00"},
      {7, 2024, 2, 29, 0, 0, 0, 1, "02.29.2024. 00:00:00"},
      {8, 2024, 3, 1, 0, 0, 0, 0, "03.01.2024. 00:00:00"},
      {9, 2024, 2, 28, 0, 0, 0, 0, "02.28.2024. 00:00:00"},
  };
  struct Day {
    int y, mo, d;
    std::vector<std::int64_t> want;
  };
  const Day days[] = {
      {2023, 2, 28, {1}},     // upper bound 1 March in a common year
      {2023, 3, 1, {2}},      //
      {2023, 12, 31, {3}},    // upper bound the first day of the next year
      {2024, 1, 1, {4}},      // midnight at the start of the day is listed
      {2024, 2, 28, {9, 5}},  // upper bound 29 February in a leap year
      {2024, 2, 29, {7, 6}},  // midnight and a microsecond later
      {2024, 3, 1, {8}},      //
      {2024, 3, 2, {}},       // a day without rows
  };

  for (const std::string kind : {"timestamptz", "timestamp"}) {
    SCOPED_TRACE(kind);
    const std::int32_t zone = kind == "timestamptz" ? 9 * 3600 : 0;
    storetest::Schema schema(kind);
    std::string insert = "insert into articles values ";
    for (const Stored& r : stored) {
      char reading[64];
      std::snprintf(reading, sizeof reading, "%04d-%02d-%02d %02d:%02d:%02d.%06d%s", r.y, r.mo, r.d,
                    r.h, r.mi, r.s, r.us, kind == "timestamptz" ? "+09" : "");
      insert += std::string(r.id == 1 ? "" : ", ") + "(" + std::to_string(r.id) + ", 'title " +
                std::to_string(r.id) + "', 'content long enough', 'slug-" + std::to_string(r.id) +
                "', 'https://example.com/" + std::to_string(r.id) + "', " +
                std::to_string(r.id % 2) + ", '" + reading + "')";
    }
    schema.Exec(insert + ";");
    auto db = schema.Connect();
    ASSERT_NE(db, nullptr);

    for (const Day& d : days) {
      // Half past midnight at +05:00 is still the day before in UTC and in New York.
      const base::Time day = At(d.y, d.mo, d.d, 0, 30, 0, 5 * 3600);
      auto [list, err] = database::ArticlesForDay(*db, day);
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(IDs(list), d.want) << d.y << "-" << d.mo << "-" << d.d;
      for (const model::DisplayArticle& a : list) {
        const Stored& r = stored[a.ID - 1];
        EXPECT_EQ(a.CreatedAt, At(r.y, r.mo, r.d, r.h, r.mi, r.s, zone, r.us * 1000)) << a.ID;
        EXPECT_EQ(a.FormatedCreatedAt, r.label) << a.ID;
        EXPECT_EQ(a.SourceName, a.ID % 2 == 1 ? "vopa" : "drimaljovac") << a.ID;
        EXPECT_EQ(a.Title, "title " + std::to_string(a.ID));
        EXPECT_EQ(a.Slug, "slug-" + std::to_string(a.ID));
        EXPECT_EQ(a.OriginalUrl, "https://example.com/" + std::to_string(a.ID));
        EXPECT_EQ(a.Content.text, "content long enough");
      }
    }
    // Late evening at -10:00 is already the next day in UTC.
    auto [list, err] = database::ArticlesForDay(*db, At(2023, 12, 31, 23, 30, 0, -10 * 3600));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(IDs(list), std::vector<std::int64_t>{3});
    EXPECT_FALSE(db->Close());
  }
}

// LENGTH counts characters, not bytes: ten two-byte letters are still too short.
TEST_F(ArticlesTest, ContentOfTenCharactersIsNotListedButIsFoundByID) {
  storetest::Schema schema;
  schema.Exec(
      "insert into articles values"
      " (1, 't', '0123456789', 's1', 'u', 1, '2024-06-01 12:00+00'),"
      " (2, 't', '0123456789A', 's2', 'u', 1, '2024-06-01 12:00+00'),"
      " (3, 't', 'čćžšđčćžšđ', 's3', 'u', 1, '2024-06-01 12:00+00'),"
      " (4, 't', 'čćžšđčćžšđž', 's4', 'u', 1, '2024-06-01 12:00+00');");
  ScopedEnv pgtz("PGTZ", "UTC");
  auto db = schema.Connect();
  auto [list, err] = database::ArticlesForDay(*db, At(2024, 6, 1, 8, 0, 0, 0));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(IDs(list), (std::vector<std::int64_t>{4, 2}));
  for (auto [id, slug, content] : {std::tuple<int, const char*, const char*>{1, "s1", "0123456789"},
                                   {3, "s3", "čćžšđčćžšđ"}}) {
    auto [a, byIDErr] = database::ArticleByID(*db, id, slug);
    ASSERT_FALSE(byIDErr) << byIDErr.Text();
    EXPECT_EQ(a.ID, id);
    EXPECT_EQ(a.Content.text, content);
  }
}

TEST_F(ArticlesTest, ArticleByIDNeedsBothIDAndSlug) {
  storetest::Schema schema;
  schema.Exec("insert into articles values (5, 'Naslov', 'tekst', 'pravi', 'u', 2, now());");
  auto db = schema.Connect();
  struct Case {
    std::int64_t id;
    std::string slug;
  };
  for (const Case& c : {Case{5, "drugi"}, Case{-1, "pravi"}, Case{6, "pravi"}, Case{5, ""}}) {
    auto [a, err] = database::ArticleByID(*db, c.id, c.slug);
    EXPECT_EQ(err.Text(), "sql: no rows in result set") << c.id << " " << c.slug;
    ExpectEmptyRecord(a);
  }
  auto [a, err] = database::ArticleByID(*db, 5, "pravi");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(a.Title, "Naslov");
  EXPECT_EQ(a.SourceName, "drimaljovac");
  EXPECT_EQ(a.FormatedCreatedAt, "Prije 0 minuta.");
}

// A stored slug is PostgreSQL text, which is UTF-8 without NUL; the server refuses any other
// parameter ("invalid byte sequence") instead of finding nothing. ArticleByID answers such a
// slug with no rows itself: on the real database, and on a handle whose server refuses every
// connection, which shows that nobody was asked. Valid slugs still go to the server.
TEST_F(ArticlesTest, SlugNoStoredArticleCanHaveIsNotFoundWithoutAskingTheServer) {
  using namespace std::string_literals;
  storetest::Schema schema;
  schema.Exec("insert into articles values (7, 'Naslov', 'tekst', 'ž', 'u', 1, now());");
  auto db = schema.Connect();
  // Bound but not listening: every connection to this port is refused.
  const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len);
  auto [dead, openErr] =
      sql::Open("postgres", database::psqlInfo("127.0.0.1", ntohs(addr.sin_port), "u", "p", "d"));
  ASSERT_FALSE(openErr);

  const std::string slugs[] = {
      "\xff",  // never in UTF-8
      "\xc5",  // the first byte of "ž" alone
      "a\xc0\xaf"
      "b",                 // an overlong "/"
      "\xed\xa0\x80",      // a UTF-16 surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xc5\xbe\xbe",      // "ž" and a stray continuation byte
      "\xc5\xbe\0"s,       // "ž" and a NUL
  };

  for (const std::string& slug : slugs) {
    for (sql::DB* store : {db.get(), dead.get()}) {
      auto [a, err] = database::ArticleByID(*store, 7, slug);
      EXPECT_EQ(err.Text(), "sql: no rows in result set") << base::Quoted(slug);
      EXPECT_TRUE(err.Is(base::ErrorKind::kNotFound)) << base::Quoted(slug);
      ExpectEmptyRecord(a);
    }
  }
  auto [a, err] = database::ArticleByID(*db, 7, "ž");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(a.Title, "Naslov");
  auto [none, noneErr] = database::ArticleByID(*db, 7, "z");
  EXPECT_TRUE(noneErr.Is(base::ErrorKind::kNotFound)) << noneErr.Text();
  auto [down, downErr] = database::ArticleByID(*dead, 7, "ž");
  EXPECT_TRUE(downErr.Is(base::ErrorKind::kConnection)) << downErr.Text();
  ::close(closed);
}

TEST_F(ArticlesTest, NullTitleInTheThirdRowEndsTheListingAfterTwoRecords) {
  storetest::Schema schema;
  schema.Exec(
      "insert into articles values"
      " (30, 'treci', 'content long enough', 's', 'u', 1, '2024-06-01 12:00+00'),"
      " (20, 'drugi', 'content long enough', 's', 'u', 1, '2024-06-01 12:00+00'),"
      " (10, NULL, 'content long enough', 's', 'u', 1, '2024-06-01 12:00+00'),"
      " (5, 'prvi', 'content long enough', 's', 'u', 1, '2024-06-01 12:00+00');");
  ScopedEnv pgtz("PGTZ", "UTC");
  auto db = schema.Connect();
  auto [list, err] = database::ArticlesForDay(*db, At(2024, 6, 1, 8, 0, 0, 0));
  EXPECT_EQ(IDs(list), (std::vector<std::int64_t>{30, 20}));
  EXPECT_EQ(list.size() == 2 ? list[1].Title : "", "drugi");
  EXPECT_EQ(err.Text(),
            "sql: Scan error on column index 1, name \"title\": converting NULL to string is "
            "unsupported");
}

// A failure after some rows were sent ends the iteration early: the listing reports it
// instead of passing off a partial list as the whole day. Here `articles` is a view whose
// title raises an error for id 10; the view's own order lets the server compute that title
// above the sort, row by row, so rows 30 and 20 are sent before the error.
TEST_F(ArticlesTest, ListingCutShortByAServerErrorReportsIt) {
  storetest::Schema schema;
  schema.Exec(
      "alter table articles rename to stored;\n"
      "create function fail_at_ten(id bigint, title text) returns text volatile language plpgsql"
      " as $$ begin if id = 10 then raise exception 'row ten is unreadable'; end if;"
      " return title; end $$;\n"
      "create view articles as select id, fail_at_ten(id, title) as title, content, slug,"
      " original_url, source_id, created_at from stored order by id desc;\n"
      "insert into stored values"
      " (30, 't', 'content long enough', 's', 'u', 1, '2024-06-01 12:00+00'),"
      " (20, 't', 'content long enough', 's', 'u', 1, '2024-06-01 12:00+00'),"
      " (10, 't', 'content long enough', 's', 'u', 1, '2024-06-01 12:00+00'),"
      " (5, 't', 'content long enough', 's', 'u', 1, '2024-06-01 12:00+00');");
  ScopedEnv pgtz("PGTZ", "UTC");
  auto db = schema.Connect();
  auto [list, err] = database::ArticlesForDay(*db, At(2024, 6, 1, 8, 0, 0, 0));
  EXPECT_EQ(IDs(list), (std::vector<std::int64_t>{30, 20}));
  EXPECT_NE(err.Text().find("row ten is unreadable"), std::string::npos) << err.Text();
}

// A NULL in any column read fails the read with the column's position and name. The listing
// never sees NULL content or created_at and ArticleByID never a NULL id or slug, so each
// column is tried where a NULL can arrive.
TEST_F(ArticlesTest, NullInEveryColumnKindIsAScanError) {
  struct Case {
    const char* column;
    int index;
    bool listing;      // read through ArticlesForDay, else ArticleByID
    const char* what;  // the underlying text; empty: any text (the time column's own)
  };
  const Case cases[] = {
      {"id", 0, true, "converting NULL to int is unsupported"},
      {"title", 1, false, "converting NULL to string is unsupported"},
      {"content", 2, false, "converting NULL to string is unsupported"},
      {"slug", 3, true, "converting NULL to string is unsupported"},
      {"original_url", 4, false, "converting NULL to string is unsupported"},
      {"source_id", 5, false, "converting NULL to int is unsupported"},
      {"created_at", 6, false, ""},
  };
  storetest::Schema schema;
  for (int i = 0; i < 7; ++i) {
    // Row i lives alone on 2024-07-(i+1), with id 100+i and slug s<i>.
    const std::string day = "'2024-07-0" + std::to_string(i + 1) + " 12:00+00'";
    std::string values[] = {std::to_string(100 + i),
                            "'t'",
                            "'content long enough'",
                            "'s" + std::to_string(i) + "'",
                            "'u'",
                            "1",
                            day};
    values[cases[i].index] = "NULL";
    std::string row;
    for (const auto& v : values) row += (row.empty() ? "" : ", ") + v;
    schema.Exec("insert into articles values (" + row + ");");
  }
  ScopedEnv pgtz("PGTZ", "UTC");
  auto db = schema.Connect();
  for (int i = 0; i < 7; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.column);
    base::Error err;
    if (c.listing) {
      auto [list, listErr] = database::ArticlesForDay(*db, At(2024, 7, i + 1, 8, 0, 0, 0));
      EXPECT_TRUE(list.empty());
      err = listErr;
    } else {
      auto [a, byIDErr] = database::ArticleByID(*db, 100 + i, "s" + std::to_string(i));
      ExpectEmptyRecord(a);
      err = byIDErr;
    }
    const std::string prefix = "sql: Scan error on column index " + std::to_string(c.index) +
                               ", name \"" + c.column + "\": ";
    ASSERT_TRUE(err);
    ASSERT_EQ(err.Text().substr(0, prefix.size()), prefix) << err.Text();
    if (*c.what != '\0') {
      EXPECT_EQ(err.Text().substr(prefix.size()), c.what);
    } else {
      EXPECT_GT(err.Text().size(), prefix.size());
    }
  }
}

TEST_F(ArticlesTest, LineFeedsGetABreakTagOnlyOnTheArticlePage) {
  struct Case {
    const char* stored;  // an E'' literal
    std::string want;
  };
  const Case cases[] = {
      {"a\\nb", "a<br>\nb"},
      {"a\\r\\nb", "a\r<br>\nb"},
      {"no line feeds here", "no line feeds here"},
      {"\\nstarts and ends\\n", "<br>\nstarts and ends<br>\n"},
      {"two\\n\\nfeeds\\rcr", "two<br>\n<br>\nfeeds\rcr"},
  };
  storetest::Schema schema;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    schema.Exec("insert into articles values (" + std::to_string(i + 1) + ", 't', E'" +
                cases[i].stored + "', 's', 'u', 1, '2024-06-01 12:00+00');");
  }
  ScopedEnv pgtz("PGTZ", "UTC");
  auto db = schema.Connect();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto [a, err] = database::ArticleByID(*db, static_cast<std::int64_t>(i + 1), "s");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(a.Content.text, cases[i].want) << cases[i].stored;
  }
  // The listing hands the content over as stored.
  auto [list, err] = database::ArticlesForDay(*db, At(2024, 6, 1, 8, 0, 0, 0));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(IDs(list), (std::vector<std::int64_t>{5, 4, 3}));
  EXPECT_EQ(list[0].Content.text, "two\n\nfeeds\rcr");
  EXPECT_EQ(list[1].Content.text, "\nstarts and ends\n");
}

// A role whose defaults are another date style, another encoding and another time zone: the
// client's own UTF-8 and ISO settings win, and values arrive intact in the role's zone.
TEST_F(ArticlesTest, ClientSettingsWinOverTheRoleDefaults) {
  storetest::Schema schema;
  schema.Exec(
      "insert into articles values (1, 'Čačak – šuma ž', 'sadržaj', 'ž', 'https://x/ž', 1, "
      "'2024-02-29 13:14:15.123456+09');");
  const std::string role = storetest::UniqueName("store_style");
  ASSERT_TRUE(storetest::Admin("CREATE ROLE " + role +
                               " LOGIN PASSWORD 'style pass';\n"
                               "ALTER ROLE " +
                               role +
                               " SET DateStyle = 'SQL, DMY';\n"
                               "ALTER ROLE " +
                               role +
                               " SET client_encoding = 'LATIN1';\n"
                               "ALTER ROLE " +
                               role +
                               " SET TimeZone = 'Asia/Kolkata';\n"
                               "GRANT USAGE ON SCHEMA " +
                               schema.name() + " TO " + role +
                               ";\n"
                               "GRANT SELECT ON " +
                               schema.name() + ".articles TO " + role + ";"));
  const storetest::RoleGuard drop_role{role};

  {
    ScopedEnv pgtz("PGTZ", std::nullopt);
    ScopedEnv options("PGOPTIONS", "-c search_path=" + schema.name());
    auto [db, openErr] = sql::Open("postgres", database::psqlInfo("127.0.0.1", database::port, role,
                                                                  "style pass", "trelovanikweb"));
    ASSERT_FALSE(openErr);
    auto [a, err] = database::ArticleByID(*db, 1, "ž");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(a.Title, "Čačak – šuma ž");
    EXPECT_EQ(a.Content.text, "sadržaj");
    EXPECT_EQ(a.OriginalUrl, "https://x/ž");
    EXPECT_EQ(a.CreatedAt, At(2024, 2, 29, 9, 44, 15, 5 * 3600 + 1800, 123456000));
    EXPECT_EQ(a.FormatedCreatedAt, "02.29.2024. 09:44:15");
    EXPECT_FALSE(db->Close());
  }
}

}  // namespace
