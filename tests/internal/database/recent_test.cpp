// The feed's and the sitemap's queries on real tables: newest first with the limit, the
// content length rule, the sitemap's lower bound at midnight in the connection's zone, and a
// row that cannot be read.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/database/recent.h"
#include "tests/internal/database/fixture.h"

namespace {

class RecentTest : public ::testing::Test {
 protected:
  // A fatal failure in UseSitePassword only returns from that function, but googletest then skips
  // the test body.
  void SetUp() override { storetest::UseSitePassword(); }
};

TEST_F(RecentTest, LatestByCreationWithLimitAndLabels) {
  storetest::Schema schema;
  // Ids and times run in different orders, so sorting by id alone would fail. Article 3 is the
  // newest, so only the length rule can keep it off the top.
  schema.Exec(
      "insert into articles (id, title, content, slug, original_url, source_id, created_at) values"
      " (1, 'a', 'dovoljno duga vijest', 'a', 'u', 1, '2026-03-01 10:00+00'),"
      " (2, 'b', 'dovoljno duga vijest', 'b', 'u', 2, '2026-03-03 10:00+00'),"
      " (3, 'c', '0123456789', 'c', 'u', 1, '2026-03-04 10:00+00'),"  // too short to be listed
      " (4, 'd', 'dovoljno duga vijest', 'd', 'u', 1, '2026-03-02 10:00+00'),"
      " (5, 'e', 'dovoljno duga vijest', 'e', 'u', 2, '2026-03-03 10:00+00')");
  // Declared after the schema and so destroyed before it: the connection is closed by the time the
  // schema is dropped.
  auto db = schema.Connect();
  auto [all, err] = database::LatestArticles(*db, 50);
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::int64_t> ids;
  for (const auto& a : all) ids.push_back(a.ID);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{5, 2, 4, 1}));  // equal times: highest id first
  EXPECT_EQ(all[0].SourceName, "drimaljovac");
  // rfind with position 0 is a prefix test. The clock time after the date is left out because it
  // follows the connection's zone.
  EXPECT_EQ(all[0].FormatedCreatedAt.rfind("03.03.2026. ", 0), 0u) << all[0].FormatedCreatedAt;
  auto [two, err2] = database::LatestArticles(*db, 2);
  ASSERT_FALSE(err2) << err2.Text();
  ASSERT_EQ(two.size(), 2u);
  // The limit applies after sorting: of 5, 2, 4, 1 the first two remain.
  EXPECT_EQ(two[1].ID, 2);

  // The scratch table allows a null title. This row is the newest and long enough, so the query
  // does select it.
  schema.Exec(
      "insert into articles (id, title, content, slug, original_url, source_id, created_at) values"
      " (6, null, 'dovoljno duga vijest', 'f', 'u', 1, '2026-03-05 10:00+00')");
  auto [none, nullErr] = database::LatestArticles(*db, 50);
  EXPECT_EQ(nullErr.Text(),
            "sql: Scan error on column index 1, name \"title\": converting NULL to string is "
            "unsupported");
  // One unreadable row empties the whole result, although four readable articles are still in the
  // table.
  EXPECT_TRUE(none.empty());
}

