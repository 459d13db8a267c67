#include "internal/server/articles.h"

#include <limits>
#include <span>
#include <string>
#include <utility>

#include "internal/database/articles.h"
#include "internal/database/database.h"
#include "internal/model/model.h"
#include "internal/server/templates.h"
#include "lib/htmltemplate/value.h"
#include "lib/sql/sql.h"

namespace server {
namespace {

constexpr int kStatusNotFound = 404;
constexpr int kStatusInternal = 500;
constexpr std::string_view kPageTitle = "Pocetna";

}  // namespace

std::int64_t articleID(std::string_view digits) {
  if (digits.empty()) return -1;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    const int d = c - '0';
    if (value > (kMax - d) / 10) return -1;
    value = value * 10 + d;
  }
  return value;
}

void rootHandler(http::ResponseWriter& wr, http::Request&) {
  auto [store, err] = database::Connect();
  if (err) {
    http::ErrorReply(wr, err.Text(), kStatusInternal);
    return;
  }
  // `store` owns the handle: it is closed when the handler returns, whichever way it leaves
  // (after the page, a rendering failure or an error reply).

  auto [articles, qerr] = database::ArticlesForDay(*store, base::Now());
  if (qerr) {
    http::ErrorReply(wr, qerr.Text(), kStatusInternal);
    return;
  }

  // The list is borrowed: it outlives the rendering, which ends before this frame does.
  const htmltemplate::Value data(htmltemplate::Value::Map{
      {"title", htmltemplate::Value(std::string(kPageTitle))},
      {"articles", htmltemplate::Value::BorrowList(std::span<const model::DisplayArticle>(articles))},
  });
  if (base::Error rerr = RenderTemplate(templates, wr, "homeHTML", data)) {
    http::ErrorReply(wr, rerr.Text(), kStatusInternal);
  }
}

void articleHandler(http::ResponseWriter& wr, http::Request& req) {
  auto [store, err] = database::Connect();
  if (err) {
    http::ErrorReply(wr, err.Text(), kStatusInternal);
    return;
  }
  // Closed on every way out, like the home page's.

  const std::int64_t id = articleID(req.PathValue("id"));
  const std::string slug(req.PathValue("slug"));
  auto [article, qerr] = database::ArticleByID(*store, id, slug);
  if (qerr) {
    // Only "no such article" means the page does not exist; an outage or a broken row must
    // not tell browsers, caches and crawlers that an existing article is gone.
    const int status = qerr.Is(base::ErrorKind::kNotFound) ? kStatusNotFound : kStatusInternal;
    http::ErrorReply(wr, qerr.Text(), status);
    return;
  }

  const htmltemplate::Value data(htmltemplate::Value::Map{
      {"title", htmltemplate::Value(std::string(kPageTitle))},
      {"article", htmltemplate::Value::BorrowRecord(article)},
  });
  if (base::Error rerr = RenderTemplate(templates, wr, "articleHTML", data)) {
    http::ErrorReply(wr, rerr.Text(), kStatusInternal);
  }
}

}  // namespace server
