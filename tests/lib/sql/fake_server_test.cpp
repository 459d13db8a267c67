// The client against a hostile backend: a tiny fake server on a real loopback socket that
// sends truncated, oversized and garbage messages. Every case must end in an error on that
// handle, never a crash, a hang or a large allocation.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

#include "lib/sql/pg/conn.h"
#include "lib/sql/pg/scram.h"
#include "lib/sql/sql.h"
#include "tests/support/listener.h"

namespace {

using namespace std::string_literals;

std::string Int32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string Int16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string Msg(char type, const std::string& payload) {
  return std::string(1, type) + Int32(static_cast<std::uint32_t>(payload.size() + 4)) + payload;
}
std::string Auth(std::uint32_t code, const std::string& rest = "") {
  return Msg('R', Int32(code) + rest);
}
std::string Ready() { return Msg('Z', "I"); }
std::string LoggedIn() {
  return Auth(0) +
         Msg('S',
             "server_version\0"
             "15.0\0"s) +
         Msg('K', Int32(1) + Int32(2)) + Ready();
}
// Parse, Bind and Describe portal answered for "one text column v".
std::string Bound() {
  return Msg('1', "") + Msg('2', "") + Msg('T', Int16(1) + "v\0"s + std::string(18, '\0'));
}
std::string Row(const std::string& v) {
  return Msg('D', Int16(1) + Int32(static_cast<std::uint32_t>(v.size())) + v);
}

// The server side of one connection.
struct Peer {
  int fd;
  std::string buf;
  bool Fill(std::size_t n) {
    while (buf.size() < n) {
      char tmp[4096];
      const ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
      if (got <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(got));
    }
    return true;
  }
  std::uint32_t Len(std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + at);
    return (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  }
  std::string Startup() {
    if (!Fill(4) || !Fill(Len(0))) return {};
    std::string m = buf.substr(0, Len(0));
    buf.erase(0, m.size());
    return m;
  }
  // One frontend message: its type byte followed by the payload.
  std::string Read() {
    if (!Fill(5) || !Fill(1 + Len(1))) return {};
    std::string m = buf.substr(0, 1) + buf.substr(5, Len(1) - 4);
    buf.erase(0, 1 + Len(1));
    return m;
  }
  void Send(const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
};

// Listens on an ephemeral loopback port and serves one connection with `serve`; then stops
// sending and reads what the client still says until it hangs up, so that nothing the client
// has yet to read is lost to a reset.
class FakeServer {
 public:
  explicit FakeServer(std::function<void(Peer&)> serve) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, serve] {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      Peer peer{::accept(listen_, nullptr, nullptr), {}};
      serve(peer);
      ::shutdown(peer.fd, SHUT_WR);
      pollfd q{peer.fd, POLLIN, 0};
      char tmp[4096];
      while (::poll(&q, 1, 10000) == 1 && ::recv(peer.fd, tmp, sizeof tmp, 0) > 0) {
      }
      ::close(peer.fd);
    });
  }
  ~FakeServer() {
    thread_.join();
    ::close(listen_);
  }
  std::string Dsn() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) +
           " user=u password=pw dbname=d connect_timeout=10";
  }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::function<void(Peer&)> Script(std::string bytes) {
  return [bytes](Peer& p) {
    p.Startup();
    p.Send(bytes);
  };
}

// Runs the client's Prepare and one Query to the end; returns the first error it meets.
std::string FirstError(const std::string& dsn) {
  auto [db, err] = sql::Open("postgres", dsn);
  auto [stmt, perr] = db->Prepare("select v");
  if (perr) return perr.Text();
  auto [rows, qerr] = stmt->Query({});
  if (qerr) return qerr.Text();
  std::string v;
  while (rows->Next()) {
    if (base::Error e = rows->Scan(v)) return e.Text();
  }
  if (rows->Err()) {
    // The broken connection stays broken for whatever comes next on the handle.
    const std::string text = rows->Err().Text();
    auto [again, aerr] = db->Prepare("select v");
    if (aerr.Text() != text && text.rfind("ERROR:", 0) != 0)
      return "second error differs: " + aerr.Text();
    return text;
  }
  return "no error";
}

