// The connection's login: the startup message, the server's authentication requests
// (cleartext, MD5, SCRAM-SHA-256 through scram.h) and the first statement sent in the same
// write as the last login message.
#include <fcntl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/sql/pg/detail/conn_state.h"
#include "lib/sql/pg/dsn.h"
#include "lib/sql/pg/protocol.h"
#include "lib/sql/pg/scram.h"
#include "lib/sql/pg/wire.h"

namespace sql::pg::detail {
namespace {

// What the server reports back for it, so that a pooler in front of the server, which
// compares the two, has no cause to send a SET before every transaction (asked for "ISO"
// alone, the server reports "ISO, MDY"). Time stamps print the same in every ISO variant;
// the order part only steers how ambiguous input dates are read, and ours are all
// year-month-day.
constexpr const char* kDateStyle = "ISO, MDY";

}  // namespace

base::Error Conn::Login(const std::string& pipelined) {
  auto [shared, perr] = SharedSettings(dsn_);
  if (perr) return perr;
  const Settings& s = *shared;
  deadline_.reset();
  if (s.connect_timeout > 0) deadline_ = Clock::now() + std::chrono::seconds(s.connect_timeout);
  struct ClearDeadline {
    Conn* c;
    ~ClearDeadline() { c->deadline_.reset(); }
  } clear{this};
  if (!given_fd_) {
    // The connection string of a handle made on a socket names no server of its own (the
    // fuzzer's names none at all): dialling it would reach whatever listens at the defaults.
    if (on_socket_)
      return base::ConnectionError("sql: the connection handed to this handle is closed");
    if (base::Error e = Dial(s)) return e;
  } else if (int fl = ::fcntl(fd_, F_GETFL); fl >= 0 && (fl & O_NONBLOCK) == 0) {
    ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);  // a handed-in socket waits like a dialled one
  }
  given_fd_ = false;  // a failed login over a handed-in socket does not retry on it

  std::vector<std::pair<std::string, std::string>> params = {{"user", s.user},
                                                             {"database", s.dbname},
                                                             {"client_encoding", "UTF8"},
                                                             {"DateStyle", kDateStyle}};
  if (!s.timezone.empty()) params.emplace_back("TimeZone", s.timezone);
  if (!s.application_name.empty()) params.emplace_back("application_name", s.application_name);
  if (!s.options.empty()) params.emplace_back("options", s.options);
  AppendStartup(out_, params);
  if (base::Error e = Flush()) return e;
  reply_pending_ = true;  // the server starts a session process first

