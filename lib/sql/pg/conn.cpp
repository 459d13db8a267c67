#include "lib/sql/pg/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "lib/base/quote.h"
#include "lib/base/wait.h"
#include "lib/sql/pg/dsn.h"
#include "lib/sql/pg/scram.h"
#include "lib/sql/pg/timestamp.h"

namespace sql::pg {
namespace {

using Clock = std::chrono::steady_clock;

// What the server reports back for it, so that a pooler in front of the server, which
// compares the two, has no cause to send a SET before every transaction (asked for "ISO"
// alone, the server reports "ISO, MDY"). Time stamps print the same in every ISO variant;
// the order part only steers how ambiguous input dates are read, and ours are all
// year-month-day.
constexpr const char* kDateStyle = "ISO, MDY";

const base::Error& ErrClosed() {
  static const base::Error e = base::InvalidArgumentError("sql: database is closed");
  return e;
}

std::string Printable(char c) {
  if (c >= 0x21 && c <= 0x7e) return std::string("'") + c + "'";
  char b[8];
  std::snprintf(b, sizeof b, "0x%02x", static_cast<unsigned char>(c));
  return b;
}

std::string Excerpt(std::string_view v) {
  if (v.size() > 64) return std::string(v.substr(0, 64)) + "...";
  return std::string(v);
}

class RowsImpl;

// One server connection and its protocol state. Belongs to one thread at a time, like the
// handle that owns it; statements and row sets share it through shared_ptr.
class Conn {
 public:
  Conn(std::string dsn, int fd) : dsn_(std::move(dsn)), fd_(fd), given_fd_(fd >= 0) {}
  ~Conn() { static_cast<void>(Close()); }  // Close never fails: its Terminate is best effort

  // Checks that a statement can be made on this connection; contacts no server. The text
  // travels with every run of the statement (see StartQuery).
  base::Error Prepare(std::string_view query);
  // Sends the whole statement as one batch, Parse/Bind/Describe portal/Execute/Sync (after
  // logging in, in the same write as the last login message, on the first statement), and
  // waits for the result's description. The rows then stream through NextRow.
  base::Error StartQuery(const std::string& query, const std::vector<Param>& params, std::int32_t max_rows,
                         RowsImpl* rows);
  enum class Step { kRow, kDone, kError };
  Step NextRow(std::size_t columns, std::vector<Field>& fields, base::Error& err);
  // Reads and discards the rest of the active result, up to ReadyForQuery.
  base::Error Drain();
  void Detach(RowsImpl* rows) {
    if (active_ == rows) active_ = nullptr;
  }
  bool IsActive(const RowsImpl* rows) const { return active_ == rows; }
  base::Error Close();
  bool closed() const { return closed_; }

 private:
  base::Error Usable();
  base::Error Login(const std::string& pipelined);
  base::Error Dial(const Settings& s);
  base::Error Flush();
  base::Error Read(Frame& f);
  base::Error ReadServerError(std::string_view payload);
  base::Error WaitReady();
  base::Error Fail(base::Error e);
  base::Error ProtocolError(const char* what, char type);
  void CloseSocket();
  void DrainActive();

