// Error values: emptiness, kinds and the server's code, which callers branch on instead of
// comparing texts.
#include "lib/base/error.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/counting_new.h"

namespace {

TEST(Error, KindTextAndCode) {
  const base::Error empty;
  EXPECT_FALSE(empty);
  EXPECT_TRUE(empty.Empty());
  EXPECT_TRUE(empty.Is(base::ErrorKind::kNone));
  EXPECT_EQ(empty.Text(), "");

  struct Case {
    base::Error err;
    base::ErrorKind kind;
    std::string_view code;
  } cases[] = {
      {base::Error("x"), base::ErrorKind::kUnknown, ""},
      // A kind of kNone with a text would be a failure that tests as success.
      {base::Error(base::ErrorKind::kNone, "x"), base::ErrorKind::kUnknown, ""},
      {base::NotFoundError("x"), base::ErrorKind::kNotFound, ""},
      {base::TimeoutError("x"), base::ErrorKind::kTimeout, ""},
      {base::ServerError("28P01", "x"), base::ErrorKind::kServer, "28P01"},
      // A code that is not five characters is no SQLSTATE: the kind stays, the code goes.
      {base::ServerError("", "x"), base::ErrorKind::kServer, ""},
      {base::ServerError("2201", "x"), base::ErrorKind::kServer, ""},
      {base::ServerError("220123", "x"), base::ErrorKind::kServer, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::KindName(c.kind));
    EXPECT_TRUE(c.err);
    EXPECT_FALSE(c.err.Empty());
    EXPECT_EQ(c.err.Kind(), c.kind);
    EXPECT_EQ(c.err.Code(), c.code);
    EXPECT_EQ(c.err.Text(), "x");
  }
  // Same text, different kind or code: different errors.
  EXPECT_NE(base::NotFoundError("x"), base::Error("x"));
  EXPECT_NE(base::ServerError("23505", "x"), base::ServerError("22012", "x"));
  EXPECT_EQ(base::ServerError("23505", "x"), base::ServerError("23505", "x"));
}

const std::string kText = "htmltemplate: a text longer than any short-string buffer";

// An error with a lasting text is made, copied, passed on and compared without allocating,
// and is the same error as one that owns the same text.
TEST(Error, LastingTextAllocatesNothing) {
  const long before = testsupport::Allocations();
  base::Error made(base::ErrorKind::kTemplate, &kText);
  base::Error copy = made;
  base::Error moved = std::move(copy);
  base::Error assigned;
  assigned = moved;
  const bool same = assigned == made && assigned.Text().data() == kText.data();
  const long after = testsupport::Allocations();
  EXPECT_EQ(after, before);
  EXPECT_TRUE(same);
  EXPECT_TRUE(made.Is(base::ErrorKind::kTemplate));
  EXPECT_EQ(made.Text(), kText);
  EXPECT_EQ(made, base::TemplateError(kText));
  EXPECT_NE(made, base::InternalError(kText));
  // A kind of kNone would make it test as success.
  EXPECT_TRUE(base::Error(base::ErrorKind::kNone, &kText).Is(base::ErrorKind::kUnknown));
}

}  // namespace