TEST(FakeServer, HostileMessages) {
  const std::string proto = "sql: protocol error: ";
  struct Case {
    const char* name;
    std::function<void(Peer&)> serve;
    std::string error;
  } cases[] = {
      {"healthy", Script(LoggedIn() + Bound() + Row("a") + Msg('C', "SELECT 1\0"s) + Ready()),
       "no error"},
      {"cut in the header", Script(LoggedIn().substr(0, 3)),
       "sql: server closed the connection unexpectedly"},
      {"cut in the payload", Script(LoggedIn().substr(0, 7)),
       "sql: server closed the connection unexpectedly"},
      {"length below 4", Script("R\0\0\0\3"s),
       proto + "message length out of bounds (message type 'R')"},
      {"length 2 GiB", Script("R\x7f\xff\xff\xff"s),
       proto + "message length out of bounds (message type 'R')"},
      {"error of 2 MiB", Script("E\0\x20\0\0"s),
       proto + "message length out of bounds (message type 'E')"},
      {"row of 1 GiB", Script(LoggedIn() + Bound() + "D\x40\0\0\0"s),
       proto + "message length out of bounds (message type 'D')"},
      {"row of 200 MiB cut short", Script(LoggedIn() + Bound() + "D\x0c\x80\0\0\0\1"s),
       "sql: server closed the connection unexpectedly"},
      {"garbage type at login", Script(Msg('Q', "junk")),
       proto + "unexpected message during login (message type 'Q')"},
      {"binary type byte", Script(Msg('\x01', "")),
       proto + "unexpected message during login (message type 0x01)"},
      {"ready before auth", Script(Ready()), proto + "ready before authentication completed"},
      {"bad ready status", Script(Auth(0) + Msg('Z', "X")), proto + "malformed ReadyForQuery"},
      {"auth code cut", Script(Msg('R', "\0\0"s)), proto + "malformed authentication request"},
      {"md5 salt of 3", Script(Auth(5, "abc")), proto + "unexpected MD5 password request"},
      {"kerberos", Script(Auth(2)),
       "sql: the server asks for Kerberos V5 authentication, which this client does not support"},
      {"gss", Script(Auth(7)),
       "sql: the server asks for GSSAPI authentication, which this client does not support"},
      {"sspi", Script(Auth(9)),
       "sql: the server asks for SSPI authentication, which this client does not support"},
      {"unknown method", Script(Auth(99)),
       "sql: the server asks for authentication method 99, which this client does not support"},
      {"scram-plus only", Script(Auth(10, "SCRAM-SHA-256-PLUS\0\0"s)),
       "sql: the server accepts only SCRAM-SHA-256-PLUS (channel binding), which needs TLS; this "
       "client does not "
       "support it"},
      {"sasl list unterminated", Script(Auth(10, "SCRAM-SHA-256"s)),
       proto + "malformed SASL mechanism list"},
      {"sasl continue first", Script(Auth(11, "r=x,s=AAAA,i=1")),
       proto + "unexpected SASLContinue"},
      {"fatal error", Script(Msg('E', "SFATAL\0C3D000\0Mdatabase \"d\" does not exist\0\0"s)),
       "FATAL:  database \"d\" does not exist"},
      {"error without terminator", Script(Msg('E', "SFATAL\0Mboom"s)),
       proto + "malformed ErrorResponse"},
      {"bad notice", Script(Msg('N', "Mx"s)), proto + "malformed NoticeResponse"},
      {"bad parameter status", Script(Auth(0) + Msg('S', "only-a-name\0"s)),
       proto + "malformed ParameterStatus"},
      {"protocol negotiation", Script(Msg('v', Int32(0) + Int32(0))),
       "sql: the server does not speak protocol version 3.0"},
      {"30000 columns",
       Script(LoggedIn() + Msg('1', "") + Msg('2', "") + Msg('T', Int16(30000)) + Ready()),
       proto + "malformed RowDescription"},
      {"bound before parsed", Script(LoggedIn() + Msg('2', "") + Ready()),
       proto + "malformed BindComplete"},
      {"rows before bound", Script(LoggedIn() + Msg('1', "") + Msg('T', Int16(0)) + Ready()),
       proto + "malformed RowDescription"},
      {"no description", Script(LoggedIn() + Msg('1', "") + Msg('2', "") + Ready()),
       proto + "unexpected message while binding (message type 'Z')"},
      {"row with two values",
       Script(LoggedIn() + Bound() + Msg('D', Int16(2) + Int32(1) + "a" + Int32(1) + "b")),
       proto + "malformed DataRow"},
      {"value past the end", Script(LoggedIn() + Bound() + Msg('D', Int16(1) + Int32(1000) + "a")),
       proto + "malformed DataRow"},
      {"negative value length",
       Script(LoggedIn() + Bound() + Msg('D', Int16(1) + Int32(0xfffffff0))),
       proto + "malformed DataRow"},
      {"hang-up mid result", Script(LoggedIn() + Bound() + Row("a") + Row("b")),
       "sql: server closed the connection unexpectedly"},
      {"garbage in a result", Script(LoggedIn() + Bound() + Row("a") + Msg('R', Int32(0))),
       proto + "unexpected message in a result (message type 'R')"},
      {"error in a result",
       Script(LoggedIn() + Bound() + Row("a") + Msg('E', "SERROR\0Mdivision by zero\0\0"s) +
              Ready()),
       "ERROR:  division by zero"},
  };
  for (const auto& c : cases) {
    FakeServer server(c.serve);
    EXPECT_EQ(FirstError(server.Dsn()), c.error) << c.name;
  }
}