  std::unique_ptr<Scram> scram;
  bool scram_verified = false, auth_ok = false, sent_pipelined = false;
  // A method the settings do not allow is refused when the server asks for it, before any
  // answer: "sql: the server asked for a cleartext password, which DB_REQUIRE_AUTH=... does
  // not allow".
  const RequireAuth& required = s.require_auth;
  auto refuse = [&](const char* what) {
    return Fail(base::AuthenticationError(std::string("sql: the server ") + what + ", which " +
                                          required.setting + " does not allow"));
  };
  auto need_password = [&]() -> base::Error {
    if (!s.has_password) {
      return Fail(base::InvalidArgumentError("sql: the server asks for a password for user \"" +
                                             s.user + "\", but none was given"));
    }
    return {};
  };
  auto send_last = [&]() -> base::Error {
    // The server reads no further login message after this one: the first statement can
    // travel in the same write and save a round trip.
    out_ += pipelined;
    sent_pipelined = true;
    base::Error e = Flush();
    reply_pending_ = !e;  // checking the password comes first
    return e;
  };
  for (;;) {
    Frame f;
    if (base::Error e = Read(f)) return e;
    if (f.type == backend::kErrorResponse) {
      base::Error e = ReadServerError(f.payload);
      return Fail(e);
    }
    if (f.type == backend::kReadyForQuery) {
      char status = 0;
      if (!ParseReadyForQuery(f.payload, status))
        return ProtocolError("malformed ReadyForQuery", 0);
      if (!auth_ok) return ProtocolError("ready before authentication completed", 0);
      break;
    }
    if (f.type == backend::kBackendKeyData) {
      if (f.payload.size() != 8) return ProtocolError("malformed BackendKeyData", 0);
      continue;
    }
    if (f.type == backend::kNegotiateProtocolVersion)
      return Fail(base::UnsupportedError("sql: the server does not speak protocol version 3.0"));
    if (f.type != backend::kAuthentication)
      return ProtocolError("unexpected message during login", f.type);
    if (auth_ok) return ProtocolError("authentication request after authentication completed", 0);
    std::int32_t code = 0;
    std::string_view rest;
    if (!ParseAuth(f.payload, code, rest))
      return ProtocolError("malformed authentication request", 0);
    switch (code) {
      case auth::kOk:
        if (scram && !scram_verified) {
          return Fail(base::AuthenticationError(
              "sql: the server ended SCRAM authentication without proving it knows the password"));
        }
        if (!rest.empty()) return ProtocolError("malformed AuthenticationOk", 0);
        // Let in without a password sent (SCRAM's is verified above, cleartext and MD5
        // answers end the login with the pipelined statement).
        if (!sent_pipelined && !required.Allows(RequireAuth::kNone))
          return refuse("did not ask for a password");
        auth_ok = true;
        break;
      case auth::kCleartextPassword:
        if (!rest.empty() || sent_pipelined || scram)
          return ProtocolError("unexpected password request", 0);
        if (!required.Allows(RequireAuth::kPassword))
          return refuse("asked for a cleartext password");
        if (base::Error e = need_password()) return e;
        AppendPassword(out_, s.password);
        if (base::Error e = send_last()) return e;
        break;
      case auth::kMD5Password: {  // with a 4-byte salt
        if (rest.size() != 4 || sent_pipelined || scram)
          return ProtocolError("unexpected MD5 password request", 0);
        if (!required.Allows(RequireAuth::kMD5)) return refuse("asked for an MD5 password");
        if (base::Error e = need_password()) return e;
        AppendPassword(out_, MD5Password(s.user, s.password, rest));
        if (base::Error e = send_last()) return e;
        break;
      }
      case auth::kSASL: {  // pick SCRAM-SHA-256
        if (scram || sent_pipelined) return ProtocolError("unexpected SASL request", 0);
        std::vector<std::string_view> mechs;
        if (!ParseSASLMechanisms(rest, mechs))
          return ProtocolError("malformed SASL mechanism list", 0);
        if (!required.Allows(RequireAuth::kScram))
          return refuse("asked for SCRAM-SHA-256 authentication");
        bool plain = false, plus = false;
        for (auto m : mechs) {
          plain = plain || m == "SCRAM-SHA-256";
          plus = plus || m == "SCRAM-SHA-256-PLUS";
        }
        if (!plain) {
          return Fail(base::UnsupportedError(
              plus ? "sql: the server accepts only SCRAM-SHA-256-PLUS (channel binding), "
                     "which needs TLS; this client does not support it"
                   : "sql: the server offers no SASL mechanism this client supports"));
        }
        if (base::Error e = need_password()) return e;
        scram = std::make_unique<Scram>(s.password);
        const std::string first = scram->ClientFirst();
        if (first.empty())
          return Fail(base::InternalError("sql: no random bytes for the SCRAM nonce"));
        AppendSASLInitial(out_, "SCRAM-SHA-256", first);
        if (base::Error e = Flush()) return e;
        break;
      }
      case auth::kSASLContinue: {  // server-first-message
        if (!scram || sent_pipelined) return ProtocolError("unexpected SASLContinue", 0);
        std::string final_msg;
        if (base::Error e = scram->ClientFinal(rest, final_msg)) return Fail(e);
        AppendSASLResponse(out_, final_msg);
        if (base::Error e = send_last()) return e;
        break;
      }
      case auth::kSASLFinal:  // server-final-message
        if (!scram || !sent_pipelined || scram_verified)
          return ProtocolError("unexpected SASLFinal", 0);
        if (base::Error e = scram->Verify(rest)) return Fail(e);
        scram_verified = true;
        break;
      case auth::kKerberosV5:
        return Fail(
            base::UnsupportedError("sql: the server asks for Kerberos V5 authentication, which "
                                   "this client does not support"));
      case auth::kGSS:
      case auth::kGSSContinue:
        if (!required.Allows(RequireAuth::kGss)) return refuse("asked for GSSAPI authentication");
        return Fail(base::UnsupportedError(
            "sql: the server asks for GSSAPI authentication, which this client does not support"));
      case auth::kSSPI:
        if (!required.Allows(RequireAuth::kSspi)) return refuse("asked for SSPI authentication");
        return Fail(base::UnsupportedError(
            "sql: the server asks for SSPI authentication, which this client does not support"));
      default:
        return Fail(base::UnsupportedError("sql: the server asks for authentication method " +
                                           std::to_string(code) +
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

}  // namespace sql::pg::detail
