// A listing's cards share one buffer: their number of allocations does not grow with the number
// of articles, and every card still reads what the one-article functions make, after the buffer
// has grown many times. Counted with a replaced operator new, so this test has a binary of its
// own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "internal/model/model.h"
#include "internal/server/cards.h"
#include "internal/server/preview.h"
#include "internal/server/urls.h"
#include "tests/support/counting_new.h"

namespace {
using testsupport::g_allocations;
}  // namespace

namespace {

std::vector<model::DisplayArticle> Articles(int n) {
  std::vector<model::DisplayArticle> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    model::DisplayArticle& a = out[static_cast<std::size_t>(i)];
    a.ID = 1000 + i;
    a.Slug = "vijest-s-dugim-imenom-" + std::to_string(i) + (i % 3 == 0 ? "?#x" : "");
    a.Content.text = "<p>Prvi &amp; red članka broj " + std::to_string(i) + "</p>\nDrugi red." +
                     std::string(static_cast<std::size_t>(i % 7) * 60, 'x');
    a.CreatedAt = base::FromCivil(base::Civil{2026, 3, 7, 9, i % 60, i % 60, i * 1000003}, 3600);
  }
  return out;
}

long AllocationsOfCards(const std::vector<model::DisplayArticle>& articles) {
  const long before = g_allocations.load();
  const server::CardList list(articles, "/portal");
  return g_allocations.load() - before;
}

TEST(CardList, AllocationsDoNotGrowWithTheArticles) {
  const long few = AllocationsOfCards(Articles(10));
  const long many = AllocationsOfCards(Articles(2000));
  // The shared buffer doubles: about one more allocation for each doubling of the articles.
  EXPECT_LE(many - few, 12) << few << " for 10 articles, " << many << " for 2000";
}

TEST(CardList, EachCardReadsWhatItsArticleMakes) {
  const std::vector<model::DisplayArticle> articles = Articles(500);
  const server::CardList list(articles, "/portal");
  ASSERT_EQ(list.cards().size(), articles.size());
  for (std::size_t i = 0; i < articles.size(); ++i) {
    const model::DisplayArticle& a = articles[i];
    const server::Card& card = list.cards()[i];
    EXPECT_EQ(card.path, server::ArticleURL("/portal", a.ID, a.Slug)) << i;
    EXPECT_EQ(card.excerpt, server::Description(a.Content.text, server::kExcerptBytes)) << i;
    EXPECT_EQ(card.published, server::MachineInstant(a.CreatedAt)) << i;
  }
  EXPECT_TRUE(server::CardList({}).cards().empty());
}

}  // namespace
