// The driver's handle objects: sql::DB, sql::Stmt and sql::Rows over one shared connection,
// and the two ways to make a handle.
#include "lib/sql/pg/conn.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/quote.h"
#include "lib/sql/pg/detail/conn_state.h"
#include "lib/sql/pg/detail/rows.h"

namespace sql::pg {
namespace detail {

bool RowsImpl::Next() {
  try {
    return Advance();
  } catch (const std::bad_alloc&) {
    err_ = conn_->FailNoMemory();
    conn_->Detach(this);
    have_row_ = false;
    done_ = true;
    return false;
  }
}

bool RowsImpl::Advance() {
  have_row_ = false;
  if (done_) return false;
  if (!conn_->IsActive(this)) {  // the handle was closed under it
    err_ = conn_->closed() ? ErrClosed() : base::InvalidArgumentError("sql: Rows are closed");
    done_ = true;
    return false;
  }
  switch (conn_->NextRow(columns_.size(), fields_, err_)) {
    case Conn::Step::kRow:
      have_row_ = true;
      return true;
    case Conn::Step::kDone:
    case Conn::Step::kError:
      break;
  }
  conn_->Detach(this);
  done_ = true;
  return false;
}

base::Error RowsImpl::ScanInto(std::span<const Dest> dest) {
  try {
    return ScanFields(dest);
  } catch (const std::bad_alloc&) {  // the row stays; a smaller destination may still fit
    return NoMemoryError();
  }
}

base::Error RowsImpl::ScanFields(std::span<const Dest> dest) {
  if (closed_) return base::InvalidArgumentError("sql: Rows are closed");
  if (!have_row_) return base::InvalidArgumentError("sql: Scan called without calling Next");
  if (dest.size() != fields_.size()) {
    return base::InvalidArgumentError("sql: expected " + std::to_string(fields_.size()) +
                                      " destination arguments in Scan, not " +
                                      std::to_string(dest.size()));
  }
  for (std::size_t i = 0; i < dest.size(); ++i) {
    if (base::Error e = ConvertInto(fields_[i], dest[i])) {
      return base::Error(e.Kind(), "sql: Scan error on column index " + std::to_string(i) +
                                       ", name " + base::Quoted(columns_[i]) + ": " + e.Text());
    }
  }
  return {};
}

base::Error RowsImpl::Close() noexcept {
  if (closed_) return {};
  closed_ = true;
  have_row_ = false;
  done_ = true;
  fields_.clear();
  if (!conn_->IsActive(this)) return {};
  base::Error e = conn_->Drain();
  conn_->Detach(this);
  return e;
}

void RowsImpl::Abandon() noexcept {
  // A failed drain has broken the connection, which the next statement reports too; the
  // row set keeps the cause for whoever still reads it.
  if (base::Error e = conn_->Drain()) err_ = std::move(e);
  have_row_ = false;
  done_ = true;
  closed_ = true;
  fields_.clear();
}

namespace {

class StmtImpl final : public Stmt {
 public:
  StmtImpl(std::shared_ptr<Conn> conn, std::string query)
      : conn_(std::move(conn)), query_(std::move(query)) {}

  base::Result<std::unique_ptr<Rows>> Query(const std::vector<Param>& params) override {
    return Run(params, 0);
  }

  Row QueryRow(const std::vector<Param>& params) override {
    // One row is all the caller keeps: the server stops after it (PortalSuspended).
    auto [rows, err] = Run(params, 1);
    return Row(std::move(rows), std::move(err));
  }

 private:
  base::Result<std::unique_ptr<Rows>> Run(const std::vector<Param>& params, std::int32_t max_rows) {
    try {
      return Start(params, max_rows);
    } catch (const std::bad_alloc&) {  // perhaps in the middle of a message: break it off
      return {nullptr, conn_->FailNoMemory()};
    }
  }

  base::Result<std::unique_ptr<Rows>> Start(const std::vector<Param>& params,
                                            std::int32_t max_rows) {
    auto rows = std::make_unique<RowsImpl>(conn_);
    if (base::Error e = conn_->StartQuery(query_, params, max_rows, rows.get())) {
      // The failure is `e`, and a broken connection keeps it for its next statement too.
      static_cast<void>(rows->Close());
      return {nullptr, e};
    }
    return {std::unique_ptr<Rows>(std::move(rows)), base::Error()};
  }

  std::shared_ptr<Conn> conn_;
  std::string query_;
};

class DBImpl final : public DB {
 public:
  explicit DBImpl(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  ~DBImpl() override { static_cast<void>(Close()); }  // never fails: see Conn::Close

  base::Result<std::unique_ptr<Stmt>> Prepare(std::string_view query) override {
    try {
      if (base::Error e = conn_->Prepare(query)) return {nullptr, e};
      return {std::unique_ptr<Stmt>(std::make_unique<StmtImpl>(conn_, std::string(query))),
              base::Error()};
    } catch (const std::bad_alloc&) {  // nothing was sent: the connection is as it was
      return {nullptr, NoMemoryError()};
    }
  }

  base::Error Close() override { return conn_->Close(); }

 private:
  std::shared_ptr<Conn> conn_;
};

}  // namespace
}  // namespace detail

std::unique_ptr<DB> NewDB(std::string dsn) {
  return std::make_unique<detail::DBImpl>(std::make_shared<detail::Conn>(std::move(dsn), -1));
}

std::unique_ptr<DB> NewDBOnSocket(int fd, std::string dsn) {
  return std::make_unique<detail::DBImpl>(std::make_shared<detail::Conn>(std::move(dsn), fd));
}

}  // namespace sql::pg
