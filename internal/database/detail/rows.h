// What the article queries share: reading a whole result into records, labelling a
// DisplayArticle as its row is read, the date text of a day bound and an article page's line
// breaks.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/model/model.h"
#include "lib/base/error.h"
#include "lib/sql/sql.h"

namespace database::detail {

// "YYYY-MM-DD", the text a day bound travels in.
std::string DateText(std::int64_t year, int month, int day);

// `text` with "<br>" before every line feed; every other byte (a carriage return too) as it
// is. Sized once: the runs between line feeds are copied whole.
std::string BreakLines(std::string_view text);

// Both labels, against a reading of `now` taken right after the record's row was read.
void Label(model::DisplayArticle& a, const model::Clock& now);

// The error of an allocation that failed while a result was read: the client's own.
using sql::NoMemoryError;

// Every row of `rows` through `scan_one(rows, item)`, then closes them. A failure returns the
// records before it with the error: a scan error as it is, else why the iteration ended, else
// the close's error. Memory running out while the records grow is such a failure too: the
// rest of the result is read past and the page gets an error instead of losing its
// connection.
template <class T, class ScanOne>
base::Result<std::vector<T>> ReadAll(sql::Rows& rows, ScanOne scan_one) {
  std::vector<T> out;
  try {
    while (rows.Next()) {
      // Scanned in place: a record is moved only when the vector grows.
      T& item = out.emplace_back();
      if (base::Error scan_err = scan_one(rows, item)) {
        out.pop_back();
        // One error goes back and the scan error is the cause. Should discarding the rest of
        // the result fail too, the handle is left broken and its next statement says so.
        static_cast<void>(rows.Close());
        return {std::move(out), scan_err};
      }
    }
  } catch (const std::bad_alloc&) {
    static_cast<void>(rows.Close());  // never throws; a failure stays with the handle
    return {std::move(out), NoMemoryError()};
  }
  // A listing cut short by a failure is not complete: report why it ended.
  base::Error iter_err = rows.Err();
  base::Error close_err = rows.Close();
  return {std::move(out), iter_err ? std::move(iter_err) : std::move(close_err)};
}

// A listing row of `articles` (id, title, content, slug, original_url, source_id,
// created_at), labelled against `now`.
base::Error ScanListed(sql::Rows& rows, model::DisplayArticle& a, const model::Clock& now);

}  // namespace database::detail
