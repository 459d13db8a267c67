// Misuses the compiler must refuse, one per CASE_*: compiled without a CASE (the control,
// which must build) and with each (which must not, with the diagnostic check.cmake expects).
#include <string>

#include "lib/base/error.h"
#include "lib/htmltemplate/value.h"
#include "lib/sql/sql.h"

namespace {

struct Rec {
  std::string title;
};

base::Result<int> Make() { return {1, base::Error()}; }

}  // namespace

int Use() {
  int n = 0;
#if defined(CASE_DROPPED_RESULT)
  Make();  // the value and its error dropped
#elif defined(CASE_DROPPED_OPEN)
  sql::Open("postgres", "");
#elif defined(CASE_BORROWED_TEMPORARY_TEXT)
  const htmltemplate::Value v = htmltemplate::Value::BorrowText(std::string("gone"));
  n += static_cast<int>(v.Truth());
#elif defined(CASE_BORROWED_TEMPORARY_RECORD)
  const htmltemplate::Value v = htmltemplate::Value::BorrowRecord(Rec{"gone"});
  n += static_cast<int>(v.Truth());
#else
  // The same calls done right: they build.
  auto [value, err] = Make();
  n += value + static_cast<int>(err.Empty());
  auto [db, open_err] = sql::Open("postgres", "");
  n += static_cast<int>(db != nullptr) + static_cast<int>(open_err.Empty());
  const std::string kept = "kept";
  n += static_cast<int>(htmltemplate::Value::BorrowText(kept).Truth());
  n += static_cast<int>(htmltemplate::Value::BorrowText("literal").Truth());
#endif
  return n;
}
