// The feed's and the sitemap's own work, without the database: the Atom feed of 50 articles
// of news size and the sitemap of 103 articles (104 addresses with the home page and the
// days), built ROUNDS times each, and AppendXML alone over news text. Meant for callgrind,
// whose instruction counts are exact where timings are noisy:
//
//   valgrind --tool=callgrind --callgrind-out-file=/tmp/xml.cg build/bench_site_xml 20
//   callgrind_annotate /tmp/xml.cg | head -30
//
// It prints the bytes made, so that the work cannot be optimised away, and per-build times.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/model/model.h"
#include "internal/server/feed.h"
#include "internal/server/sitemap.h"
#include "internal/server/xml.h"
#include "lib/base/time.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<model::DisplayArticle> Articles(int n) {
  std::vector<model::DisplayArticle> out(static_cast<std::size_t>(n));
  std::string text = "<p>";
  for (int k = 0; k < 17; ++k)
    text += "Tekst vijesti s nekoliko rečenica, \"navodnicima\" & znakovima. ";
  text += "</p>\nDrugi red vijesti.";
  const base::Time now = base::FromCivil(base::Civil{2026, 3, 7, 10, 0, 0, 0}, 3600);
  for (int i = 0; i < n; ++i) {
    model::DisplayArticle& a = out[static_cast<std::size_t>(i)];
    a.ID = n - i;
    a.Title = "Vijest broj " + std::to_string(a.ID) + " o događajima u gradu i okolici danas";
    a.Content.text = text;
    a.Slug = "vijest-" + std::to_string(a.ID) + "-o-dogadajima-u-gradu";
    a.OriginalUrl = "https://vopa.example/vijesti/" + std::to_string(a.ID) + "?izvor=rss&x=1";
    a.SourceId = 1 + a.ID % 2;
    a.SourceName = model::SourceName(a.SourceId);
    a.CreatedAt = now;
    a.CreatedAt.sec -= i * 1800;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::vector<model::DisplayArticle> feed = Articles(50);
  std::vector<model::ArticleLink> links;
  for (const model::DisplayArticle& a : Articles(103))
    links.push_back({a.ID, a.Slug, a.CreatedAt, ""});
  std::size_t bytes = 0;
  const Clock::time_point t0 = Clock::now();
  for (int r = 0; r < rounds; ++r)
    bytes += server::AtomFeed("https://vijesti.example", feed).size();
  const Clock::time_point t1 = Clock::now();
  for (int r = 0; r < rounds; ++r)
    bytes += server::Sitemap("https://vijesti.example", links).size();
  const Clock::time_point t2 = Clock::now();
  std::string out;
  for (int r = 0; r < rounds; ++r) {
    out.clear();
    for (const model::DisplayArticle& a : feed) server::AppendXML(out, a.Content.text);
    bytes += out.size();
  }
  const Clock::time_point t3 = Clock::now();
  const auto us = [rounds](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / rounds;
  };
  std::printf(
      "bytes %zu; per build: feed %.1f us, sitemap %.1f us, AppendXML of 50 texts %.1f us\n", bytes,
      us(t1 - t0), us(t2 - t1), us(t3 - t2));
  return 0;
}
