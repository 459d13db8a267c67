// Rendering a range over records allocates nothing per record or per field: the records are
// borrowed, their fields read in place, the arguments of a function call kept from one call
// to the next. Counted with a replaced operator new (tests/support/counting_new.h), so this test
// has a binary of its own.
#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/writer.h"
#include "lib/htmltemplate/template.h"
#include "lib/htmltemplate/value.h"
#include "tests/support/counting_new.h"

namespace {

using testsupport::g_allocations;

struct Card {
  std::int64_t ID = 0;
  std::string Title;
  std::string path;
};

}  // namespace

template <>
struct htmltemplate::RecordTraits<Card> {
  static constexpr std::string_view kName = "Card";
  static constexpr std::array<std::string_view, 3> kFields = {"ID", "Title", "Path"};
  static Value Field(const Card& c, std::size_t i) {
    switch (i) {
      case 0:
        return Value(c.ID);
      case 1:
        return Value::BorrowText(c.Title);
      default:
        return Value::BorrowText(c.path);
    }
  }
};

namespace {

using htmltemplate::Value;

// Output that goes nowhere, so that only the engine's own allocations count.
struct Nowhere final : base::Writer {
  base::Error Write(std::string_view b) override {
    bytes += b.size();
    return {};
  }
  std::size_t bytes = 0;
};

// The allocations of one rendering of `n` records, the set analysed beforehand.
long AllocationsFor(htmltemplate::Set& set, std::size_t n) {
  std::vector<Card> cards(n);
  // Appended, not "x" + ...: GCC 12 warns falsely (-Wrestrict) on that operator+.
  for (std::size_t i = 0; i < n; ++i) {
    Card& c = cards[i];
    c.ID = static_cast<std::int64_t>(i);
    c.Title.append("Naslov <").append(std::to_string(i)).append(">");
    c.path.append("/").append(std::to_string(i)).append("/vijest-s-dugim-imenom");
  }
  const Value data(Value::Map{{"cards", Value::BorrowList(std::span<const Card>(cards))}});
  Nowhere w;
  const long before = g_allocations.load();
  EXPECT_EQ(set.Execute(w, "page", data).Text(), "");
  return g_allocations.load() - before;
}

TEST(Allocations, NonePerRecordOrField) {
  htmltemplate::Set set;
  ASSERT_EQ(
      set.Parse("page",
                "{{range $i, $c := .cards}}{{$d := index $.cards $i}}<article id=\"a{{.ID}}\">"
                "<a href=\"{{$d.Path}}\" title=\"{{.Title}}\">{{.Title}}</a>"
                "<script>R[{{$i}}] = {{.Title}};</script></article>\n{{end}}")
          .Text(),
      "");
  AllocationsFor(set, 1);  // the analysis, once
  const long few = AllocationsFor(set, 10);
  const long many = AllocationsFor(set, 2000);
  EXPECT_EQ(many, few) << "allocations grow with the records: " << few << " for 10, " << many
                       << " for 2,000";
}

}  // namespace