// The kind of the first failure, which is what callers branch on: the server's own errors
// with their SQLSTATE, an empty result, the way to the server and the peer's bytes.
TEST(FakeServer, ErrorKinds) {
  using base::ErrorKind;
  // Bound but not listening: a connection to this port is refused.
  const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string refused =
      "host=127.0.0.1 port=" + std::to_string(ntohs(a.sin_port)) + " user=u password=pw dbname=d";

  struct Case {
    const char* name;
    std::function<void(Peer&)> serve;  // empty: dial `refused` instead
    ErrorKind kind;
    std::string code;
    std::string dsn_extra = "";
  } cases[] = {
      {"fatal at login", Script(Msg('E', "SFATAL\0C3D000\0Mdatabase \"d\" does not exist\0\0"s)),
       ErrorKind::kServer, "3D000"},
      {"error while preparing",
       Script(LoggedIn() + Msg('E', "SERROR\0C42P01\0Mrelation \"t\" does not exist\0\0"s) +
              Ready()),
       ErrorKind::kServer, "42P01"},
      {"error before the first row",
       Script(LoggedIn() + Bound() + Msg('E', "SERROR\0C22012\0Mdivision by zero\0\0"s) + Ready()),
       ErrorKind::kServer, "22012"},
      {"error without a code", Script(Msg('E', "SFATAL\0Mno code\0\0"s)), ErrorKind::kServer, ""},
      {"no rows", Script(LoggedIn() + Bound() + Msg('C', "SELECT 0\0"s) + Ready()),
       ErrorKind::kNotFound, ""},
      {"NULL into a string", Script(LoggedIn() + Bound() + Msg('D', Int16(1) + Int32(0xffffffff))),
       ErrorKind::kInvalidArgument, ""},
      {"connection refused", nullptr, ErrorKind::kConnection, ""},
      {"hang-up", Script(LoggedIn().substr(0, 7)), ErrorKind::kConnection, ""},
      {"silent server",
       [](Peer& p) {
         p.Startup();
         pollfd q{p.fd, POLLIN, 0};
         ::poll(&q, 1, 5000);  // until the client gives up and hangs up
       },
       ErrorKind::kTimeout, "", " connect_timeout=2"},
      {"malformed message", Script(Msg('E', "SFATAL\0Mboom"s)), ErrorKind::kProtocol, ""},
      {"message too long", Script("R\x7f\xff\xff\xff"s), ErrorKind::kProtocol, ""},
      {"kerberos", Script(Auth(2)), ErrorKind::kUnsupported, ""},
      // PgBouncer's own deadlines, as PgBouncer 1.18 sends them (FATAL, 08P01, the setting's
      // name), before the login ends or after it: timeouts. Not so the same code from the
      // server for a real protocol violation, nor the words under a severity that ends nothing.
      {"pooler's query_wait_timeout after the login",
       Script(LoggedIn() + Msg('E', "SFATAL\0VFATAL\0C08P01\0Mquery_wait_timeout\0\0"s)),
       ErrorKind::kTimeout, ""},
      {"pooler's query_wait_timeout during the login",
       Script(Msg('E', "SFATAL\0VFATAL\0C08P01\0Mquery_wait_timeout\0\0"s)), ErrorKind::kTimeout,
       ""},
      {"pooler's query_timeout",
       Script(LoggedIn() + Bound() + Msg('E', "SFATAL\0VFATAL\0C08P01\0Mquery_timeout\0\0"s)),
       ErrorKind::kTimeout, ""},
      {"server's protocol violation",
       Script(Msg('E', "SFATAL\0VFATAL\0C08P01\0Minvalid frontend message type 0\0\0"s)),
       ErrorKind::kServer, "08P01"},
      {"the words as a plain error",
       Script(LoggedIn() + Msg('E', "SERROR\0VERROR\0C08P01\0Mquery_wait_timeout\0\0"s) + Ready()),
       ErrorKind::kServer, "08P01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeServer> server;
    std::string dsn = refused;
    if (c.serve) {
      server.emplace(c.serve);
      dsn = server->Dsn();
      if (!c.dsn_extra.empty()) dsn.replace(dsn.find(" connect_timeout=10"), 19, c.dsn_extra);
    }
    auto [db, err] = sql::Open("postgres", dsn);
    ASSERT_FALSE(err);
    base::Error got;
    auto [stmt, perr] = db->Prepare("select v");
    if (perr) {
      got = perr;
    } else {
      std::string v;
      got = stmt->QueryRow({}).Scan(v);
    }
    EXPECT_EQ(base::KindName(got.Kind()), base::KindName(c.kind)) << got.Text();
    EXPECT_EQ(got.Code(), c.code) << got.Text();
    if (c.kind == ErrorKind::kNotFound) {
      EXPECT_EQ(got.Text(), sql::kErrNoRows);
    }
  }
  ::close(closed);
}

// SCRAM against a server that does not know the password: it must not get in.
TEST(FakeServer, ScramServerMustProveItself) {
  struct Case {
    const char* name;
    std::string after_client_final;  // what the fake server answers the proof with
    std::string error;
  } cases[] = {
      {"wrong signature", Auth(12, "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=") + LoggedIn(),
       "sql: the server's SCRAM signature is wrong: it does not know the password"},
      {"no signature at all", LoggedIn(),
       "sql: the server ended SCRAM authentication without proving it knows the password"},
      {"garbage signature", Auth(12, "v=!!!") + LoggedIn(),
       "sql: the server's SCRAM signature is wrong: it does not know the password"},
  };
  for (const auto& c : cases) {
    std::string client_first, client_final;
    FakeServer server([&](Peer& p) {
      p.Startup();
      p.Send(Auth(10, "SCRAM-SHA-256-PLUS\0SCRAM-SHA-256\0\0"s));
      client_first = p.Read();
      // 'p', mechanism, int32 length, "n,,n=,r=<nonce>"
      const std::size_t r = client_first.find("r=");
      const std::string nonce = r == std::string::npos ? "" : client_first.substr(r + 2);
      p.Send(Auth(11, "r=" + nonce + "srv,s=c2FsdA==,i=4096"));
      client_final = p.Read();
      p.Send(c.after_client_final);
    });
    EXPECT_EQ(FirstError(server.Dsn()), c.error) << c.name;
    EXPECT_EQ(client_first.substr(0, 1 + 14), "pSCRAM-SHA-256\0"s)
        << "chose the mechanism without channel binding";
    EXPECT_NE(client_first.find("n,,n=,r="), std::string::npos);
    EXPECT_NE(client_final.find("c=biws,r="), std::string::npos);
    // Nothing but the channel binding, the nonce and a 32-byte proof: no room for the password.
    // (Searching for the password's letters would fail whenever the random nonce or proof
    // happens to hold them.)
    const std::size_t proof = client_final.rfind(",p=");
    ASSERT_NE(proof, std::string::npos);
    EXPECT_EQ(client_final.size() - proof - 3, 44u) << client_final;
    EXPECT_EQ(client_final.substr(0, 10), "pc=biws,r=");
    EXPECT_EQ(client_final.find(',', 10), proof) << client_final;
  }
}

// Each statement reaches the server as one batch ending in one Sync, the first one in the same
// write as the last login message: a pooler in transaction mode then never splits a statement
// across server connections. The fake server reads the whole batch before it answers anything.
TEST(FakeServer, StatementIsOneBatch) {
  std::vector<std::string> first, second;
  std::string startup;
  auto batch = [](Peer& p, std::vector<std::string>& got) {
    for (int i = 0; i < 5; ++i) got.push_back(p.Read());
  };
  FakeServer server([&](Peer& p) {
    startup = p.Startup();
    p.Send(Auth(3));  // clear text: the password message is the last one of the login
    first.push_back(p.Read());
    batch(p, first);  // nothing answered yet: the batch came with the password
    p.Send(Auth(0) + Msg('Z', "I") + Bound() + Row("a") + Msg('C', "SELECT 1\0"s) + Ready());
    batch(p, second);
    p.Send(Msg('1', "") + Msg('2', "") + Msg('n', "") + Msg('C', "SET\0"s) + Ready());
  });
  auto [db, err] = sql::Open("postgres", server.Dsn());
  ASSERT_FALSE(err);
  auto [stmt, perr] = db->Prepare("select v");
  ASSERT_FALSE(perr);
  std::string v;
  ASSERT_EQ(stmt->QueryRow({std::int64_t{7}, "x"}).Scan(v).Text(), "");
  EXPECT_EQ(v, "a");
  auto [set, serr] = db->Prepare("set x = 1");
  ASSERT_FALSE(serr);
  auto [rows, qerr] = set->Query({});
  ASSERT_FALSE(qerr) << qerr.Text();
  EXPECT_EQ(rows->Columns().size(), 0u);
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Err()) << rows->Err().Text();
  EXPECT_FALSE(db->Close());

  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[0], "ppw\0"s);
  const std::vector<char> types = {'P', 'B', 'D', 'E', 'S'};
  for (std::size_t i = 0; i < types.size(); ++i) {
    ASSERT_FALSE(first[i + 1].empty());
    EXPECT_EQ(first[i + 1][0], types[i]) << i;
    ASSERT_FALSE(second[i].empty());
    EXPECT_EQ(second[i][0], types[i]) << i;
  }
  EXPECT_EQ(first[1], "P\0select v\0\0\0"s);
  EXPECT_EQ(first[3], "DP\0"s);                      // the portal is described, not the statement
  EXPECT_NE(first[2].find("7"), std::string::npos);  // the parameters travel in the Bind
  EXPECT_EQ(first[4], "E\0\0\0\0\1"s);               // QueryRow: one row
  // The date style asked for is the one the server reports back.
  EXPECT_NE(startup.find("DateStyle\0ISO, MDY\0"s), std::string::npos);
}

