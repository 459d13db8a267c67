// The site's pages as one object: it receives what opens a store handle and the template set,
// and serves every page through one skeleton (open a handle, run the page's query, write the
// page; every failure ends the request with the plain-text error reply; the handle is closed
// on every path). The Part-named handlers in articles.h are thin wrappers over the
// process-wide instance.
#pragma once

#include <array>
#include <functional>
#include <string_view>

#include "internal/server/store.h"
#include "internal/server/templates.h"
#include "lib/base/error.h"
#include "lib/base/time.h"
#include "lib/http/http.h"

namespace server {

// The page templates the server renders: a template set is of no use to it without them.
inline constexpr std::array<std::string_view, 2> pageTemplates = {"homeHTML", "articleHTML"};

// The status of a query's failure. Only a lookup of one thing that found no row means the
// page does not exist (404); any other failure is the database's, not the page's (500), so
// that browsers, caches and crawlers are not told that an existing page is gone.
int QueryFailureStatus(bool lookup, const base::Error& err);

class Pages {
 public:
  using Clock = std::function<base::Time()>;

  // `templates` must outlive the pages. `now` is the clock of "today" (the process's local
  // zone); the real-time clock unless a test sets another.
  Pages(StoreFactory connect, const TemplateSet& templates, Clock now = base::Now);

  // "/": today's articles with "homeHTML"; every failure 500.
  void Home(http::ResponseWriter& wr, http::Request& req) const;
  // "/{id}/{slug}": one article with "articleHTML"; 404 when there is none, else failures 500.
  void Article(http::ResponseWriter& wr, http::Request& req) const;

 private:
  // The skeleton every page runs: `query(store)` gives (result, error); `write(result)` puts
  // the page into `wr` and gives the rendering error.
  template <class Query, class Write>
  void Serve(http::ResponseWriter& wr, bool lookup, Query&& query, Write&& write) const;

  StoreFactory connect_;
  const TemplateSet& templates_;
  Clock now_;
};

// The process-wide pages: ConnectStore over the process-wide template set (articles.cpp, so
// that only programs serving the site pull in that set).
const Pages& sitePages();

}  // namespace server
