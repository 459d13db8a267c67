// libFuzzer target over everything the client reads from a server (or a connection string).
// The first byte picks the part: 0 time stamp text, 1 connection string, 2 SCRAM server
// messages, 3 a stream of backend messages through the framer and every message parser,
// 4+ the whole client (login, Prepare, Query, Next, Scan) reading the input as the server's
// byte stream over a socket pair. The fuzz build's SCRAM nonce is fixed, so an input can
// answer the whole SCRAM exchange; a login that succeeds although the server said
// AuthenticationOk after starting SCRAM without proving the password is a finding.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/sql/pg/conn.h"
#include "lib/sql/pg/dsn.h"
#include "lib/sql/pg/scram.h"
#include "lib/sql/pg/timestamp.h"
#include "lib/sql/pg/wire.h"

namespace {

// The fuzzer looks for crashes, hangs, leaks and undefined behaviour; which error a call
// answers with is no concern of it, so the errors below are dropped on purpose.

const char* NoEnv(const char*) { return nullptr; }

void Messages(std::string_view in) {
  using namespace sql::pg;
  Frame f;
  while (NextFrame(in, f) == FrameStatus::kMessage) {
    in.remove_prefix(f.size);
    ServerError e;
    if (ParseErrorFields(f.payload, e)) FormatServerError(e);
    std::int32_t code = 0;
    std::string_view rest, name, value;
    std::vector<std::string_view> mechs;
    if (ParseAuth(f.payload, code, rest)) ParseSASLMechanisms(rest, mechs);
    ParseParameterStatus(f.payload, name, value);
    char status = 0;
    ParseReadyForQuery(f.payload, status);
    std::size_t n = 0;
    ParseParameterDescription(f.payload, n);
    std::vector<std::string> names;
    ParseRowDescription(f.payload, names);
    std::vector<Field> fields;
    for (std::size_t cols : {std::size_t{1}, std::size_t{2}, names.size()})
      ParseDataRow(f.payload, cols, fields);
  }
}

void Scram(std::string_view in) {
  // server-first, a newline, server-final. Large iteration counts only make the fuzzer slow.
  const std::size_t nl = in.find('\n');
  const std::string_view first = in.substr(0, nl);
  const std::size_t i = first.find("i=");
  if (i != std::string_view::npos && first.size() - i > 7) return;
  sql::pg::Scram scram("pw");
  scram.SetNonceForTest("abc");
  scram.ClientFirst();
  std::string final_msg;
  static_cast<void>(scram.ClientFinal(first, final_msg));
  if (nl != std::string_view::npos) static_cast<void>(scram.Verify(in.substr(nl + 1)));
}

// Whether the scripted server, having started SASL, says AuthenticationOk before its
// SASLFinal: a client that takes that has logged in to a server that never knew the password.
bool OkWithoutProof(std::string_view in) {
  using namespace sql::pg;
  Frame f;
  bool sasl = false;
  while (NextFrame(in, f) == FrameStatus::kMessage) {
    in.remove_prefix(f.size);
    std::int32_t code = 0;
    std::string_view rest;
    if (f.type != 'R' || !ParseAuth(f.payload, code, rest)) continue;
    if (code == 10) sasl = true;
    if (code == 12) return false;
    if (code == 0) return sasl;
  }
  return false;
}

void Client(std::string_view in) {
  const bool unproven = OkWithoutProof(in);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  std::size_t off = 0;
  while (off < in.size()) {
    const ssize_t n = ::send(sv[1], in.data() + off, in.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(sv[1], SHUT_WR);
  {
    auto db = sql::pg::NewDBOnSocket(sv[0], "user=u password=pw dbname=d");
    auto [stmt, err] = db->Prepare("select a, b, c");
    if (!err) {
      auto [rows, qerr] = stmt->Query({});
      if (!qerr && unproven) __builtin_trap();
      if (!qerr) {
        std::string s;
        std::int64_t n = 0;
        base::Time t;
        while (rows->Next()) {
          static_cast<void>(rows->Scan(s, n, t));
          rows->Columns();
        }
        static_cast<void>(rows->Err());
      }
      std::string s;
      static_cast<void>(stmt->QueryRow({}).Scan(s));
    }
  }
  ::close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 256 * 1024) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: {
      base::Time t;
      static_cast<void>(sql::pg::ParseTimestamp(in, t));
      break;
    }
    case 1: {
      sql::pg::Settings s;
      static_cast<void>(sql::pg::ParseSettings(in, s, NoEnv));
      break;
    }
    case 2:
      Scram(in);
      break;
    case 3:
      Messages(in);
      break;
    default:
      Client(in);
      break;
  }
  return 0;
}
