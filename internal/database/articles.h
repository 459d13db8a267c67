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

// The real-time clock as an instant alone (offset 0), the age labels' clock unless the caller
// gives its own: an age needs no zone, and looking the offset up costs more than the rest of
// a label. Every record reads the clock anew, right after its row.
base::Time RealTimeInstant();

// The articles stored on the calendar day of `day` in day's own offset: created_at from that
// midnight (inclusive) to the next (exclusive), read as midnight in the connection's time
// zone for a timestamptz column, content longer than 10 characters, highest id first. A read
// failure returns the records before it with the error; so does an iteration cut short.
[[nodiscard]] base::Result<std::vector<model::DisplayArticle>> ArticlesForDay(
    sql::DB& store, const base::Time& day, const model::Clock& now = RealTimeInstant);

// The article with this id and slug, its content's line feeds each preceded by "<br>";
// "sql: no rows in result set" (kind kNotFound) with the empty record when there is none,
// answered without the server when the slug is not valid UTF-8 or holds a NUL.
[[nodiscard]] base::Result<model::DisplayArticle> ArticleByID(
    sql::DB& store, std::int64_t ID, const std::string& slug,
    const model::Clock& now = RealTimeInstant);

}  // namespace database
