/*
 * Forwards each routed request unchanged to the matching method of the shared Pages object.
 */
#include "internal/server/articles.h"

namespace server {

void rootHandler(const Pages& pages, http::ResponseWriter& wr, http::Request& req) {
  pages.Home(wr, req);
}

void articleHandler(const Pages& pages, http::ResponseWriter& wr, http::Request& req) {
  pages.Article(wr, req);
}

}  // namespace server
