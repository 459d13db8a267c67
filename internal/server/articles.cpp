#include "internal/server/articles.h"

#include <string>

// Placeholders until the pages are wired to the database and the templates.
namespace server {

void rootHandler(http::ResponseWriter& wr, http::Request&) {
  wr.header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)wr.Write("home page\n");
}

void articleHandler(http::ResponseWriter& wr, http::Request& req) {
  wr.header().Set("Content-Type", "text/plain; charset=utf-8");
  std::string body = "article ";
  body.append(req.PathValue("id")).append(" ").append(req.PathValue("slug")).append("\n");
  (void)wr.Write(body);
}

}  // namespace server
