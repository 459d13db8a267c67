// One PostgreSQL server connection: its socket, buffers and protocol state, shared by the
// socket (conn_socket.cpp), the login (conn_login.cpp) and the statement protocol
// (conn_protocol.cpp), whose member definitions live in those files.
#pragma once

#include <openssl/crypto.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/sql/pg/detail/input_buffer.h"
#include "lib/sql/pg/dsn.h"
#include "lib/sql/pg/wire.h"
#include "lib/sql/sql.h"

namespace sql::pg::detail {

using Clock = std::chrono::steady_clock;

inline const base::Error& ErrClosed() {
  static const base::Error e = base::InvalidArgumentError("sql: database is closed");
  return e;
}

using sql::NoMemoryError;  // the failure of an allocation inside the client

class RowsImpl;

// One server connection and its protocol state. Belongs to one thread at a time, like the
// handle that owns it; statements and row sets share it through shared_ptr.
// The class stays whole because every seam works on the same buffers and the same sticky
// failure (Fail): a login step and a statement step both flush out_, read frames from in_
// and break the connection on a bad one.
class Conn {
 public:
  Conn(std::string dsn, int fd)
      : dsn_(std::move(dsn)), fd_(fd), given_fd_(fd >= 0), on_socket_(fd >= 0) {}
  // Close never fails nor throws. The connection string may hold a password: wiped.
  ~Conn() {
    static_cast<void>(Close());
    OPENSSL_cleanse(dsn_.data(), dsn_.size());
  }

  // --- conn_protocol.cpp ---
  // Checks that a statement can be made on this connection; contacts no server. The text
  // travels with every run of the statement (see StartQuery).
  base::Error Prepare(std::string_view query);
  // Sends the whole statement as one batch, Parse/Bind/Describe portal/Execute/Sync (after
  // logging in, in the same write as the last login message, on the first statement), and
  // waits for the result's description. The rows then stream through NextRow.
  base::Error StartQuery(const std::string& query, const std::vector<Param>& params,
                         std::int32_t max_rows, RowsImpl* rows);
  enum class Step { kRow, kDone, kError };
  Step NextRow(std::size_t columns, std::vector<Field>& fields, base::Error& err);
  // Reads and discards the rest of the active result, up to ReadyForQuery, without growing
  // the input buffer for the rows it drops. Never throws.
  base::Error Drain() noexcept;
  void Detach(RowsImpl* rows) {
    if (active_ == rows) active_ = nullptr;
  }
  bool IsActive(const RowsImpl* rows) const { return active_ == rows; }
  // Sends Terminate (best effort) and closes the socket. Never fails nor throws.
  base::Error Close() noexcept;
  bool closed() const { return closed_; }
  // An allocation failed somewhere in a step on this connection, which may have stopped in
  // the middle of a message: the connection is broken and the failure is the error.
  base::Error FailNoMemory() noexcept;

 private:
  // --- conn_protocol.cpp ---
  base::Error Usable();
  // The server's ErrorResponse as a kServer error; a FATAL or PANIC one also breaks the
  // connection, since the server closes it right after: what follows is end of file, and the
  // server's own text and SQLSTATE are what the caller should see.
  base::Error ReadServerError(std::string_view payload);
  base::Error WaitReady();
  void DrainActive();
  // --- conn_login.cpp ---
  base::Error Login(const std::string& pipelined);
  // --- conn_socket.cpp ---
  base::Error Dial(const Settings& s);
  base::Error Flush();
  // The next backend message. With `discard`, a message other than ErrorResponse or
  // ReadyForQuery that does not fit the buffer is read past without growing it, and comes back
  // with its type and an empty payload.
  base::Error Read(Frame& f, bool discard = false);
  // Reads what the socket has into the buffer: at least one byte, waiting for it.
  base::Error Receive(char* at, std::size_t room, std::size_t& got);
  // After a failed write: an ErrorResponse the server sent before it closed the connection
  // (pg_terminate_backend, shutdown), if one is already readable.
  base::Error PendingServerError();
  base::Error Fail(base::Error e);
  base::Error ProtocolError(const char* what, char type);
  void CloseSocket();

  std::string dsn_;
  int fd_ = -1;
  bool given_fd_ = false;   // fd_ came from NewDBOnSocket: no dialling
  bool on_socket_ = false;  // made by NewDBOnSocket: never dials, not even once that socket is gone
  bool established_ = false;
  bool closed_ = false;
  base::Error broken_;  // sticky: the established connection is unusable
  InputBuffer in_;
  std::size_t in_start_ = 0, in_end_ = 0;  // unread bytes are in_[in_start_, in_end_)
  std::string out_;
  std::optional<Clock::time_point> deadline_;  // during dial and login only
  RowsImpl* active_ = nullptr;                 // row set whose result is still arriving
  // Just sent what the server answers only after work of its own (the startup message, the
  // last login message): the next read waits first instead of finding nothing.
  bool reply_pending_ = false;
};

}  // namespace sql::pg::detail