// A socket handed in (NewDBOnSocket) is connected but not logged in: its first statement
// logs in over it first, the batch travelling with the last login message as on a dialled one.
TEST(FakeServer, HandedInSocketLogsInFirst) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const timeval bound{5, 0};  // a client that sends no startup message fails, never hangs
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::string startup, password;
  std::thread server([&] {
    Peer p{sv[1], {}};
    startup = p.Startup();
    p.Send(Auth(3));
    password = p.Read();
    for (int i = 0; i < 5; ++i) p.Read();
    p.Send(Auth(0) + Ready() + Bound() + Row("a") + Msg('C', "SELECT 1\0"s) + Ready());
    ::shutdown(sv[1], SHUT_WR);
  });
  {
    auto db = sql::pg::NewDBOnSocket(sv[0], "user=u password=pw dbname=d");
    auto [stmt, perr] = db->Prepare("select v");
    ASSERT_FALSE(perr);
    std::string v;
    EXPECT_EQ(stmt->QueryRow({}).Scan(v).Text(), "");
    EXPECT_EQ(v, "a");
    EXPECT_FALSE(db->Close());
  }
  server.join();
  ::close(sv[1]);
  ASSERT_GE(startup.size(), 8u);
  EXPECT_EQ(startup.substr(4, 4), Int32(3u << 16));  // protocol 3.0, not a Parse
  EXPECT_NE(startup.find("user\0u\0"s), std::string::npos);
  EXPECT_EQ(password, "ppw\0"s);
}

