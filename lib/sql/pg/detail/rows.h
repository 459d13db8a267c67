// The row set of a statement run, as the connection streams its result into it: declared
// apart from the handle objects (conn.cpp) because the protocol hands it its columns and
// makes it read past its result when the socket is needed for the next statement.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/sql/pg/wire.h"
#include "lib/sql/sql.h"

namespace sql::pg::detail {

class Conn;

class RowsImpl final : public Rows {
 public:
  explicit RowsImpl(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  // What Close can fail with is a broken connection, which the connection keeps and reports
  // to its next statement: nothing is lost by not looking here. Close never throws.
  ~RowsImpl() override { static_cast<void>(Close()); }

  // The result's columns, from the portal's description before its first row.
  void SetColumns(std::vector<std::string> columns) { columns_ = std::move(columns); }

  bool Next() override;
  const std::vector<std::string>& Columns() const override { return columns_; }
  base::Error ScanInto(std::span<const Dest> dest) override;
  base::Error Err() const override { return err_; }
  base::Error Close() noexcept override;

  // The connection needs the socket for another statement: read past this result.
  void Abandon() noexcept;

 private:
  bool Advance();
  base::Error ScanFields(std::span<const Dest> dest);

  std::shared_ptr<Conn> conn_;
  std::vector<std::string> columns_;
  std::vector<Field> fields_;  // the current row, pointing into the connection's buffer
  base::Error err_;
  bool have_row_ = false, done_ = false, closed_ = false;
};

}  // namespace sql::pg::detail