// The caller's clock decides every age label of every query, read anew for each record.
TEST_F(RecentTest, TheGivenClockLabelsEveryRecord) {
  storetest::ScopedEnv pgtz("PGTZ", "UTC");
  storetest::Schema schema;
  schema.Exec(
      "insert into articles (id, title, content, slug, original_url, source_id, created_at) values"
      " (1, 'a', 'dovoljno duga vijest', 'a', 'u', 1, '2026-03-07 09:00+00'),"
      " (2, 'b', 'dovoljno duga vijest', 'b', 'u', 2, '2026-03-07 09:55+00')");
  auto db = schema.Connect();
  int reads = 0;
  // 10:00 UTC on the day of both articles.
  const model::Clock clock = [&reads] {
    ++reads;
    return base::FromCivil(base::Civil{2026, 3, 7, 10, 0, 0, 0}, 0);
  };
  auto [day, err] = database::ArticlesForDay(*db, clock(), clock);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(day.size(), 2u);
  EXPECT_EQ(day[0].FormatedCreatedAt, "Prije 5 minuta.");
  EXPECT_EQ(day[1].FormatedCreatedAt, "Prije 1 sati.");
  EXPECT_EQ(reads, 3);  // the day's own reading, then one per record
  auto [latest, lerr] = database::LatestArticles(*db, 1, clock);
  ASSERT_FALSE(lerr) << lerr.Text();
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0].FormatedCreatedAt, "Prije 5 minuta.");
  auto [one, oerr] = database::ArticleByID(*db, 1, "a", clock);
  ASSERT_FALSE(oerr) << oerr.Text();
  EXPECT_EQ(one.FormatedCreatedAt, "Prije 1 sati.");
}

TEST_F(RecentTest, LinksSinceMidnightOfTheConnectionZone) {
  // Has to be set before Connect, since the session takes its zone from PGTZ when it starts.
  storetest::ScopedEnv pgtz("PGTZ", "Asia/Tokyo");
  storetest::Schema schema;
  // Article 1 is one microsecond before Tokyo's midnight and article 2 exactly on it, which tests
  // that the bound is inclusive. Article 3 is in range but too short.
  schema.Exec(
      "insert into articles (id, title, content, slug, original_url, source_id, created_at) values"
      " (1, 'a', 'dovoljno duga vijest', 'prije', 'u', 1, '2026-03-09 23:59:59.999999+09'),"
      " (2, 'b', 'dovoljno duga vijest', 'ponoc', 'u', 1, '2026-03-10 00:00:00+09'),"
      " (3, 'c', 'kratko', 'kratko', 'u', 1, '2026-03-11 00:00:00+09'),"
      " (4, 'd', 'dovoljno duga vijest', 'poslije', 'u', 1, '2026-03-12 08:00:00+09')");
  auto db = schema.Connect();
  // The day of `since` in its own offset: 10 March, whatever UTC says.
  const base::Time since = base::FromCivil(base::Civil{2026, 3, 10, 1, 0, 0, 0}, 9 * 3600);
  // 01:00 at +09:00 is 16:00 UTC on 9 March. A day counted in UTC would begin at 09:00 Tokyo time
  // on the 9th and let article 1 in; a bound at the instant itself would lose article 2.
  auto [links, err] = database::ArticleLinksSince(*db, since, 100);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].ID, 4);
  EXPECT_EQ(links[0].Slug, "poslije");
  EXPECT_EQ(links[1].Slug, "ponoc");
  EXPECT_EQ(links[1].CreatedAt.offset, 9 * 3600);
  EXPECT_EQ(base::ToCivil(links[1].CreatedAt).day, 10);
  auto [one, err1] = database::ArticleLinksSince(*db, since, 1);
  ASSERT_FALSE(err1) << err1.Text();
  EXPECT_EQ(one.size(), 1u);
}