// Once its socket has failed, a handle made on a socket fails its statements: it never dials
// the host of its connection string instead.
TEST(FakeServer, HandedInSocketNeverDials) {
  const testsupport::Listener listener;
  ASSERT_TRUE(listener.ok());
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);  // the peer is gone before the login
  auto db = sql::pg::NewDBOnSocket(sv[0], "host=127.0.0.1 port=" + std::to_string(listener.port()) +
                                              " user=u password=pw dbname=d connect_timeout=2");
  auto [stmt, perr] = db->Prepare("select v");
  ASSERT_FALSE(perr);
  for (int i = 0; i < 2; ++i) {
    std::string v;
    const base::Error e = stmt->QueryRow({}).Scan(v);
    EXPECT_EQ(e.Kind(), base::ErrorKind::kConnection) << i << ": " << e.Text();
  }
  EXPECT_FALSE(listener.Dialled());  // nobody dialled the connection string's address
}

// A server that accepts and then says nothing: connect_timeout ends the wait.
TEST(FakeServer, SilentServerTimesOut) {
  FakeServer server([](Peer& p) {
    p.Startup();
    char tmp[16];
    pollfd q{p.fd, POLLIN, 0};
    ::poll(&q, 1, 5000);  // until the client gives up and hangs up
    (void)::recv(p.fd, tmp, sizeof tmp, 0);
  });
  std::string dsn = server.Dsn();
  dsn.replace(dsn.find("connect_timeout=10"), 18, "connect_timeout=2");
  EXPECT_EQ(FirstError(dsn), "sql: timeout expired while logging in");
}

