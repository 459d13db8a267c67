// The two read queries of the article store: the articles of one calendar day for the home
// page, and one article by id and slug for its page. Both turn rows of `articles` into
// labelled DisplayArticle records; errors come back unchanged, with the text of the client
// or the server.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/model/model.h"
#include "lib/base/error.h"
#include "lib/base/time.h"
#include "lib/sql/sql.h"

namespace database {

// The articles stored on the calendar day of `day` in day's own offset: created_at from that
// midnight (inclusive) to the next (exclusive), read as midnight in the connection's time
// zone for a timestamptz column, content longer than 10 characters, highest id first. A read
// failure returns the records before it with the error; so does an iteration cut short.
[[nodiscard]] base::Result<std::vector<model::DisplayArticle>> ArticlesForDay(
    sql::DB& store, const base::Time& day);

// The article with this id and slug, its content's line feeds each preceded by "<br>";
// "sql: no rows in result set" (kind kNotFound) with the empty record when there is none,
// answered without the server when the slug is not valid UTF-8 or holds a NUL.
[[nodiscard]] base::Result<model::DisplayArticle> ArticleByID(sql::DB& store, std::int64_t ID,
                                                              const std::string& slug);

}  // namespace database