// The feed's query reads only the prefixes it needs: 50 articles of 20 MB each come back as
// texts of at most their limit and one character more, and a slug too long for an address
// keeps its article out.
TEST_F(RecentTest, LatestWithTextLimitsReadsOnlyPrefixes) {
  storetest::Schema schema;
  schema.Exec(
      "insert into articles (id, title, content, slug, original_url, source_id, created_at)"
      " select i, repeat('naslov ', 100), 'Prvi red.' || chr(10) || repeat('ž', 10 * 1024 * 1024),"
      " 's' || i, 'https://vopa.example/' || repeat('a', 1000), 1,"
      " '2026-03-01 10:00+00'::timestamptz + i * interval '1 minute' from generate_series(1, 50) i;"
      "insert into articles (id, title, content, slug, original_url, source_id, created_at) values"
      " (60, 'kratka', 'kratko', 'kratka', 'u', 1, '2026-03-05 10:00+00'),"
      " (61, 'dugi slug', 'dovoljno duga vijest', repeat('x', 300), 'u', 1, '2026-03-05 10:00+00'),"
      " (62, 'tocno', 'dovoljno duga vijest', repeat('y', 256), 'u', 1, '2026-03-05 09:00+00')");
  auto db = schema.Connect();
  const database::TextLimits limits{
      .title_chars = 200, .content_chars = 8192, .url_chars = 512, .slug_bytes = 256};
  auto [all, err] = database::LatestArticles(*db, 50, limits);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all[0].ID, 62);  // the slug of exactly 256 bytes is kept, the longer one not
  EXPECT_EQ(all[1].ID, 50);
  std::size_t bytes = 0;
  for (const model::DisplayArticle& a : all) bytes += a.Content.text.size();
  // 8,193 characters of two bytes each, and the first line: nowhere near 20 MB.
  EXPECT_EQ(all[1].Content.text.size(), std::string("Prvi red.\n").size() + (8193 - 10) * 2);
  EXPECT_LT(bytes, 50u * 20000);
  EXPECT_EQ(all[1].Title.size(), 201u);
  EXPECT_EQ(all[1].OriginalUrl.size(), 513u);
  EXPECT_EQ(all[1].FormatedCreatedAt.substr(0, 6), "03.01.");
}

// The nearest listed articles on either side of a day: bounds at the connection zone's
// midnights (one inclusive, as the day's own listing), short articles passed over, and
// nothing on a side without articles.
TEST_F(RecentTest, DayNeighboursAtTheMidnightsOfTheConnectionZone) {
  storetest::ScopedEnv pgtz("PGTZ", "Asia/Tokyo");
  storetest::Schema schema;
  schema.Exec(
      "insert into articles (id, title, content, slug, original_url, source_id, created_at) values"
      " (1, 'a', 'dovoljno duga vijest', 'a', 'u', 1, '2026-03-01 10:00:00+09'),"
      " (2, 'b', 'kratko', 'b', 'u', 1, '2026-03-09 12:00:00+09'),"  // too short to be listed
      " (3, 'c', 'dovoljno duga vijest', 'c', 'u', 1, '2026-03-09 23:59:59.999999+09'),"
      " (4, 'd', 'dovoljno duga vijest', 'd', 'u', 1, '2026-03-10 12:00:00+09'),"
      " (5, 'e', 'kratko', 'e', 'u', 1, '2026-03-11 00:00:00+09'),"
      " (6, 'f', 'dovoljno duga vijest', 'f', 'u', 1, '2026-03-11 00:00:00.000001+09'),"
      " (7, 'g', 'dovoljno duga vijest', 'g', 'u', 1, '2026-03-20 08:00:00+09')");
  auto db = schema.Connect();
  const auto day = [](int d) {
    return base::FromCivil(base::Civil{2026, 3, d, 1, 0, 0, 0}, 9 * 3600);
  };
  const auto stamp = [](const std::optional<base::Time>& t) {
    return t ? base::FormatRFC3339(*t) : std::string("none");
  };
  const struct {
    int day;
    std::string before, after;
  } cases[] = {
      {10, "2026-03-09T23:59:59.999999+09:00", "2026-03-11T00:00:00.000001+09:00"},
      {9, "2026-03-01T10:00:00+09:00", "2026-03-10T12:00:00+09:00"},
      {1, "none", "2026-03-09T23:59:59.999999+09:00"},
      {20, "2026-03-11T00:00:00.000001+09:00", "none"},
      {15, "2026-03-11T00:00:00.000001+09:00", "2026-03-20T08:00:00+09:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.day);
    auto [around, err] = database::DayNeighbours(*db, day(c.day));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(stamp(around.before), c.before);
    EXPECT_EQ(stamp(around.after), c.after);
  }
  schema.Exec("delete from articles");
  auto [none, err] = database::DayNeighbours(*db, day(10));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(none.before);
  EXPECT_FALSE(none.after);
}

}  // namespace