// A socket handed in already connected is logged in over before its first statement: the
// server sees the startup message first, then the statement.
TEST(FakeServer, HandedInSocketSendsTheStatementAfterTheLogin) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const timeval limit{5, 0};  // a client that skips the login must fail the test, not hang it
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string startup, parse;
  std::thread server([&] {
    Peer p{sv[1], {}};
    startup = p.Startup();
    p.Send(LoggedIn());
    parse = p.Read();
    for (int i = 0; i < 4; ++i) p.Read();  // the rest of the batch: Bind, Describe, Execute, Sync
    p.Send(Bound() + Row("a") + Msg('C', "SELECT 1\0"s) + Ready());
    ::shutdown(sv[1], SHUT_WR);
  });
  {
    auto db = sql::pg::NewDBOnSocket(sv[0], "user=u password=pw dbname=d");
    auto [stmt, err] = db->Prepare("select v");
    ASSERT_EQ(err.Text(), "");
    std::string v;
    EXPECT_EQ(stmt->QueryRow({}).Scan(v).Text(), "");
    EXPECT_EQ(v, "a");
  }
  server.join();
  ::close(sv[1]);
  ASSERT_GE(startup.size(), 8u);
  EXPECT_EQ(startup.substr(4, 4), Int32(196608)) << "protocol 3.0 startup message";
  EXPECT_NE(startup.find("user\0u\0"s), std::string::npos);
  EXPECT_EQ(parse.substr(0, 1), "P");
  EXPECT_NE(parse.find("select v"), std::string::npos);
}

// --- Required authentication -------------------------------------------------------------

// The server's half of SCRAM-SHA-256 for the password "pw": the signature a client accepts.
std::string ServerSignature(const std::string& salt, int iterations, const std::string& auth) {
  unsigned char salted[32], key[32], sig[32];
  unsigned int len = 0;
  PKCS5_PBKDF2_HMAC("pw", 2, reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(), 32, salted);
  HMAC(EVP_sha256(), salted, 32, reinterpret_cast<const unsigned char*>("Server Key"), 10, key,
       &len);
  HMAC(EVP_sha256(), key, 32, reinterpret_cast<const unsigned char*>(auth.data()), auth.size(), sig,
       &len);
  return sql::pg::Base64Encode(std::string(reinterpret_cast<char*>(sig), 32));
}

// The rest of a healthy exchange once logged in: one row "a" for the first statement.
std::string Answer() { return LoggedIn() + Bound() + Row("a") + Msg('C', "SELECT 1\0"s) + Ready(); }

enum class Method { kCleartext, kMD5, kNone, kScram, kScramUnproven };

