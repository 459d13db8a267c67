// SQL access layer: database handles opened from a keyword/value connection string,
// statements with $n placeholders, row sets, and scanning of columns into typed fields.
// The one driver, "postgres", speaks the PostgreSQL wire protocol itself (see pg/ for why).
// A handle and everything made from it belong to one thread at a time. Errors carry their
// kind: kNotFound for a row that is not there, kServer with the SQLSTATE for the server's own,
// kConnection, kTimeout and kProtocol for the way to it, kAuthentication for a login this
// side refuses (a method DB_REQUIRE_AUTH does not allow, a server that does not prove itself),
// kInvalidArgument for the caller's.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/time.h"

namespace sql {

// A statement parameter: text, or an integer sent in decimal; the server infers the type.
using Param = std::variant<std::string, std::int64_t>;

// Where Scan puts a column: text, a 64-bit integer, or an instant with its offset.
using Dest = std::variant<std::string*, std::int64_t*, base::Time*>;

// The text of the kNotFound error of Row::Scan on an empty result. Callers test the kind.
inline constexpr std::string_view kErrNoRows = "sql: no rows in result set";
// The text of the kInternal error of an allocation that failed inside the client (the step's
// connection is then broken). Short enough that making and copying it allocate nothing.
inline constexpr std::string_view kErrNoMemory = "sql: no memory";
// That error: making, copying and keeping it allocate nothing when memory is exhausted.
inline base::Error NoMemoryError() noexcept {
  return base::InternalError(std::string(kErrNoMemory));
}

class DB;
class Stmt;
class Rows;
class Row;

// Records the connection string for `driver` ("postgres"); contacts no server and parses
// nothing. Fails only for an unknown driver. The name stays although there is one driver: the
// site opens its store by the client's name, which an unknown one must fail.
[[nodiscard]] base::Result<std::unique_ptr<DB>> Open(std::string_view driver, std::string dsn);

// DB, Stmt and Rows stay abstract though each has one implementation (pg/): they keep the
// wire protocol's state, buffers and OpenSSL out of this header and out of every file of the
// site that includes it. Tests fake the site's store (server::ArticleStore), not these.
class DB {
 public:
  virtual ~DB() = default;  // closes like Close()
  // A statement of `query` on this handle; fails only on a closed or broken handle or a text
  // the protocol cannot carry. The text goes to the server with every run, in one batch with
  // its parameters: connection, login and parse failures show as the error of the first run
  // (Query, or Scan of QueryRow's row).
  [[nodiscard]] virtual base::Result<std::unique_ptr<Stmt>> Prepare(std::string_view query) = 0;
  // Ends the server connection (orderly Terminate) and releases its statements. Idempotent.
  virtual base::Error Close() = 0;
};

// One implementation (pg/StmtImpl); abstract for the reason DB is.
class Stmt {
 public:
  virtual ~Stmt() = default;
  [[nodiscard]] virtual base::Result<std::unique_ptr<Rows>> Query(
      const std::vector<Param>& params) = 0;
  // Runs the statement and keeps the first row only; errors surface in Row::Scan.
  [[nodiscard]] virtual Row QueryRow(const std::vector<Param>& params) = 0;
};

// One implementation (pg/RowsImpl); abstract for the reason DB is.
class Rows {
 public:
  virtual ~Rows() = default;  // closes like Close()
  // Advances to the next row: false when none is left or the iteration failed (see Err).
  virtual bool Next() = 0;
  // Column names of the result, in select-list order.
  virtual const std::vector<std::string>& Columns() const = 0;
  // Converts the current row's columns, in order, into `dest` (one per column). Errors read
  // "sql: Scan error on column index %d, name %q: <cause>".
  virtual base::Error ScanInto(std::span<const Dest> dest) = 0;
  // The error that ended the iteration early, if any.
  virtual base::Error Err() const = 0;
  // Discards what is left of the result. Idempotent. A failure here leaves the handle
  // broken: its later statements fail with the same error.
  virtual base::Error Close() = 0;

  // The destinations live on the caller's stack: a scan per row costs no allocation.
  template <class... T>
  base::Error Scan(T&... dest) {
    const std::array<Dest, sizeof...(T)> d{Dest(&dest)...};
    return ScanInto(d);
  }
};

// The first row of a query, or the error of running it; "sql: no rows in result set" when empty.
class [[nodiscard]] Row {
 public:
  Row(std::unique_ptr<Rows> rows, base::Error err) : rows_(std::move(rows)), err_(std::move(err)) {}
  base::Error ScanInto(std::span<const Dest> dest);
  template <class... T>
  base::Error Scan(T&... dest) {
    const std::array<Dest, sizeof...(T)> d{Dest(&dest)...};
    return ScanInto(d);
  }

 private:
  base::Error ScanFirst(std::span<const Dest> dest);

  std::unique_ptr<Rows> rows_;
  base::Error err_;
};

}  // namespace sql
