// Renders the same home page (a header, then per article a linked title, the source and age
// labels and a trusted-markup excerpt) with our engine, with ctemplate in HTML auto-escape mode
// and with kainjow mustache, and prints each one's time per page and the ratios. Then renders
// ours with 100, 1,000 and 10,000 articles to show the time per article stays flat.
//
//   build/bench_htmltemplate [--quick] [--show]    (--show prints each engine's first article)
//
// Two figures per competitor: "page" includes turning the records into the engine's data form
// (what a request pays: ours borrows the records, the others copy into their dictionaries),
// "render" reuses data built once beforehand, the best case for the other two.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <ctemplate/template.h>
#include <kainjow/mustache.hpp>

#include "internal/model/model.h"
#include "lib/base/time.h"
#include "lib/base/writer.h"
#include "lib/htmltemplate/template.h"
#include "lib/htmltemplate/value.h"

namespace {

using Clock = std::chrono::steady_clock;
using model::DisplayArticle;

// Our template, as the site's home page lays out each article.
const char* kOurs =
    "{{define \"homeHTML\"}}<!DOCTYPE html>\n<html lang=\"hr\">\n<head><meta charset=\"utf-8\">"
    "<title>{{.title}}</title></head>\n<body>\n<main class=\"wrap\">\n<h1>Današnje vijesti</h1>\n"
    "{{range .articles}}<article class=\"card\">\n"
    "<h2><a href=\"/{{.ID}}/{{.Slug}}\">{{.Title}}</a></h2>\n"
    "<p class=\"meta\"><a class=\"source\" href=\"{{.OriginalUrl}}\">{{.SourceName}}</a> "
    "<span class=\"age\">{{.FormatedCreatedAt}}</span></p>\n"
    "<div class=\"excerpt\">{{.Content}}</div>\n</article>\n"
    "{{end}}</main>\n</body>\n</html>\n{{end}}";

const char* kCtemplate =
    "{{%AUTOESCAPE context=\"HTML\"}}<!DOCTYPE html>\n<html lang=\"hr\">\n<head><meta "
    "charset=\"utf-8\"><title>{{TITLE}}</title></head>\n<body>\n<main class=\"wrap\">\n"
    "<h1>Današnje vijesti</h1>\n"
    "{{#ARTICLES}}<article class=\"card\">\n"
    "<h2><a href=\"/{{ID}}/{{SLUG}}\">{{TITLE}}</a></h2>\n"
    "<p class=\"meta\"><a class=\"source\" href=\"{{ORIGINAL_URL}}\">{{SOURCE_NAME}}</a> "
    "<span class=\"age\">{{AGE}}</span></p>\n"
    "<div class=\"excerpt\">{{CONTENT:none}}</div>\n</article>\n"
    "{{/ARTICLES}}</main>\n</body>\n</html>\n";

// Double braces HTML-escape the value and triple braces insert it raw, as the excerpt needs.
// Inside the articles section `title` finds the article's own title before the page's.
const char* kMustache =
    "<!DOCTYPE html>\n<html lang=\"hr\">\n<head><meta charset=\"utf-8\"><title>{{title}}</title>"
    "</head>\n<body>\n<main class=\"wrap\">\n<h1>Današnje vijesti</h1>\n"
    "{{#articles}}<article class=\"card\">\n"
    "<h2><a href=\"/{{id}}/{{slug}}\">{{title}}</a></h2>\n"
    "<p class=\"meta\"><a class=\"source\" href=\"{{original_url}}\">{{source_name}}</a> "
    "<span class=\"age\">{{age}}</span></p>\n"
    "<div class=\"excerpt\">{{{content}}}</div>\n</article>\n"
    "{{/articles}}</main>\n</body>\n</html>\n";

// Builds n records that differ only by index and age, so every article costs about the same to
// render and a larger n adds no new kind of work.
std::vector<DisplayArticle> MakeArticles(std::size_t n) {
  std::vector<DisplayArticle> v(n);
  base::Time now = base::Now();
  for (std::size_t i = 0; i < n; ++i) {
    DisplayArticle& a = v[i];
    a.ID = static_cast<std::int64_t>(100000 + i);
    // The quotes and the ampersand give each engine's escaper something to replace in every title.
    a.Title = "Vijeće je izglasalo \"novi\" proračun za 2025. & što to znači za grad br. " +
              std::to_string(i);
    a.Slug = "vijece-je-izglasalo-novi-proracun-za-2025-" + std::to_string(i);
    a.OriginalUrl = "https://www.example.hr/vijesti/grad/" + std::to_string(i) +
                    "/vijece-izglasalo-proracun?utm_source=agregator&id=" + std::to_string(i);
    a.Content.text =
        "<p>Gradsko vijeće je na sjednici u utorak izglasalo proračun za sljedeću godinu, "
        "s <b>rekordnim</b> iznosom za obnovu škola i vrtića.<br>\nOporba je najavila "
        "amandmane, a gradonačelnik je rekao da će <a href=\"/123/x\">novi plan</a> biti "
        "predstavljen građanima do kraja mjeseca.</p>";
    a.SourceId = static_cast<std::int64_t>(i % 2);
    // Articles are 37 seconds apart: number 999 is 36,963 seconds old, a little over ten hours.
    // CreatedAt has to be set before the age label is derived from it, as SourceId before
    // SourceName.
    a.CreatedAt = base::Time{now.sec - static_cast<std::int64_t>(i * 37), 0, now.offset};
    a.FormatedCreatedAt = model::AgeLabel(a.CreatedAt, now);
    a.SourceName = model::SourceName(a.SourceId);
  }
  return v;
}

// Best of several timed batches: the least disturbed figure, in nanoseconds per call.
double TimeIt(const std::function<void()>& fn, double seconds) {
  fn();  // warm caches and lazy one-time work (our escaping analysis) outside the timing
  double best = 1e300;
  // The deadline is taken after the warm-up call, so a slow first call does not use up the
  // measuring time.
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  int batches = 0;
  // At least five batches run even when the time is up. With 0.1 seconds and a 30 ms call, four
  // batches already pass the deadline and a fifth still follows.
  do {
    int reps = 0;
    auto t0 = Clock::now();
    // Repeats until the batch has lasted 20 ms: a 3 ms call runs seven times, a 50 ms call once.
    // One call is always made, so the division by reps is never by zero.
    do {
      fn();
      ++reps;
    } while (Clock::now() - t0 < std::chrono::milliseconds(20));
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / reps;
    best = std::min(best, ns);
    ++batches;
  } while (Clock::now() < until || batches < 5);
  return best;
}

// Parses the template once and keeps both the set and the output buffer between renders, so
// neither parsing nor a new writer is part of the time per page.
struct Ours {
  htmltemplate::Set set;
  base::StringWriter out;
  Ours() {
    if (base::Error err = set.Parse("home.html", kOurs)) {
      std::fprintf(stderr, "parse: %s\n", err.Text().c_str());
      std::exit(1);
    }
  }
  // The data map is rebuilt on every call and counted in the time, but the list only borrows the
  // records, so they must stay alive and in place until Execute returns.
  void Render(std::span<const DisplayArticle> articles) {
    // The writer is reused; without this each page would be added after the last one.
    out.out.clear();
    htmltemplate::Value data(
        htmltemplate::Value::Map{{"title", htmltemplate::Value("Pocetna")},
                                 {"articles", htmltemplate::Value::BorrowList(articles)}});
    if (base::Error err = set.Execute(out, "homeHTML", data)) {
      std::fprintf(stderr, "execute: %s\n", err.Text().c_str());
      std::exit(1);
    }
  }
};

// Each section dictionary added makes the ARTICLES block appear once more, so filling the same
// dictionary twice would double the page. The child dictionaries belong to `dict` and are not
// freed here.
void FillCtemplate(ctemplate::TemplateDictionary& dict, std::span<const DisplayArticle> articles) {
  dict.SetValue("TITLE", "Pocetna");
  for (const DisplayArticle& a : articles) {
    ctemplate::TemplateDictionary* d = dict.AddSectionDictionary("ARTICLES");
    d->SetIntValue("ID", static_cast<long>(a.ID));
    d->SetValue("SLUG", a.Slug);
    d->SetValue("TITLE", a.Title);
    d->SetValue("ORIGINAL_URL", a.OriginalUrl);
    d->SetValue("SOURCE_NAME", a.SourceName);
    d->SetValue("AGE", a.FormatedCreatedAt);
    d->SetValue("CONTENT", a.Content.text);
  }
}

// Copies every field into mustache's own tree, so the result does not depend on the records
// afterwards. Those copies are the data part of the "data + render" figure.
kainjow::mustache::data MustacheData(std::span<const DisplayArticle> articles) {
  kainjow::mustache::data data;
  data.set("title", "Pocetna");
  // The type is given because a default-made value is an object, and push_back needs a list.
  kainjow::mustache::data list{kainjow::mustache::data::type::list};
  for (const DisplayArticle& a : articles) {
    kainjow::mustache::data d;
    d.set("id", std::to_string(a.ID));
    d.set("slug", a.Slug);
    d.set("title", a.Title);
    d.set("original_url", a.OriginalUrl);
    d.set("source_name", a.SourceName);
    d.set("age", a.FormatedCreatedAt);
    d.set("content", a.Content.text);
    list.push_back(d);
  }
  data.set("articles", list);
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, show = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0)
      quick = true;
    else if (std::strcmp(argv[i], "--show") == 0)
      show = true;
    else {
      std::fprintf(stderr, "usage: bench_htmltemplate [--quick] [--show]\n");
      return 2;
    }
  }
  // Each engine runs `rounds` turns of `secs` seconds; its best batch counts.
  const int rounds = quick ? 2 : 6;
  // A full run gives each entry at least 6 x 0.25 = 1.5 seconds, a quick one 2 x 0.1 = 0.2.
  const double secs = quick ? 0.1 : 0.25;

  std::vector<DisplayArticle> thousand = MakeArticles(1000);
  // A view into `thousand`, which must not be resized while the runs below use it.
  std::span<const DisplayArticle> page(thousand);

  Ours ours;
  // Puts the template in ctemplate's global cache. ExpandTemplate finds it again by the same name
  // and strip mode, so both must match in the calls below.
  if (!ctemplate::StringToTemplateCache("home.tpl", kCtemplate, ctemplate::DO_NOT_STRIP)) {
    std::fprintf(stderr, "ctemplate did not accept its template\n");
    return 1;
  }
  kainjow::mustache::mustache mustache(kMustache);
  if (!mustache.is_valid()) {
    std::fprintf(stderr, "mustache: %s\n", mustache.error_message().c_str());
    return 1;
  }

  // Shared by the page and render variants of each engine. Both engines append, so every run
  // clears its string first; the last page stays for the size line and --show.
  std::string ct_out, mu_out;
  auto ct_page = [&] {
    ctemplate::TemplateDictionary dict("home");
    FillCtemplate(dict, page);
    ct_out.clear();
    ctemplate::ExpandTemplate("home.tpl", ctemplate::DO_NOT_STRIP, &dict, &ct_out);
  };
  // Filled once and captured by reference, so ct_render pays for expansion alone.
  ctemplate::TemplateDictionary ct_dict("home");
  FillCtemplate(ct_dict, page);
  auto ct_render = [&] {
    ct_out.clear();
    ctemplate::ExpandTemplate("home.tpl", ctemplate::DO_NOT_STRIP, &ct_dict, &ct_out);
  };
  const kainjow::mustache::mustache::render_handler mu_sink = [&](const std::string& s) {
    mu_out += s;
  };
  auto mu_page = [&] {
    kainjow::mustache::data d = MustacheData(page);
    mu_out.clear();
    mustache.render(d, mu_sink);
  };
  kainjow::mustache::data mu_data = MustacheData(page);
  auto mu_render = [&] {
    mu_out.clear();
    mustache.render(mu_data, mu_sink);
  };

  // The engines take turns, best of all rounds each, so that a burst of load on a shared
  // machine does not land on one of them alone.
  const std::function<void()> runs[] = {[&] { ours.Render(page); }, ct_page, ct_render, mu_page,
                                        mu_render};
  // Indexed like `runs`; the unpacking after the loop relies on the same order.
  double best_ns[5] = {1e300, 1e300, 1e300, 1e300, 1e300};
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 5; ++k) best_ns[k] = std::min(best_ns[k], TimeIt(runs[k], secs));
  }
  double ours_ns = best_ns[0], ct_page_ns = best_ns[1], ct_render_ns = best_ns[2],
         mu_page_ns = best_ns[3], mu_render_ns = best_ns[4];

  std::printf("home page with 1,000 articles (best of batches, %s run)\n",
              quick ? "quick" : "full");
  std::printf("  output bytes: ours %zu, ctemplate %zu, mustache %zu\n", ours.out.out.size(),
              ct_out.size(), mu_out.size());
  std::printf("  %-28s %9.3f ms/page\n", "ours (records borrowed)", ours_ns / 1e6);
  // A ratio above 1 means the other engine took longer: 6 ms against our 2 ms prints 3.00.
  auto row = [&](const char* what, double ns) {
    std::printf("  %-28s %9.3f ms/page   theirs/ours = %.2f (%s)\n", what, ns / 1e6, ns / ours_ns,
                ns > ours_ns ? "ours faster" : "ours slower");
  };
  row("ctemplate: data + render", ct_page_ns);
  row("ctemplate: render only", ct_render_ns);
  row("mustache: data + render", mu_page_ns);
  row("mustache: render only", mu_render_ns);
  // Has to come before the size runs, which overwrite our output buffer.
  if (show) {
    auto first = [](const std::string& page) {
      // The 10 added below is the length of the closing tag, so the cut includes it. If either tag
      // is absent, the first 600 bytes are shown.
      std::size_t a = page.find("<article"), b = page.find("</article>");
      return a == std::string::npos || b == std::string::npos ? page.substr(0, 600)
                                                              : page.substr(a, b + 10 - a);
    };
    std::printf("first article, ours:\n%s\nctemplate:\n%s\nmustache:\n%s\n",
                first(ours.out.out).c_str(), first(ct_out).c_str(), first(mu_out).c_str());
  }

  std::printf("ours against the number of articles (linear when ns/article stays flat)\n");
  // Sizes take turns the same way.
  const std::size_t sizes[] = {100, 1000, 10000};
  std::vector<std::vector<DisplayArticle>> sets;
  for (std::size_t n : sizes) sets.push_back(MakeArticles(n));
  // Entry 1 must remain the 1,000-article size, as the last column divides by it. If 1,000
  // articles take 1 ms and 10,000 take 12 ms, that is 1,000 and 1,200 ns each, printed as 1.20.
  double best[3] = {1e300, 1e300, 1e300};
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 3; ++k) {
      best[k] = std::min(best[k], TimeIt([&] { ours.Render(sets[k]); }, secs));
    }
  }
  for (int k = 0; k < 3; ++k) {
    std::printf("  %6zu articles  %9.3f ms/page  %8.1f ns/article  (%.2f of the 1,000 figure)\n",
                sizes[k], best[k] / 1e6, best[k] / sizes[k],
                (best[k] / sizes[k]) / (best[1] / 1000));
  }
  // Both targets use the same figure of ours, which already includes building its data map. A
  // missed target is only printed; the exit status stays 0.
  std::printf("target, ours faster than both, per request (data + render): %s\n",
              ours_ns < ct_page_ns && ours_ns < mu_page_ns ? "met" : "NOT met");
  std::printf("target, ours faster than both, against prebuilt data (render only): %s\n",
              ours_ns < ct_render_ns && ours_ns < mu_render_ns ? "met" : "NOT met");
  return 0;
}