// A server that asks for `m` and records every message the client sends after the startup,
// up to its first statement or its hang-up. SCRAM runs with `iterations`; kScramUnproven
// says AuthenticationOk where the final signature belongs.
std::function<void(Peer&)> AskFor(Method m, int iterations, std::vector<std::string>& sent) {
  return [m, iterations, &sent](Peer& p) {
    p.Startup();
    auto read = [&] {
      std::string got = p.Read();
      if (!got.empty()) sent.push_back(got);
      return got;
    };
    switch (m) {
      case Method::kCleartext:
        p.Send(Auth(3));
        if (!read().empty()) p.Send(Answer());
        return;
      case Method::kMD5:
        p.Send(Auth(5, "salt"));
        if (!read().empty()) p.Send(Answer());
        return;
      case Method::kNone:
        p.Send(Answer());
        read();  // the statement, or nothing when the client refuses
        return;
      case Method::kScram:
      case Method::kScramUnproven: {
        p.Send(Auth(10, "SCRAM-SHA-256\0\0"s));
        const std::string first = read();  // 'p', "SCRAM-SHA-256\0", length, client-first
        if (first.size() < 1 + 14 + 4 + 3) return;
        const std::string bare = first.substr(1 + 14 + 4 + 3);  // without "n,,"
        const std::string nonce = bare.substr(bare.find("r=") + 2);
        const std::string salt = "salt" + std::to_string(iterations);
        const std::string server_first = "r=" + nonce + "srv,s=" + sql::pg::Base64Encode(salt) +
                                         ",i=" + std::to_string(iterations);
        p.Send(Auth(11, server_first));
        const std::string final_msg = read();
        if (final_msg.empty()) return;
        const std::string without_proof = final_msg.substr(1, final_msg.rfind(",p=") - 1);
        const std::string sig =
            ServerSignature(salt, iterations, bare + "," + server_first + "," + without_proof);
        p.Send((m == Method::kScram ? Auth(12, "v=" + sig) : "") + Answer());
        return;
      }
    }
  };
}

// Sets DB_REQUIRE_AUTH for one scope (nullptr: unset), as the site's environment would.
struct RequireAuthEnv {
  explicit RequireAuthEnv(const char* v) {
    if (v != nullptr) {
      ::setenv("DB_REQUIRE_AUTH", v, 1);
    } else {
      ::unsetenv("DB_REQUIRE_AUTH");
    }
  }
  ~RequireAuthEnv() { ::unsetenv("DB_REQUIRE_AUTH"); }
};

base::Error FirstRowError(const std::string& dsn) {
  auto [db, err] = sql::Open("postgres", dsn);
  if (err) return err;
  auto [stmt, perr] = db->Prepare("select v");
  if (perr) return perr;
  std::string v;
  return stmt->QueryRow({}).Scan(v);
}

// Every method against every kind of setting: a method the setting allows logs in (or fails
// on the server's own bytes), any other is refused with an authentication error naming the
// method and the setting, and the client has then sent nothing after its startup message:
// no password, no MD5 hash, no SCRAM proof.
TEST(FakeServer, RequireAuthRefusesBeforeSendingAnything) {
  const std::string md5 = sql::pg::MD5Password("u", "pw", "salt");
  struct Way {
    const char* name;
    Method method;
    char letter;  // in the settings' column below
    int iterations;
    const char* asked;              // the refusal's words for it
    std::vector<std::string> sent;  // prefixes of what the client sends when allowed
    std::string error;              // when allowed; empty: logs in
  } ways[] = {
      {"cleartext", Method::kCleartext, 'c', 0, "asked for a cleartext password", {"ppw\0"s}, ""},
      {"md5", Method::kMD5, 'm', 0, "asked for an MD5 password", {"p" + md5 + "\0"s}, ""},
      {"no password", Method::kNone, 'n', 0, "did not ask for a password", {"P"}, ""},
      {"scram",
       Method::kScram,
       's',
       4096,
       "asked for SCRAM-SHA-256 authentication",
       {"pSCRAM-SHA-256\0"s, "pc=biws,r="},
       ""},
      {"scram at the iteration cap",
       Method::kScram,
       's',
       100000,
       "asked for SCRAM-SHA-256 authentication",
       {"pSCRAM-SHA-256\0"s, "pc=biws,r="},
       ""},
      // Refused before deriving: at a billion iterations a derivation would outlast the test.
      {"scram past the iteration cap",
       Method::kScram,
       's',
       1000000000,
       "asked for SCRAM-SHA-256 authentication",
       {"pSCRAM-SHA-256\0"s},
       "sql: the server asked for 1000000000 SCRAM iterations, more than this client's limit of "
       "100000"},
      {"scram ended without the server's proof",
       Method::kScramUnproven,
       's',
       4096,
       "asked for SCRAM-SHA-256 authentication",
       {"pSCRAM-SHA-256\0"s, "pc=biws,r="},
       "sql: the server ended SCRAM authentication without proving it knows the password"},
  };
  struct Setting {
    const char* value;  // nullptr: unset
    const char* allows;
  } settings[] = {
      {nullptr, "cmns"},
      {"scram-sha-256", "s"},
      {"password", "c"},
      {"md5", "m"},
      {"!password", "mns"},
      {"none", "n"},
      {"scram-sha-256,none", "ns"},
      {"!none", "cms"},
      {"!md5,!scram-sha-256", "cn"},
  };
  for (const Setting& st : settings) {
    const RequireAuthEnv env(st.value);
    for (const Way& w : ways) {
      SCOPED_TRACE(std::string(w.name) +
                   " with DB_REQUIRE_AUTH=" + (st.value ? st.value : "(unset)"));
      const bool allowed = std::string_view(st.allows).find(w.letter) != std::string_view::npos;
      std::vector<std::string> sent;
      base::Error got;
      {
        FakeServer server(AskFor(w.method, w.iterations, sent));
        got = FirstRowError(server.Dsn());
      }
      if (!allowed) {
        EXPECT_EQ(got.Text(), "sql: the server "s + w.asked +
                                  ", which DB_REQUIRE_AUTH=" + st.value + " does not allow");
        EXPECT_EQ(base::KindName(got.Kind()), "authentication");
        EXPECT_EQ(sent.size(), 0u) << "sent after the refusal: " << sent.front();
        continue;
      }
      EXPECT_EQ(got.Text(), w.error);
      if (!w.error.empty()) {
        EXPECT_EQ(base::KindName(got.Kind()), "authentication");
      }
      ASSERT_EQ(sent.size(), w.sent.size());
      for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].substr(0, w.sent[i].size()), w.sent[i]) << i;
      }
    }
  }
}