  std::string dsn_;
  int fd_ = -1;
  bool given_fd_ = false;  // fd_ came from NewDBOnSocket: no dialling
  bool established_ = false;
  bool closed_ = false;
  base::Error broken_;  // sticky: the established connection is unusable
  std::vector<char> in_;
  std::size_t in_start_ = 0, in_end_ = 0;  // unread bytes are in_[in_start_, in_end_)
  std::string out_;
  std::optional<Clock::time_point> deadline_;  // during dial and login only
  RowsImpl* active_ = nullptr;  // row set whose result is still arriving
};

class RowsImpl final : public Rows {
 public:
  explicit RowsImpl(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  // What Close can fail with is a broken connection, which the connection keeps and reports
  // to its next statement: nothing is lost by not looking here.
  ~RowsImpl() override { static_cast<void>(Close()); }

  // The result's columns, from the portal's description before its first row.
  void SetColumns(std::vector<std::string> columns) { columns_ = std::move(columns); }

  bool Next() override {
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

  const std::vector<std::string>& Columns() const override { return columns_; }

  base::Error ScanInto(const std::vector<Dest>& dest) override {
    if (closed_) return base::InvalidArgumentError("sql: Rows are closed");
    if (!have_row_) return base::InvalidArgumentError("sql: Scan called without calling Next");
    if (dest.size() != fields_.size()) {
      return base::InvalidArgumentError("sql: expected " + std::to_string(fields_.size()) +
                                        " destination arguments in Scan, not " + std::to_string(dest.size()));
    }
    for (std::size_t i = 0; i < dest.size(); ++i) {
      if (base::Error e = ConvertInto(fields_[i], dest[i])) {
        return base::Error(e.Kind(), "sql: Scan error on column index " + std::to_string(i) + ", name " +
                                         base::Quoted(columns_[i]) + ": " + e.Text());
      }
    }
    return {};
  }

  base::Error Err() const override { return err_; }

  base::Error Close() override {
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

  // The connection needs the socket for another statement: read past this result.
  void Abandon() {
    // A failed drain has broken the connection, which the next statement reports too; the
    // row set keeps the cause for whoever still reads it.
    if (base::Error e = conn_->Drain()) err_ = e;
    have_row_ = false;
    done_ = true;
    closed_ = true;
    fields_.clear();
  }

 private:
  std::shared_ptr<Conn> conn_;
  std::vector<std::string> columns_;
  std::vector<Field> fields_;  // the current row, pointing into the connection's buffer
  base::Error err_;
  bool have_row_ = false, done_ = false, closed_ = false;
};

class StmtImpl final : public Stmt {
 public:
  StmtImpl(std::shared_ptr<Conn> conn, std::string query) : conn_(std::move(conn)), query_(std::move(query)) {}

  std::pair<std::unique_ptr<Rows>, base::Error> Query(const std::vector<Param>& params) override {
    return Run(params, 0);
  }

  Row QueryRow(const std::vector<Param>& params) override {
    // One row is all the caller keeps: the server stops after it (PortalSuspended).
    auto [rows, err] = Run(params, 1);
    return Row(std::move(rows), std::move(err));
  }

 private:
  std::pair<std::unique_ptr<Rows>, base::Error> Run(const std::vector<Param>& params, std::int32_t max_rows) {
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

  std::pair<std::unique_ptr<Stmt>, base::Error> Prepare(std::string_view query) override {
    if (base::Error e = conn_->Prepare(query)) return {nullptr, e};
    return {std::unique_ptr<Stmt>(std::make_unique<StmtImpl>(conn_, std::string(query))), base::Error()};
  }

  base::Error Close() override { return conn_->Close(); }

 private:
  std::shared_ptr<Conn> conn_;
};

// ---------------------------------------------------------------------------------------

base::Error Conn::Fail(base::Error e) {
  CloseSocket();
  if (established_) broken_ = e;
  return e;
}

base::Error Conn::ProtocolError(const char* what, char type) {
  std::string t = "sql: protocol error: ";
  t += what;
  if (type != 0) t += " (message type " + Printable(type) + ")";
  return Fail(base::ProtocolError(t));
}

void Conn::CloseSocket() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_start_ = in_end_ = 0;
  out_.clear();
  given_fd_ = false;
}

base::Error Conn::Close() {
  if (closed_) return {};
  closed_ = true;
  active_ = nullptr;  // its Rows sees closed() and stops
  if (fd_ >= 0 && established_ && !broken_) {
    out_.clear();
    AppendTerminate(out_);
    // Best effort, so not reported: whether the Terminate arrives or not, the socket closes
    // next and the server ends the session at its end of file all the same.
    static_cast<void>(Flush());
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

base::Error Conn::Flush() {
  std::size_t off = 0;
  while (off < out_.size()) {
    const ssize_t n = ::send(fd_, out_.data() + off, out_.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        const base::WaitResult w = base::WaitFd(fd_, base::WaitFor::kWrite, deadline_.value_or(base::kNoDeadline));
        if (w == base::WaitResult::kReady) continue;
        out_.clear();
        if (w == base::WaitResult::kTimeout) return Fail(base::TimeoutError("sql: timeout expired while logging in"));
        return Fail(base::ConnectionError(std::string("sql: write to server failed: ") + std::strerror(errno)));
      }
      const int err = errno;
      out_.clear();
      return Fail(base::ConnectionError(std::string("sql: write to server failed: ") + std::strerror(err)));
    }
    off += static_cast<std::size_t>(n);
  }
  out_.clear();
  return {};
}

base::Error Conn::Read(Frame& f) {
  for (;;) {
    const std::string_view avail(in_.data() + in_start_, in_end_ - in_start_);
    switch (NextFrame(avail, f)) {
      case FrameStatus::kBad:
        return ProtocolError("message length out of bounds", avail[0]);
      case FrameStatus::kMessage:
        in_start_ += f.size;
        // Messages the server may send at any time: take them in passing.
        if (f.type == 'S') {
          std::string_view name, value;
          if (!ParseParameterStatus(f.payload, name, value)) return ProtocolError("malformed ParameterStatus", 0);
          continue;
        }
        if (f.type == 'N') {
          ServerError notice;
          if (!ParseErrorFields(f.payload, notice)) return ProtocolError("malformed NoticeResponse", 0);
          continue;
        }
        if (f.type == 'A') continue;  // LISTEN is never issued; a notification is dropped
        return {};
      case FrameStatus::kNeedMore:
        break;
    }
    // Keep the unread bytes at the front, then grow only as far as data really arrives.
    if (in_start_ > 0) {
      std::memmove(in_.data(), in_.data() + in_start_, in_end_ - in_start_);
      in_end_ -= in_start_;
      in_start_ = 0;
    }
    std::size_t want = 5;
    if (in_end_ >= 5) {
      Reader r(std::string_view(in_.data() + 1, 4));
      std::int32_t len = 0;
      r.Int32(len);
      want = 1 + static_cast<std::size_t>(len);
    }
    if (in_.size() < want) {
      // At most double: a declared length is believed only as far as its bytes arrive.
      in_.resize(std::max<std::size_t>(64 * 1024, std::min(want, in_.size() * 2)));
    }
    const ssize_t n = ::recv(fd_, in_.data() + in_end_, in_.size() - in_end_, 0);
    if (n == 0) return Fail(base::ConnectionError("sql: server closed the connection unexpectedly"));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Only the login has a deadline; statements wait as long as the server takes.
        const base::WaitResult w = base::WaitFd(fd_, base::WaitFor::kRead, deadline_.value_or(base::kNoDeadline));
        if (w == base::WaitResult::kReady) continue;
        if (w == base::WaitResult::kTimeout) return Fail(base::TimeoutError("sql: timeout expired while logging in"));
      }
      return Fail(base::ConnectionError(std::string("sql: read from server failed: ") + std::strerror(errno)));
    }
    in_end_ += static_cast<std::size_t>(n);
  }
}

base::Error Conn::ReadServerError(std::string_view payload) {
  ServerError e;
  if (!ParseErrorFields(payload, e)) return ProtocolError("malformed ErrorResponse", 0);
  return base::ServerError(e.code, FormatServerError(e));
}

base::Error Conn::WaitReady() {
  for (;;) {
    Frame f;
    if (base::Error e = Read(f)) return e;
    if (f.type == 'Z') {
      char status = 0;
      if (!ParseReadyForQuery(f.payload, status)) return ProtocolError("malformed ReadyForQuery", 0);
      return {};
    }
    if (f.type == 'D' || f.type == 'C' || f.type == 'E' || f.type == 's' || f.type == 'I' || f.type == '1' ||
        f.type == '2' || f.type == 't' || f.type == 'T' || f.type == 'n' || f.type == '3') {
      continue;  // the rest of a result nobody reads any more
    }
    return ProtocolError("unexpected message", f.type);
  }
}

base::Error Conn::Dial(const Settings& s) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(s.port);
  if (int rc = ::getaddrinfo(s.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::ConnectionError("sql: cannot resolve host \"" + s.host + "\": " + ::gai_strerror(rc));
  }
  std::string failures;
  bool timed_out = false;  // the deadline ended the last attempt
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char ip[INET6_ADDRSTRLEN] = "?";
    const void* a = ai->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
    ::inet_ntop(ai->ai_family, a, ip, sizeof ip);
    std::string where;
    if (ai->ai_family == AF_INET6) where += '[';
    where += ip;
    if (ai->ai_family == AF_INET6) where += ']';
    where += ':';
    where += port;
    // Non-blocking from the start: every wait on it goes through base::WaitFd, which
    // suspends only the calling coroutine.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        const base::WaitResult w = base::WaitFd(fd, base::WaitFor::kWrite, deadline_.value_or(base::kNoDeadline));
        if (w == base::WaitResult::kTimeout) {
          err = ETIMEDOUT;
        } else if (w == base::WaitResult::kFailed) {
          err = errno;
        } else {
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
    }
    if (fd >= 0 && err == 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      ::freeaddrinfo(res);
      return {};
    }
    if (fd >= 0) ::close(fd);
    if (!failures.empty()) failures += "; ";
    failures += "dial tcp " + where + ": " + std::strerror(err);
    timed_out = err == ETIMEDOUT;
  }
  ::freeaddrinfo(res);
  return base::Error(timed_out ? base::ErrorKind::kTimeout : base::ErrorKind::kConnection,
                     "sql: cannot connect to host \"" + s.host + "\" port " + port + ": " + failures);
}

base::Error Conn::Login(const std::string& pipelined) {
  Settings s;
  if (base::Error e = ParseSettings(dsn_, s)) return e;
  deadline_.reset();
  if (s.connect_timeout > 0) deadline_ = Clock::now() + std::chrono::seconds(s.connect_timeout);
  struct ClearDeadline {
    Conn* c;
    ~ClearDeadline() { c->deadline_.reset(); }
  } clear{this};
  if (!given_fd_) {
    if (base::Error e = Dial(s)) return e;
  } else if (int fl = ::fcntl(fd_, F_GETFL); fl >= 0 && (fl & O_NONBLOCK) == 0) {
    ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);  // a handed-in socket waits like a dialled one
  }
  given_fd_ = false;  // a failed login over a handed-in socket does not retry on it

