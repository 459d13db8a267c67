// Connect and the password setting: the exact connection string, where the password comes
// from, a handle that opens without a server, logins with awkward passwords, and no
// connection left behind once the handle is closed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "internal/database/articles.h"
#include "internal/database/database.h"
#include "tests/internal/database/fixture.h"

namespace {

using storetest::ScopedEnv;

TEST(PsqlInfo, SixPairsInOrderWithOnlyThePasswordQuotedAndEscaped) {
  EXPECT_EQ(database::port, 5432);
  struct Case {
    std::string password;
    std::string quoted;  // as it must stand between the quotes
  };
  const Case cases[] = {
      {"ovo je moja lozinka", "ovo je moja lozinka"},
      {"it's", "it\\'s"},
      {"back\\slash", "back\\\\slash"},
      {"\\'", "\\\\\\'"},
      // Unescaped, this would end the value and add a host of its own.
      {"x' host=elsewhere port=1 '", "x\\' host=elsewhere port=1 \\'"},
  };
  for (const Case& c : cases) {
    ScopedEnv pw("DB_PASSWORD", c.password);
    ASSERT_FALSE(database::LoadPasswordSetting());
    EXPECT_EQ(database::psqlInfo(), "host=127.0.0.1 port=5432 user=trelovanik password='" +
                                        c.quoted + "' dbname=trelovanikweb sslmode=disable")
        << c.password;
  }
}

TEST(PasswordSetting, EnvironmentThenFirstLineOfFileElseOneLineError) {
  char path[] = "/tmp/store-test-pw-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  auto write_file = [&](const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
  auto loaded = [] {
    const std::string s = database::psqlInfo();
    const auto from = s.find("password='") + 10;
    return s.substr(from, s.find("' dbname=") - from);
  };

  {
    write_file("from file\n");
    ScopedEnv env("DB_PASSWORD", "from env");
    ScopedEnv file("DB_PASSWORD_FILE", path);
    ASSERT_FALSE(database::LoadPasswordSetting());
    EXPECT_EQ(loaded(), "from env");
  }
  struct FileCase {
    std::string content;
    std::string want;
  };
  for (const FileCase& c : {FileCase{"first line\r\nsecond line\n", "first line"},
                            FileCase{"no line end", "no line end"},
                            FileCase{"keeps  inner  blanks \n", "keeps  inner  blanks "}}) {
    write_file(c.content);
    ScopedEnv env("DB_PASSWORD", std::nullopt);
    ScopedEnv file("DB_PASSWORD_FILE", path);
    ASSERT_FALSE(database::LoadPasswordSetting());
    EXPECT_EQ(loaded(), c.want);
  }

  // Each failure is one line that a start-up can print as it is.
  write_file("\nsecret on the second line\n");
  const std::optional<std::string> failing[] = {std::nullopt, std::string(path),
                                                std::string(path) + ".missing"};
  for (const auto& file_name : failing) {
    ScopedEnv env("DB_PASSWORD", std::nullopt);
    ScopedEnv file("DB_PASSWORD_FILE", file_name);
    const base::Error err = database::LoadPasswordSetting();
    ASSERT_TRUE(err) << file_name.value_or("(unset)");
    EXPECT_FALSE(err.Text().empty());
    EXPECT_EQ(err.Text().find('\n'), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find("secret"), std::string::npos) << err.Text();
  }
  unlink(path);
}

// With no network at all (a fresh network namespace, loopback down), Connect still hands out
// a handle; the first query reports the client's connection failure.
TEST(Connect, SucceedsWithServerUnreachableAndTheQueryFails) {
  if (std::getenv("STORE_TEST_NO_NETWORK") == nullptr) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const std::string cmd =
        std::string("STORE_TEST_NO_NETWORK=1 unshare --net '") + self +
        "' --gtest_filter=Connect.SucceedsWithServerUnreachableAndTheQueryFails";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run inside `unshare --net` failed (see above)";
    return;
  }
  ScopedEnv pw("DB_PASSWORD", "not-the-real-one");
  ASSERT_FALSE(database::LoadPasswordSetting());
  auto [db, err] = database::Connect();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(db, nullptr);

  auto [article, byIDErr] = database::ArticleByID(*db, 1, "any");
  ASSERT_TRUE(byIDErr);
  EXPECT_NE(byIDErr.Text().find("5432"), std::string::npos) << byIDErr.Text();
  EXPECT_EQ(byIDErr.Text().find("not-the-real-one"), std::string::npos) << byIDErr.Text();
  EXPECT_EQ(article.ID, 0);

  auto [list, dayErr] = database::ArticlesForDay(*db, base::Now());
  EXPECT_TRUE(dayErr);
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(db->Close());
}

// A scratch role whose password has runs of blanks, quotes and backslashes logs in through the
// connection string built exactly as Connect builds it; a wrong one gets the server's refusal.
TEST(Connect, PasswordWithBlanksQuoteAndBackslashReachesTheServerWhole) {
  const std::string role = storetest::UniqueName("store_pw");
  const std::string password = "two  blanks 'quoted' back\\slash \\' end";
  std::string literal;  // the password as a standard SQL string literal
  for (char c : password) {
    if (c == '\'') literal.push_back('\'');
    literal.push_back(c);
  }
  ASSERT_TRUE(storetest::Admin("CREATE ROLE " + role + " LOGIN PASSWORD '" + literal + "';"));
  const storetest::RoleGuard drop_role{role};

  auto select_one = [&](const std::string& pw) {
    auto [db, err] = sql::Open(
        "postgres", database::psqlInfo("127.0.0.1", database::port, role, pw, "trelovanikweb"));
    EXPECT_FALSE(err);
    auto [stmt, prepErr] = db->Prepare("select 1");
    if (prepErr) return prepErr;
    std::int64_t one = 0;
    base::Error scan_err = stmt->QueryRow({}).Scan(one);  // the login happens here
    if (!scan_err) {
      EXPECT_EQ(one, 1);
    }
    EXPECT_FALSE(db->Close());
    return scan_err;
  };
  const base::Error ok = select_one(password);
  EXPECT_FALSE(ok) << ok.Text();

  const std::string wrong = password.substr(0, password.size() - 1);
  const base::Error refused = select_one(wrong);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.Text().find("password authentication failed"), std::string::npos)
      << refused.Text();
  EXPECT_EQ(refused.Text().find("blanks"), std::string::npos) << refused.Text();
}

TEST(Connect, NoConnectionLeftAfterClose) {
  storetest::UseSitePassword();
  storetest::Schema schema;
  schema.Exec("insert into articles values (1, 't', 'some content', 's', 'u', 1, now());");
  const std::string app = storetest::UniqueName("store_close");
  ScopedEnv app_name("PGAPPNAME", app);
  auto connections = [&] {
    return storetest::Admin("select count(*) from pg_stat_activity where application_name = '" +
                            app + "';")
        .value_or("?");
  };

  auto db = schema.Connect();
  ASSERT_NE(db, nullptr);
  auto [article, err] = database::ArticleByID(*db, 1, "s");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(connections(), "1\n");  // the server sees the handle's connection by its name

  EXPECT_FALSE(db->Close());
  // The backend leaves pg_stat_activity just after the client's Terminate: poll briefly.
  std::string count = connections();
  for (int i = 0; i < 50 && count != "0\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    count = connections();
  }
  EXPECT_EQ(count, "0\n");
}

}  // namespace