// The brief's two texts, whole, as an operator reads them in the log.
TEST(FakeServer, RequireAuthTexts) {
  const RequireAuthEnv env("scram-sha-256");
  std::vector<std::string> sent;
  {
    FakeServer server(AskFor(Method::kCleartext, 0, sent));
    EXPECT_EQ(FirstRowError(server.Dsn()).Text(),
              "sql: the server asked for a cleartext password, which "
              "DB_REQUIRE_AUTH=scram-sha-256 does not allow");
  }
  {
    FakeServer server(AskFor(Method::kNone, 0, sent));
    EXPECT_EQ(FirstRowError(server.Dsn()).Text(),
              "sql: the server did not ask for a password, which DB_REQUIRE_AUTH=scram-sha-256 "
              "does not allow");
  }
  EXPECT_TRUE(sent.empty());
  // In the connection string, the keyword names itself.
  {
    FakeServer server(AskFor(Method::kMD5, 0, sent));
    EXPECT_EQ(FirstRowError(server.Dsn() + " require_auth=scram-sha-256,none").Text(),
              "sql: the server asked for an MD5 password, which "
              "require_auth=scram-sha-256,none does not allow");
  }
  EXPECT_TRUE(sent.empty());
}

// An invalid list fails every statement of the handle with the same invalid-argument error,
// before it dials anything.
TEST(FakeServer, InvalidRequireAuthNeverDials) {
  const testsupport::Listener listener;
  ASSERT_TRUE(listener.ok());
  const RequireAuthEnv env("scram");
  const std::string dsn = "host=127.0.0.1 port=" + std::to_string(listener.port()) +
                          " user=u password=pw dbname=d connect_timeout=2";
  auto [db, err] = sql::Open("postgres", dsn);
  ASSERT_FALSE(err);
  auto [stmt, perr] = db->Prepare("select v");
  ASSERT_FALSE(perr);
  for (int i = 0; i < 2; ++i) {
    std::string v;
    const base::Error e = stmt->QueryRow({}).Scan(v);
    EXPECT_EQ(e.Kind(), base::ErrorKind::kInvalidArgument) << i;
    EXPECT_EQ(e.Text(),
              "sql: invalid DB_REQUIRE_AUTH=\"scram\": unknown method \"scram\" (known: password, "
              "md5, scram-sha-256, gss, sspi, none)")
        << i;
  }
  EXPECT_FALSE(listener.Dialled());
}

}  // namespace
