#include "internal/server/pages.h"

#include <span>
#include <string>
#include <utility>

#include "internal/server/articles.h"
#include "lib/htmltemplate/value.h"
#include "lib/sql/sql.h"

namespace server {
namespace {

constexpr int kStatusNotFound = 404;
constexpr int kStatusInternal = 500;
constexpr std::string_view kPageTitle = "Pocetna";

using htmltemplate::Value;

}  // namespace

int QueryFailureStatus(bool lookup, const base::Error& err) {
  return lookup && err.Text() == sql::kErrNoRows ? kStatusNotFound : kStatusInternal;
}

Pages::Pages(StoreFactory connect, const TemplateSet& templates, Clock now)
    : connect_(std::move(connect)), templates_(templates), now_(std::move(now)) {}

template <class Query, class Write>
void Pages::Serve(http::ResponseWriter& wr, bool lookup, Query&& query, Write&& write) const {
  auto [store, err] = connect_();
  if (err || store == nullptr) {
    http::ErrorReply(wr, err ? err.Text() : "store: no handle", kStatusInternal);
    return;
  }
  // `store` owns the handle: it is closed when this returns, whichever way it leaves (after
  // the page, a rendering failure or an error reply).
  auto [result, qerr] = query(*store);
  if (qerr) {
    http::ErrorReply(wr, qerr.Text(), QueryFailureStatus(lookup, qerr));
    return;
  }
  // After output began, the reply keeps its 200 and only the error's text is appended.
  if (base::Error werr = write(result)) http::ErrorReply(wr, werr.Text(), kStatusInternal);
}

void Pages::Home(http::ResponseWriter& wr, http::Request&) const {
  Serve(
      wr, false, [&](ArticleStore& store) { return store.ArticlesForDay(now_()); },
      [&](const std::vector<model::DisplayArticle>& articles) {
        // The list is borrowed: it outlives the rendering, which ends before Serve does.
        const Value data(Value::Map{
            {"title", Value(std::string(kPageTitle))},
            {"articles", Value::BorrowList(std::span<const model::DisplayArticle>(articles))},
        });
        return RenderTemplate(templates_, wr, "homeHTML", data);
      });
}

void Pages::Article(http::ResponseWriter& wr, http::Request& req) const {
  Serve(
      wr, true,
      [&](ArticleStore& store) {
        return store.ArticleByID(articleID(req.PathValue("id")), std::string(req.PathValue("slug")));
      },
      [&](const model::DisplayArticle& article) {
        const Value data(Value::Map{
            {"title", Value(std::string(kPageTitle))},
            {"article", Value::BorrowRecord(article)},
        });
        return RenderTemplate(templates_, wr, "articleHTML", data);
      });
}

}  // namespace server