  std::vector<std::pair<std::string, std::string>> params = {
      {"user", s.user}, {"database", s.dbname}, {"client_encoding", "UTF8"}, {"DateStyle", kDateStyle}};
  if (!s.timezone.empty()) params.emplace_back("TimeZone", s.timezone);
  if (!s.application_name.empty()) params.emplace_back("application_name", s.application_name);
  if (!s.options.empty()) params.emplace_back("options", s.options);
  AppendStartup(out_, params);
  if (base::Error e = Flush()) return e;

  std::unique_ptr<Scram> scram;
  bool scram_verified = false, auth_ok = false, sent_pipelined = false;
  auto need_password = [&]() -> base::Error {
    if (!s.has_password) {
      return Fail(base::InvalidArgumentError("sql: the server asks for a password for user \"" + s.user +
                                             "\", but none was given"));
    }
    return {};
  };
  auto send_last = [&]() -> base::Error {
    // The server reads no further login message after this one: the first statement can
    // travel in the same write and save a round trip.
    out_ += pipelined;
    sent_pipelined = true;
    return Flush();
  };
  for (;;) {
    Frame f;
    if (base::Error e = Read(f)) return e;
    if (f.type == 'E') {
      base::Error e = ReadServerError(f.payload);
      return Fail(e);
    }
    if (f.type == 'Z') {
      char status = 0;
      if (!ParseReadyForQuery(f.payload, status)) return ProtocolError("malformed ReadyForQuery", 0);
      if (!auth_ok) return ProtocolError("ready before authentication completed", 0);
      break;
    }
    if (f.type == 'K') {
      if (f.payload.size() != 8) return ProtocolError("malformed BackendKeyData", 0);
      continue;
    }
    if (f.type == 'v') return Fail(base::UnsupportedError("sql: the server does not speak protocol version 3.0"));
    if (f.type != 'R') return ProtocolError("unexpected message during login", f.type);
    if (auth_ok) return ProtocolError("authentication request after authentication completed", 0);
    std::int32_t code = 0;
    std::string_view rest;
    if (!ParseAuth(f.payload, code, rest)) return ProtocolError("malformed authentication request", 0);
    switch (code) {
      case 0:  // AuthenticationOk
        if (scram && !scram_verified) {
          return Fail(
              base::ProtocolError("sql: the server ended SCRAM authentication without proving it knows the password"));
        }
        if (!rest.empty()) return ProtocolError("malformed AuthenticationOk", 0);
        auth_ok = true;
        break;
      case 3:  // cleartext password
        if (!rest.empty() || sent_pipelined || scram) return ProtocolError("unexpected password request", 0);
        if (base::Error e = need_password()) return e;
        AppendPassword(out_, s.password);
        if (base::Error e = send_last()) return e;
        break;
      case 5: {  // MD5 with a 4-byte salt
        if (rest.size() != 4 || sent_pipelined || scram) return ProtocolError("unexpected MD5 password request", 0);
        if (base::Error e = need_password()) return e;
        AppendPassword(out_, MD5Password(s.user, s.password, rest));
        if (base::Error e = send_last()) return e;
        break;
      }
      case 10: {  // SASL: pick SCRAM-SHA-256
        if (scram || sent_pipelined) return ProtocolError("unexpected SASL request", 0);
        std::vector<std::string_view> mechs;
        if (!ParseSASLMechanisms(rest, mechs)) return ProtocolError("malformed SASL mechanism list", 0);
        bool plain = false, plus = false;
        for (auto m : mechs) {
          plain = plain || m == "SCRAM-SHA-256";
          plus = plus || m == "SCRAM-SHA-256-PLUS";
        }
        if (!plain) {
          return Fail(base::UnsupportedError(plus
                                                 ? "sql: the server accepts only SCRAM-SHA-256-PLUS (channel binding), "
                                                   "which needs TLS; this client does not support it"
                                                 : "sql: the server offers no SASL mechanism this client supports"));
        }
        if (base::Error e = need_password()) return e;
        scram = std::make_unique<Scram>(s.password);
        const std::string first = scram->ClientFirst();
        if (first.empty()) return Fail(base::InternalError("sql: no random bytes for the SCRAM nonce"));
        AppendSASLInitial(out_, "SCRAM-SHA-256", first);
        if (base::Error e = Flush()) return e;
        break;
      }
      case 11: {  // SASLContinue: server-first-message
        if (!scram || sent_pipelined) return ProtocolError("unexpected SASLContinue", 0);
        std::string final_msg;
        if (base::Error e = scram->ClientFinal(rest, final_msg)) return Fail(e);
        AppendSASLResponse(out_, final_msg);
        if (base::Error e = send_last()) return e;
        break;
      }
      case 12:  // SASLFinal: server-final-message
        if (!scram || !sent_pipelined || scram_verified) return ProtocolError("unexpected SASLFinal", 0);
        if (base::Error e = scram->Verify(rest)) return Fail(e);
        scram_verified = true;
        break;
      case 2:
        return Fail(base::UnsupportedError(
            "sql: the server asks for Kerberos V5 authentication, which this client does not support"));
      case 7:
      case 8:
        return Fail(base::UnsupportedError(
            "sql: the server asks for GSSAPI authentication, which this client does not support"));
      case 9:
        return Fail(
            base::UnsupportedError("sql: the server asks for SSPI authentication, which this client does not support"));
      default:
        return Fail(base::UnsupportedError("sql: the server asks for authentication method " + std::to_string(code) +
                                           ", which this client does not support"));
    }
  }
  established_ = true;
  if (!sent_pipelined) {
    out_ += pipelined;
    if (base::Error e = Flush()) return e;
  }
  return {};
}

base::Error Conn::Prepare(std::string_view query) {
  if (base::Error e = Usable()) return e;
  if (query.find('\0') != std::string_view::npos) return base::InvalidArgumentError("sql: statement text contains a NUL byte");
  return {};
}

base::Error Conn::StartQuery(const std::string& query, const std::vector<Param>& params, std::int32_t max_rows,
                             RowsImpl* rows) {
  if (base::Error e = Usable()) return e;
  DrainActive();
  if (base::Error e = Usable()) return e;
  // Bind carries the count in 16 bits; the server says how many it wants when they differ.
  if (params.size() > 65535) return base::InvalidArgumentError("sql: too many parameters (" + std::to_string(params.size()) + ")");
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
      case '1':
        if (parsed || !f.payload.empty()) return ProtocolError("malformed ParseComplete", 0);
        parsed = true;
        continue;
      case '2':
        if (!parsed || bound || !f.payload.empty()) return ProtocolError("malformed BindComplete", 0);
        bound = true;
        continue;
      case 'T': {
        std::vector<std::string> columns;
        if (!bound || !ParseRowDescription(f.payload, columns)) return ProtocolError("malformed RowDescription", 0);
        rows->SetColumns(std::move(columns));
        active_ = rows;
        return {};
      }
      case 'n':
        if (!bound || !f.payload.empty()) return ProtocolError("malformed NoData", 0);
        active_ = rows;
        return {};
      case 'E': {
        base::Error e = ReadServerError(f.payload);
        if (broken_) return broken_;
        if (base::Error w = WaitReady()) return w;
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
    case 'D':
      if (!ParseDataRow(f.payload, columns, fields)) {
        err = ProtocolError("malformed DataRow", 0);
        return Step::kError;
      }
      return Step::kRow;
    case 'C':
    case 's':
    case 'I':
      if (base::Error e = WaitReady()) {
        err = e;
        return Step::kError;
      }
      return Step::kDone;
    case 'E': {
      err = ReadServerError(f.payload);
      if (broken_) return Step::kError;
      if (base::Error e = WaitReady()) err = e;
      return Step::kError;
    }
    default:
      err = ProtocolError("unexpected message in a result", f.type);
      return Step::kError;
  }
}

base::Error Conn::Drain() {
  active_ = nullptr;
  if (closed_ || broken_ || fd_ < 0) return broken_;
  return WaitReady();
}

}  // namespace

std::unique_ptr<DB> NewDB(std::string dsn) {
  return std::make_unique<DBImpl>(std::make_shared<Conn>(std::move(dsn), -1));
}

std::unique_ptr<DB> NewDBOnSocket(int fd, std::string dsn) {
  return std::make_unique<DBImpl>(std::make_shared<Conn>(std::move(dsn), fd));
}

base::Error ConvertInto(const Field& f, const Dest& dest) {
  if (auto* const* s = std::get_if<std::string*>(&dest)) {
    if (f.null) return base::InvalidArgumentError("converting NULL to string is unsupported");
    (*s)->assign(f.value.data(), f.value.size());
    return {};
  }
  if (auto* const* n = std::get_if<std::int64_t*>(&dest)) {
    if (f.null) return base::InvalidArgumentError("converting NULL to int is unsupported");
    std::int64_t v = 0;
    const char* b = f.value.data();
    const char* e = b + f.value.size();
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec == std::errc::result_out_of_range) {
      return base::InvalidArgumentError("value \"" + Excerpt(f.value) + "\" does not fit in a 64-bit integer");
    }
    if (ec != std::errc() || p != e || f.value.empty()) {
      return base::InvalidArgumentError("cannot convert \"" + Excerpt(f.value) + "\" to an integer");
    }
    **n = v;
    return {};
  }
  base::Time* t = std::get<base::Time*>(dest);
  if (f.null) return base::InvalidArgumentError("converting NULL to time is unsupported");
  base::Time parsed;
  if (base::Error e = ParseTimestamp(f.value, parsed)) return e;
  *t = parsed;
  return {};
}

}  // namespace sql::pg
