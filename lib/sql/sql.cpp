#include "lib/sql/sql.h"

#include <new>

#include "lib/sql/pg/conn.h"

namespace sql {

base::Result<std::unique_ptr<DB>> Open(std::string_view driver, std::string dsn) {
  if (driver != "postgres") {
    return {nullptr, base::InvalidArgumentError("sql: unknown driver \"" + std::string(driver) +
                                                "\" (forgotten import?)")};
  }
  return {pg::NewDB(std::move(dsn)), base::Error()};
}

base::Error Row::ScanInto(std::span<const Dest> dest) {
  try {
    return ScanFirst(dest);
  } catch (const std::bad_alloc&) {  // the row set below reports its own; this is a copy
    rows_.reset();
    return NoMemoryError();
  }
}

base::Error Row::ScanFirst(std::span<const Dest> dest) {
  if (err_) return err_;
  if (!rows_) return base::NotFoundError(std::string(kErrNoRows));
  base::Error result;
  if (!rows_->Next()) {
    // An iteration error outranks emptiness, so a failed read is not mistaken for a missing row.
    result = rows_->Err() ? rows_->Err() : base::NotFoundError(std::string(kErrNoRows));
  } else {
    result = rows_->ScanInto(dest);
  }
  // Closed even when the scan failed; the close error is reported only if the scan gave none.
  base::Error closed = rows_->Close();
  rows_.reset();
  if (result) return result;
  return closed;
}

}  // namespace sql
