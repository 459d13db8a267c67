// A listing page's own work, without the database: the cards of N records (link, excerpt,
// machine instant) and the home template rendered over them into memory, each timed apart, at
// 100, 1,000 and 10,000 articles of news size. Run from the checkout (it reads web/).
//
//   build/bench_site_listing [ROUNDS]        (best of ROUNDS per size, default 9)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "internal/model/model.h"
#include "internal/server/cards.h"
#include "internal/server/templates.h"
#include "lib/base/time.h"
#include "lib/base/writer.h"
#include "lib/htmltemplate/value.h"

namespace {

using Clock = std::chrono::steady_clock;
using htmltemplate::Value;

// The records of the home-scaling script's table: a 60-byte title, about 600 bytes of text.
std::vector<model::DisplayArticle> Records(int n, const base::Time& now) {
  std::vector<model::DisplayArticle> out(static_cast<std::size_t>(n));
  std::string text;
  for (int k = 0; k < 17; ++k) text += "Tekst vijesti s nekoliko rečenica. ";
  text += "\nDrugi red vijesti.";
  for (int i = 0; i < n; ++i) {
    model::DisplayArticle& a = out[static_cast<std::size_t>(i)];
    a.ID = n - i;
    a.Title = "Vijest broj " + std::to_string(a.ID) + " o događajima u gradu i okolici danas";
    a.Content.text = text;
    a.Slug = "vijest-" + std::to_string(a.ID);
    a.OriginalUrl = "https://vopa.example/vijesti/" + std::to_string(a.ID);
    a.SourceId = 1 + a.ID % 2;
    a.CreatedAt = now;
    a.CreatedAt.sec -= 7 * (n - a.ID);
    a.CreatedAt.nsec = 281810000 + i;
    a.FormatedCreatedAt = model::AgeLabel(a.CreatedAt, now);
    a.SourceName = model::SourceName(a.SourceId);
  }
  return out;
}

// Counts what it is given and keeps none of it, as a socket would take it.
class CountingWriter final : public base::Writer {
 public:
  base::Error Write(std::string_view bytes) override {
    bytes_ += bytes.size();
    return {};
  }
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t bytes_ = 0;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  base::StringWriter found;
  const server::TemplateSet set = server::getTemplates(found);
  if (set.failure) {
    std::fprintf(stderr, "bench: templates: %s\n", set.failure.Text().c_str());
    return 1;
  }
  const base::Time now = base::Now();
  std::printf("%8s %10s %10s %10s %12s %10s\n", "articles", "cards ms", "render ms", "page KiB",
              "ns/article", "MB/s");
  for (const int n : {100, 1000, 10000}) {
    const std::vector<model::DisplayArticle> records = Records(n, now);
    double best_cards = 1e300, best_render = 1e300;
    std::size_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
      const Clock::time_point t0 = Clock::now();
      const server::CardList cards(records);
      const Clock::time_point t1 = Clock::now();
      Value::Map data{
          {"title", Value(std::string("Pocetna"))},
          {"articles", Value::BorrowList(std::span<const model::DisplayArticle>(records))},
          {"cards", Value::BorrowList(cards.cards())},
          {"home", Value(std::string("http://127.0.0.1:8080/"))},
          {"canonical", Value(std::string("http://127.0.0.1:8080/"))},
      };
      CountingWriter page;
      if (base::Error err = server::RenderTemplate(set, page, "homeHTML", Value(std::move(data)))) {
        std::fprintf(stderr, "bench: render: %s\n", err.Text().c_str());
        return 1;
      }
      const Clock::time_point t2 = Clock::now();
      best_cards = std::min(best_cards, Ms(t1 - t0));
      best_render = std::min(best_render, Ms(t2 - t1));
      bytes = page.bytes();
    }
    std::printf("%8d %10.3f %10.3f %10zu %12.0f %10.0f\n", n, best_cards, best_render, bytes / 1024,
                (best_cards + best_render) * 1e6 / n, bytes / (best_render * 1e3));
  }
  return 0;
}
