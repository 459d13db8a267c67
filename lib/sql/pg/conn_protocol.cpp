// The connection's statement protocol: one Parse/Bind/Describe/Execute/Sync batch per run,
// rows streamed one DataRow at a time, the rest of a result drained up to ReadyForQuery,
// server errors as kServer errors with their SQLSTATE, and the orderly Terminate.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/sql/pg/detail/conn_state.h"
#include "lib/sql/pg/detail/rows.h"
#include "lib/sql/pg/protocol.h"
#include "lib/sql/pg/wire.h"

namespace sql::pg::detail {

base::Error Conn::Close() noexcept {
  if (closed_) return {};
  closed_ = true;
  active_ = nullptr;  // its Rows sees closed() and stops
  if (fd_ >= 0 && established_ && !broken_) {
    // Best effort, so not reported: whether the Terminate arrives or not, the socket closes
    // next and the server ends the session at its end of file all the same.
    try {
      out_.clear();
      AppendTerminate(out_);
      static_cast<void>(Flush());
    } catch (const std::bad_alloc&) {  // no room for five bytes: the end of file says it too
    }
  }
  CloseSocket();
  return {};
}

base::Error Conn::Usable() {
  if (closed_) return ErrClosed();
  if (broken_) return broken_;
  return {};
}

void Conn::DrainActive() {
  if (active_ != nullptr) {
    RowsImpl* r = active_;
    r->Abandon();
    active_ = nullptr;
  }
}

namespace {

// PgBouncer ends a client that waited query_wait_timeout for a server connection, or whose
// statement ran past query_timeout, with a FATAL error of SQLSTATE 08P01 whose message is the
// setting's name ("FATAL:  query_wait_timeout"): a deadline, not the server's refusal. Every
// error of PgBouncer's own carries 08P01, so only the message tells these two apart; it is a
// setting's name, which PgBouncer never translates.
bool PoolerTimeout(const ServerError& e) {
  return e.fatal && e.code == "08P01" &&
         (e.message == "query_wait_timeout" || e.message == "query_timeout");
}

}  // namespace

base::Error Conn::ReadServerError(std::string_view payload) {
  ServerError e;
  if (!ParseErrorFields(payload, e)) return ProtocolError("malformed ErrorResponse", 0);
  base::Error err = PoolerTimeout(e) ? base::TimeoutError(FormatServerError(e))
                                     : base::ServerError(e.code, FormatServerError(e));
  if (e.fatal) return Fail(err);
  return err;
}

base::Error Conn::WaitReady() {
  for (;;) {
    Frame f;
    if (base::Error e = Read(f, /*discard=*/true)) return e;
    if (f.type == backend::kReadyForQuery) {
      char status = 0;
      if (!ParseReadyForQuery(f.payload, status))
        return ProtocolError("malformed ReadyForQuery", 0);
      // A result that grew the buffer past its usual size (a long article's row) is not
      // held for the rest of the handle's life: its reader has copied what it needs, and a
      // page may take long to send after its query.
      if (in_start_ == in_end_ && in_.size() > kUsualInput) {
        in_.Release();
        in_start_ = in_end_ = 0;
      }
      return {};
    }
    if (f.type == backend::kErrorResponse) {
      // A FATAL one breaks the connection; any other belongs to a result nobody reads.
      base::Error e = ReadServerError(f.payload);
      if (broken_ || fd_ < 0) return e;
      continue;
    }
    if (f.type == backend::kDataRow || f.type == backend::kCommandComplete ||
        f.type == backend::kErrorResponse || f.type == backend::kPortalSuspended ||
        f.type == backend::kEmptyQueryResponse || f.type == backend::kParseComplete ||
        f.type == backend::kBindComplete || f.type == backend::kParameterDescription ||
        f.type == backend::kRowDescription || f.type == backend::kNoData ||
        f.type == backend::kCloseComplete) {
      continue;  // the rest of a result nobody reads any more
    }
    return ProtocolError("unexpected message", f.type);
  }
}

base::Error Conn::Prepare(std::string_view query) {
  if (base::Error e = Usable()) return e;
  if (query.find('\0') != std::string_view::npos)
    return base::InvalidArgumentError("sql: statement text contains a NUL byte");
  return {};
}

base::Error Conn::StartQuery(const std::string& query, const std::vector<Param>& params,
                             std::int32_t max_rows, RowsImpl* rows) {
  if (base::Error e = Usable()) return e;
  DrainActive();
  if (base::Error e = Usable()) return e;
  // Bind carries the count in 16 bits; the server says how many it wants when they differ.
  if (params.size() > 65535)
    return base::InvalidArgumentError("sql: too many parameters (" + std::to_string(params.size()) +
                                      ")");
  std::vector<std::string> ints;
  ints.reserve(params.size());
  std::vector<std::string_view> values;
  values.reserve(params.size());
  for (const Param& p : params) {
    if (const auto* s = std::get_if<std::string>(&p)) {
      if (s->size() > (1u << 30)) return base::InvalidArgumentError("sql: parameter too large");
      values.emplace_back(s->data(), s->size());
    } else {
      ints.push_back(std::to_string(std::get<std::int64_t>(p)));
      values.emplace_back();
    }
  }
  // Integers were formatted into `ints`, which no longer reallocates: point at them now.
  for (std::size_t i = 0, k = 0; i < params.size(); ++i) {
    if (std::holds_alternative<std::int64_t>(params[i])) values[i] = ints[k++];
  }
  // One batch, one Sync: the server runs it as one implicit transaction, so nothing can come
  // between the Parse and the Bind of this statement. Sent as two transactions, a pooler in
  // transaction mode may hand them to different server connections, and the Bind then runs
  // whatever another client parsed there.
  std::string batch;
  AppendParse(batch, query);
  AppendBind(batch, values);
  AppendDescribePortal(batch);
  AppendExecute(batch, max_rows);
  AppendSync(batch);
  if (fd_ < 0 || given_fd_) {  // a handed-in socket is connected but not logged in yet
    if (base::Error e = Login(batch)) return e;
  } else {
    out_ += batch;
    if (base::Error e = Flush()) return e;
  }
  bool parsed = false, bound = false;
  for (;;) {
    Frame f;
    if (base::Error e = Read(f)) return e;
    switch (f.type) {
      case backend::kParseComplete:
        if (parsed || !f.payload.empty()) return ProtocolError("malformed ParseComplete", 0);
        parsed = true;
        continue;
      case backend::kBindComplete:
        if (!parsed || bound || !f.payload.empty())
          return ProtocolError("malformed BindComplete", 0);
        bound = true;
        continue;
      case backend::kRowDescription: {
        std::vector<std::string> columns;
        if (!bound || !ParseRowDescription(f.payload, columns))
          return ProtocolError("malformed RowDescription", 0);
        rows->SetColumns(std::move(columns));
        active_ = rows;
        return {};
      }
      case backend::kNoData:
        if (!bound || !f.payload.empty()) return ProtocolError("malformed NoData", 0);
        active_ = rows;
        return {};
      case backend::kErrorResponse: {
        base::Error e = ReadServerError(f.payload);
        if (broken_ || fd_ < 0) return e;
        // Should the rest fail, the connection is broken and its next statement says so; this
        // one failed for the server's reason.
        static_cast<void>(WaitReady());
        return e;
      }
      default:
        return ProtocolError("unexpected message while binding", f.type);
    }
  }
}

Conn::Step Conn::NextRow(std::size_t columns, std::vector<Field>& fields, base::Error& err) {
  Frame f;
  if (base::Error e = Read(f)) {
    err = e;
    return Step::kError;
  }
  switch (f.type) {
    case backend::kDataRow:
      if (!ParseDataRow(f.payload, columns, fields)) {
        err = ProtocolError("malformed DataRow", 0);
        return Step::kError;
      }
      return Step::kRow;
    case backend::kCommandComplete:
    case backend::kPortalSuspended:
    case backend::kEmptyQueryResponse:
      if (base::Error e = WaitReady()) {
        err = e;
        return Step::kError;
      }
      return Step::kDone;
    case backend::kErrorResponse: {
      err = ReadServerError(f.payload);
      if (broken_ || fd_ < 0) return Step::kError;
      // As in StartQuery: the server's reason stays the error of this result.
      static_cast<void>(WaitReady());
      return Step::kError;
    }
    default:
      err = ProtocolError("unexpected message in a result", f.type);
      return Step::kError;
  }
}

base::Error Conn::Drain() noexcept {
  active_ = nullptr;
  try {
    if (closed_ || broken_ || fd_ < 0) return broken_;
    return WaitReady();
  } catch (const std::bad_alloc&) {
    return FailNoMemory();
  }
}

}  // namespace sql::pg::detail
