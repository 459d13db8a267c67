// Renders the same home page (a header, then per article a linked title, the source and age
// labels and a trusted-markup excerpt) with our engine, with ctemplate in HTML auto-escape mode
// and with kainjow mustache, and prints each one's time per page and the ratios. Then renders
// ours with 100, 1,000 and 10,000 articles to show the time per article stays flat.
//
//   build/bench_htmltemplate [--quick]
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

const char* kMustache =
    "<!DOCTYPE html>\n<html lang=\"hr\">\n<head><meta charset=\"utf-8\"><title>{{title}}</title>"
    "</head>\n<body>\n<main class=\"wrap\">\n<h1>Današnje vijesti</h1>\n"
    "{{#articles}}<article class=\"card\">\n"
    "<h2><a href=\"/{{id}}/{{slug}}\">{{title}}</a></h2>\n"
    "<p class=\"meta\"><a class=\"source\" href=\"{{original_url}}\">{{source_name}}</a> "
    "<span class=\"age\">{{age}}</span></p>\n"
    "<div class=\"excerpt\">{{{content}}}</div>\n</article>\n"
    "{{/articles}}</main>\n</body>\n</html>\n";

std::vector<DisplayArticle> MakeArticles(std::size_t n) {
  std::vector<DisplayArticle> v(n);
  base::Time now = base::Now();
  for (std::size_t i = 0; i < n; ++i) {
    DisplayArticle& a = v[i];
    a.ID = static_cast<std::int64_t>(100000 + i);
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
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  int batches = 0;
  do {
    int reps = 0;
    auto t0 = Clock::now();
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

struct Ours {
  htmltemplate::Set set;
  base::StringWriter out;
  Ours() {
    if (base::Error err = set.Parse("home.html", kOurs)) {
      std::fprintf(stderr, "parse: %s\n", err.Text().c_str());
      std::exit(1);
    }
  }
  void Render(std::span<const DisplayArticle> articles) {
    out.out.clear();
    htmltemplate::Value data(htmltemplate::Value::Map{
        {"title", htmltemplate::Value("Pocetna")},
        {"articles", htmltemplate::Value::BorrowList(articles)}});
    if (base::Error err = set.Execute(out, "homeHTML", data)) {
      std::fprintf(stderr, "execute: %s\n", err.Text().c_str());
      std::exit(1);
    }
  }
};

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

kainjow::mustache::data MustacheData(std::span<const DisplayArticle> articles) {
  kainjow::mustache::data data;
  data.set("title", "Pocetna");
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
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  double secs = quick ? 0.2 : 1.0;

  std::vector<DisplayArticle> thousand = MakeArticles(1000);
  std::span<const DisplayArticle> page(thousand);

  Ours ours;
  if (!ctemplate::StringToTemplateCache("home.tpl", kCtemplate, ctemplate::DO_NOT_STRIP)) {
    std::fprintf(stderr, "ctemplate did not accept its template\n");
    return 1;
  }
  kainjow::mustache::mustache mustache(kMustache);
  if (!mustache.is_valid()) {
    std::fprintf(stderr, "mustache: %s\n", mustache.error_message().c_str());
    return 1;
  }

  std::string ctOut, muOut;
  auto ctPage = [&] {
    ctemplate::TemplateDictionary dict("home");
    FillCtemplate(dict, page);
    ctOut.clear();
    ctemplate::ExpandTemplate("home.tpl", ctemplate::DO_NOT_STRIP, &dict, &ctOut);
  };
  ctemplate::TemplateDictionary ctDict("home");
  FillCtemplate(ctDict, page);
  auto ctRender = [&] {
    ctOut.clear();
    ctemplate::ExpandTemplate("home.tpl", ctemplate::DO_NOT_STRIP, &ctDict, &ctOut);
  };
  const kainjow::mustache::mustache::render_handler muSink = [&](const std::string& s) { muOut += s; };
  auto muPage = [&] {
    kainjow::mustache::data d = MustacheData(page);
    muOut.clear();
    mustache.render(d, muSink);
  };
  kainjow::mustache::data muData = MustacheData(page);
  auto muRender = [&] {
    muOut.clear();
    mustache.render(muData, muSink);
  };

  double oursNs = TimeIt([&] { ours.Render(page); }, secs);
  double ctPageNs = TimeIt(ctPage, secs), ctRenderNs = TimeIt(ctRender, secs);
  double muPageNs = TimeIt(muPage, secs), muRenderNs = TimeIt(muRender, secs);

  std::printf("home page with 1,000 articles (best of batches, %s run)\n",
              quick ? "quick" : "full");
  std::printf("  output bytes: ours %zu, ctemplate %zu, mustache %zu\n", ours.out.out.size(),
              ctOut.size(), muOut.size());
  std::printf("  %-30s %10.3f ms/page\n", "ours (records borrowed)", oursNs / 1e6);
  std::printf("  %-30s %10.3f ms/page   ours is %.2fx faster\n", "ctemplate: data + render",
              ctPageNs / 1e6, ctPageNs / oursNs);
  std::printf("  %-30s %10.3f ms/page   ours is %.2fx faster\n", "ctemplate: render only",
              ctRenderNs / 1e6, ctRenderNs / oursNs);
  std::printf("  %-30s %10.3f ms/page   ours is %.2fx faster\n", "mustache: data + render",
              muPageNs / 1e6, muPageNs / oursNs);
  std::printf("  %-30s %10.3f ms/page   ours is %.2fx faster\n", "mustache: render only",
              muRenderNs / 1e6, muRenderNs / oursNs);

  std::printf("ours against the number of articles (linear when ns/article stays flat)\n");
  double per1000 = oursNs / 1000;
  for (std::size_t n : {100u, 1000u, 10000u}) {
    std::vector<DisplayArticle> arts = MakeArticles(n);
    double ns = TimeIt([&] { ours.Render(arts); }, secs);
    std::printf("  %6zu articles  %10.3f ms/page  %8.1f ns/article  (%.2f of the 1,000 figure)\n",
                n, ns / 1e6, ns / n, (ns / n) / per1000);
  }
  bool faster = oursNs < ctRenderNs && oursNs < muRenderNs;
  std::printf("target (ours faster than both, render only): %s\n", faster ? "met" : "NOT met");
  return 0;
}
