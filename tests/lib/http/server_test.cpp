// The server over real loopback sockets: exact reply bytes, keep-alive and pipelining,
// HEAD and bodies, the server's own refusals, deadlines and failing handlers, and a handler
// that never waits served without a coroutine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/wait.h"
#include "lib/http/http.h"
#include "lib/http/server.h"
#include "tests/lib/http/client.h"

namespace {

using namespace std::chrono_literals;
using http_test::RawClient;
using http_test::Reply;
using http_test::TestServer;

// Echoes what the server parsed, so tests can see the request as the handler got it.
void Echo(http::ResponseWriter& w, http::Request& r) {
  w.header().Set("Content-Type", "text/plain");
  std::string body;
  // A read error becomes the reply's body text instead of a failed status, so a test sees the
  // reason in what it reads back.
  if (base::Error err = r.body.ReadAll(body)) body = "error: " + err.Text();
  // The raw query comes first and a "?" follows when the target had one, so a bare "/x?" prints
  // "q=?" while "/x" prints "q=". The tests compare this text byte for byte, so a change in its
  // order or spacing breaks them.
  std::string out = r.method + " " + r.path + " raw=" + r.raw_path + " q=" + r.raw_query +
                    (r.has_query ? "?" : "") + " host=" + r.host + " scheme=" + r.scheme +
                    " v=" + std::to_string(r.version) + " body=" + body;
  (void)w.Write(out);
}

// `extra` must be whole header lines, each with its own CRLF, because the blank line that ends the
// head is added straight after it. With nothing extra, "/a" gives "GET /a HTTP/1.1", "Host: t" and
// the empty line.
std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// Removes the one line that changes from run to run, so the rest of a head can be compared
// exactly. A head without a date comes back unchanged.
std::string WithoutDate(std::string head) {
  const std::size_t at = head.find("Date: ");
  // The count runs from the start of the field to its CRLF plus 2, so the line ending goes too and
  // no blank line is left behind.
  if (at != std::string::npos) head.erase(at, head.find("\r\n", at) + 2 - at);
  return head;
}

// `text` matches `shape`, where '9' stands for any digit and every other byte for itself.
bool Shaped(std::string_view text, std::string_view shape) {
  // Equal sizes are checked first, since the loop indexes both views with one counter.
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '9' in the shape asks for a digit, so "07:5" fits "99:9" and "0a:5" does not. The cast
    // matters because isdigit is undefined for negative char values, which a byte of 0x80 or more
    // can be.
    if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                        : text[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

// A log line: "YYYY/MM/DD HH:MM:SS " and then text containing `needle`.
bool IsLogLine(std::string_view line, std::string_view needle) {
  // The stamp with its trailing space is exactly 20 characters, so a line must be longer than that
  // to hold a message at all. The needle is searched for in the whole line.
  return line.size() > 20 && Shaped(line.substr(0, 20), "9999/99/99 99:99:99 ") &&
         line.find(needle) != std::string_view::npos;
}

// Three requests go out in one send and their replies are read back in the same order. This also
// shows that the 404 leaves the connection open for the request behind it.
TEST(ServerBytes, RepliesAreExactAndDated) {
  TestServer srv(http_test::Options([](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/missing") return http::ErrorReply(w, "404 page not found", 404);
    // Returning without a write is a valid reply: status 200 with a length of 0.
    if (r.path == "/empty") return;
    (void)w.Write("hello");
  }));
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send(Get("/") + Get("/missing") + Get("/empty")));

  Reply ok = c.Read();
  ASSERT_TRUE(ok.ok);
  // The handler sets no type, so the text/plain here is the server's own choice from the body. The
  // header order is part of the comparison.
  EXPECT_EQ(WithoutDate(ok.head),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n");
  EXPECT_EQ(ok.body, "hello");
  const std::string date = ok.Get("date");
  // An HTTP date such as "Sun, 06 Nov 1994 08:49:37 GMT" has 29 characters. The size test comes
  // first because substr throws when it starts past the end. The month is copied from the date
  // itself into the shape, so its letters are not checked, only its place.
  EXPECT_TRUE(date.size() == 29 && date[3] == ',' &&
              Shaped(date.substr(4), " 99 " + date.substr(8, 3) + " 9999 99:99:99 GMT"))
      << date;

  Reply nf = c.Read();
  // The message has 18 characters and ErrorReply adds a newline, which makes the length 19.
  EXPECT_EQ(WithoutDate(nf.head),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\n");
  EXPECT_EQ(nf.body, "404 page not found\n");

  // An empty body carries no type, but still a length so the connection stays usable.
  Reply empty = c.Read();
  EXPECT_EQ(WithoutDate(empty.head), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n");
}

TEST(ServerBytes, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  // Both counters are atomic because handlers change them on the server's side while the test
  // thread reads the result.
  std::atomic<int> running{0}, overlap{0};
  TestServer srv(http_test::Options([&](http::ResponseWriter& w, http::Request& r) {
    // fetch_add returns the value before the addition, so anything but 0 means another handler was
    // still between this line and the decrement.
    if (running.fetch_add(1) != 0) overlap++;
    // Holding each handler for 5 ms widens the window in which a wrongly parallel request would be
    // caught.
    std::this_thread::sleep_for(5ms);
    running--;
    (void)w.Write(r.path);
  }));
  RawClient c(srv.port());
  std::string all;
  for (int i = 0; i < 10; ++i) all += Get(std::string("/").append(std::to_string(i)));
  // The last request arrives split, and after a stray blank line.
  ASSERT_TRUE(c.Send(all + "\r\nGET /last HTTP/1.1\r\nHo"));
  for (int i = 0; i < 10; ++i) {
    Reply r = c.Read();
    ASSERT_TRUE(r.ok) << i;
    EXPECT_EQ(r.body, std::string("/").append(std::to_string(i)));
  }
  // The pause lets the server meet the head cut off after "Ho" before the rest arrives, so it has
  // to keep the partial bytes and join them to "st: t".
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(c.Send("st: t\r\n\r\n"));
  EXPECT_EQ(c.Read().body, "/last");
  EXPECT_EQ(overlap.load(), 0) << "requests of one connection must not overlap";
}

// The same handler answers HEAD and GET, and the final GET on the same connection proves that the
// framing was not disturbed.
TEST(ServerBytes, HeadRunsTheHandlerAndSendsNoBody) {
  std::atomic<int> calls{0};
  TestServer srv(http_test::Options([&](http::ResponseWriter& w, http::Request& r) {
    calls++;
    // The doctype prefix has 15 bytes, so the small body is 115 bytes long and the big one 20015.
    const std::size_t n = r.path == "/big" ? 20000 : 100;
    (void)w.Write("<!DOCTYPE html>" + std::string(n, 'x'));
  }));
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The client has to be told that no body follows, or it would wait for the 115 bytes the length
  // header names.
  Reply small = c.Read(/*head_only=*/true);
  EXPECT_EQ(small.status, 200);
  // The type is derived from the doctype the handler wrote, though those bytes are not sent for
  // HEAD.
  EXPECT_EQ(small.Get("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(small.Get("content-length"), "115");
  // A body too big to buffer: no length, no chunking, and still no body bytes.
  ASSERT_TRUE(c.Send("HEAD /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  Reply big = c.Read(true);
  EXPECT_EQ(big.status, 200);
  EXPECT_FALSE(big.Has("content-length"));
  EXPECT_FALSE(big.Has("transfer-encoding"));
  // Had any body byte been sent, this reply would not parse.
  ASSERT_TRUE(c.Send(Get("/")));
  Reply after = c.Read();
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(after.body.size(), 115u);
  // Two HEAD requests and one GET: the handler ran for each of them.
  EXPECT_EQ(calls.load(), 3);
}

// All requests here share one connection, so each body must be consumed exactly, trailers
// included. A leftover byte would be taken for the start of the next request.
TEST(ServerBytes, RequestBodiesReachTheHandler) {
  TestServer srv(http_test::Options(Echo));
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nab"));
  // The pause makes the body arrive in two pieces, "ab" and then "cde", so the read has to wait
  // for the remainder.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(c.Send("cde"));
  EXPECT_NE(c.Read().body.find("body=abcde"), std::string::npos);

  // Chunk sizes are hexadecimal: "3" carries "abc" and "10" carries 16 bytes, which gives a body
  // of 19. The extension after the semicolon and the trailer field must not leak into it.
  ASSERT_TRUE(
      c.Send("POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3;ext=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nTrailer: x\r\n\r\n"));
  EXPECT_NE(c.Read().body.find("body=abc0123456789abcdef"), std::string::npos);

  // Leading zeros in a length and in a chunk size are still the number.
  ASSERT_TRUE(c.Send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 0003\r\n\r\nxyz"));
  EXPECT_NE(c.Read().body.find("body=xyz"), std::string::npos);
  // "0002" announces two bytes, and "000" is the closing chunk just as a single "0" would be.
  ASSERT_TRUE(
      c.Send("POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
             "0002\r\nuv\r\n000\r\n\r\n"));
  EXPECT_NE(c.Read().body.find("body=uv"), std::string::npos);

  // Expect: 100-continue gets the interim reply before the client sends the body.
  ASSERT_TRUE(
      c.Send("PUT /p HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  std::string interim;
  // Collects bytes in slices of up to 300 ms until the blank line is there. An empty slice on a
  // closed connection fails the test; an empty slice on an open one ends the loop, and the
  // comparison below then reports what is missing.
  while (interim.find("\r\n\r\n") == std::string::npos) {
    bool closed = false;
    std::string more = c.ReadToClose(300ms, &closed);
    ASSERT_FALSE(more.empty() && closed);
    if (more.empty()) break;
    interim += more;
  }
  // Equality also shows that no part of the final reply came before the body was sent.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("hi"));
  EXPECT_NE(c.Read().body.find("PUT /p"), std::string::npos);
}

// The limit counts the entire head, from the request line through the closing blank line. Exactly
// that many bytes are served and one more is refused.
TEST(ServerBytes, HeadSizeLimitIsExact) {
  http::ServerOptions o =
      http_test::Options([](http::ResponseWriter& w, http::Request&) { (void)w.Write("served"); });
  const std::size_t limit = o.max_header_bytes;  // the default, 1 MiB + 4096
  ASSERT_EQ(limit, (1u << 20) + 4096);
  TestServer srv(o);
  const std::string prefix = "GET / HTTP/1.1\r\nHost: t\r\nX-Fill: ";
  auto head_of = [&](std::size_t total) {
    // The 4 stands for the closing CRLF CRLF. The prefix has 33 bytes, so at the limit of 1052672
    // the filler is 1052635 long. `total` must be at least the prefix plus 4, or the unsigned
    // subtraction wraps.
    return prefix + std::string(total - prefix.size() - 4, 'a') + "\r\n\r\n";
  };
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send(head_of(limit)));
    Reply r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "served");
  }
  {
    RawClient c(srv.port());
    // The result of the send is not asserted, because the server may refuse the head before it has
    // taken every byte. What counts is the 431 and the close.
    c.Send(head_of(limit + 1));
    Reply r = c.Read();
    EXPECT_EQ(r.status, 431);
    EXPECT_EQ(r.Get("connection"), "close");
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
}

// One refused request: `name` labels a failure, `request` holds the raw bytes and `status` the
// expected answer. The bytes are a std::string so that they can contain NUL.
struct Refused {
  const char* name;
  std::string request;
  int status;
};

TEST(ServerBytes, MalformedOrUnsupportedRequestsAreRefusedAndClosed) {
  // The TLS case passes its length of 11 because a plain literal would end at the first NUL, after
  // four bytes. The two bodies over the limit are the same size in different notation: 8388609 is
  // 8 MiB plus 1, and so is hexadecimal 800001. The chunked one sends only its size line, so the
  // refusal cannot wait for the data.
  const Refused cases[] = {
      {"no Host in 1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505},
      {"h2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
      {"garbage version", "GET / HTTP/one\r\nHost: t\r\n\r\n", 400},
      {"missing version", "GET /\r\nHost: t\r\n\r\n", 400},
      {"double space", "GET  / HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"control byte in target", "GET /a\x01 HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost: t\r\nBroken\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : t\r\n\r\n", 400},
      {"folded header", "GET / HTTP/1.1\r\nHost: t\r\nX: a\r\n b\r\n\r\n", 400},
      {"bad escape", "GET /a%zzb HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"cut escape", "GET /a%2 HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"gzip coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"chunked then gzip",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"host with a blank", "GET / HTTP/1.1\r\nHost: bad host\r\n\r\n", 400},
      {"host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"host with userinfo", "GET / HTTP/1.1\r\nHost: a@b\r\n\r\n", 400},
      {"asterisk for GET", "GET * HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"CONNECT", "CONNECT t:443 HTTP/1.1\r\nHost: t:443\r\n\r\n", 501},
      {"two-digit minor", "GET / HTTP/1.10\r\nHost: t\r\n\r\n", 400},
      {"TLS handshake", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 400},
      {"gzip then chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"length and coding",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"bad length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n", 400},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       400},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: t\r\nExpect: magic\r\n\r\n", 417},
      {"body over the limit", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 8388609\r\n\r\n", 413},
      {"length of 30 digits",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 000000000000000000000999999999999\r\n\r\n",
       413},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n800001\r\n", 413},
  };
  std::atomic<int> calls{0};
  TestServer srv(http_test::Options([&](http::ResponseWriter& w, http::Request&) {
    calls++;
    (void)w.Write("handled");
  }));
  for (const Refused& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every case needs its own connection, since a refusal ends the one it came on.
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send(tc.request));
    Reply r = c.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.Get("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Get("connection"), "close");
    // rfind with position 0 tests only the start, so the body must begin with the status code and
    // a space, such as "400 ".
    EXPECT_EQ(r.body.rfind(std::to_string(tc.status) + " ", 0), 0u) << r.body;
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
  // The handler was not entered even where the fault shows only in the body, as with the bad chunk
  // size. The body's framing is therefore checked before the handler runs.
  EXPECT_EQ(calls.load(), 0);
}

TEST(ServerBytes, KeepAliveFollowsVersionAndConnectionHeader) {
  TestServer srv(http_test::Options(Echo));
  {  // HTTP/1.0 without keep-alive: answered, then closed.
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send("GET /a HTTP/1.0\r\n\r\n"));
    Reply r = c.Read();
    EXPECT_EQ(r.status, 200);
    // Closing is the default in HTTP/1.0, so the reply does not announce it.
    EXPECT_FALSE(r.Has("connection"));
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
  {  // HTTP/1.0 asking for keep-alive: told so, and the connection carries a second request.
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    Reply r = c.Read();
    EXPECT_EQ(r.Get("connection"), "keep-alive");
    // The version is one number, major times ten plus minor, so 1.0 reads as 10 and 1.1 as 11.
    EXPECT_NE(r.body.find("v=10"), std::string::npos);
    // This second request does not ask for keep-alive again, so the connection closes after it:
    // the choice is made per request, not once per connection.
    ASSERT_TRUE(c.Send("GET /b HTTP/1.0\r\n\r\n"));
    EXPECT_NE(c.Read().body.find("GET /b"), std::string::npos);
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
  {  // HTTP/1.1 asking to close.
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send(Get("/a", "Connection: close\r\n")));
    Reply r = c.Read();
    EXPECT_EQ(r.Get("connection"), "close");
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
  {  // An h2c upgrade is ignored: a plain HTTP/1.1 reply, and the connection stays HTTP/1.1.
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send(Get("/up",
                           "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                           "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n")));
    Reply r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.Has("upgrade"));
    EXPECT_NE(r.body.find("GET /up"), std::string::npos);
    ASSERT_TRUE(c.Send(Get("/again")));
    EXPECT_NE(c.Read().body.find("GET /again"), std::string::npos);
  }
  {  // A later 1.x minor version is served as HTTP/1.1, kept alive.
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send("GET /a HTTP/1.2\r\nHost: t\r\n\r\n"));
    Reply r = c.Read();
    EXPECT_EQ(r.status, 200);
    // The handler sees 11 although the client sent 1.2. Only a single-digit minor version is
    // treated this way; "1.10" is among the refused requests above.
    EXPECT_NE(r.body.find("v=11"), std::string::npos);
    ASSERT_TRUE(c.Send(Get("/b")));
    EXPECT_EQ(c.Read().status, 200);
  }
  {  // OPTIONS * asks about the server itself: an empty 200, the handler is not asked.
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n"));
    Reply r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Get("content-length"), "0");
    // Echo writes a line for whatever request it gets, so the empty body shows that it did not
    // run.
    EXPECT_EQ(r.body, "");
  }
}

TEST(ServerBytes, TargetsArriveSplitAndDecoded) {
  TestServer srv(http_test::Options(Echo));
  RawClient c(srv.port());
  // The path is decoded, "%2F" to a slash and "%20" to a blank, while the raw path keeps the bytes
  // as sent. The query is passed on undecoded, so "%zz" is accepted here although the same escape
  // in a path is answered with 400.
  ASSERT_TRUE(c.Send(Get("/12/a%2Fb%20c?x=%zz")));
  EXPECT_EQ(c.Read().body, "GET /12/a/b c raw=/12/a%2Fb%20c q=x=%zz? host=t scheme= v=11 body=");
  // With an absolute target the host and scheme come from the target, and the Host field loses.
  // "%31%32" decodes to "12", and the bare "?" is kept as a query that is present but empty.
  ASSERT_TRUE(c.Send("GET http://example.org:81/%31%32/x? HTTP/1.1\r\nHost: ignored\r\n\r\n"));
  EXPECT_EQ(c.Read().body,
            "GET /12/x raw=/%31%32/x q=? host=example.org:81 scheme=http v=11 body=");
}

// The three paths cover changes made after the first write, changes made before it, and headers
// the handler chose itself.
TEST(ServerWriter, StatusAndHeaderAreFixedByTheFirstByte) {
  TestServer srv(http_test::Options([](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/late") {
      (void)w.Write("<p>partial page");
      // Output has begun, so neither this status nor the header below reaches the client: the
      // reply stays 200 without X-Late.
      w.WriteHeader(500);
      w.header().Set("X-Late", "1");
      // Started() turns true with the first write, even for a body this short.
      EXPECT_TRUE(w.Started());
      http::ErrorReply(w, "render failed", 500);
    } else if (r.path == "/early") {
      w.header().Set("X-Early", "1");
      EXPECT_FALSE(w.Started());
      // Nothing is written yet, so ErrorReply still sets the status and type, and the X-Early set
      // before it is kept. The text has 26 characters, 27 with the added newline.
      http::ErrorReply(w, "sql: no rows in result set", 404);
    } else if (r.path == "/own-type") {
      w.header().Set("Content-Type", "application/json");
      w.header().Set("Content-Length", "999");  // the writer frames the body itself
      (void)w.Write("<html>");
    }
  }));
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send(Get("/late") + Get("/early") + Get("/own-type")));
  Reply late = c.Read();
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.Get("content-type"), "text/html; charset=utf-8");
  EXPECT_FALSE(late.Has("x-late"));
  EXPECT_FALSE(late.Has("x-content-type-options"));
  // After the start ErrorReply can only append its text, so the message follows the partial page
  // directly.
  EXPECT_EQ(late.body, "<p>partial pagerender failed\n");

  Reply early = c.Read();
  EXPECT_EQ(WithoutDate(early.head),
            "HTTP/1.1 404 Not Found\r\nX-Early: 1\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Length: 27\r\n");
  EXPECT_EQ(early.body, "sql: no rows in result set\n");

  Reply own = c.Read();
  // The type the handler set wins over what "<html>" would suggest, while its length of 999 gives
  // way to the real 6 bytes.
  EXPECT_EQ(own.Get("content-type"), "application/json");
  EXPECT_EQ(own.Get("content-length"), "6");
}

TEST(ServerWriter, LongBodiesStreamChunkedOrUntilClose) {
  const std::string page = "<!DOCTYPE html>" + std::string(100000, 'x');
  // Writes of 1,000 bytes are buffered before the head goes out; a first write larger than
  // the buffer goes straight out and must still decide the sniffed type.
  std::atomic<std::size_t> piece{1000};
  // The handler reads the size of its writes at each request, so the test can change it between
  // requests without a new server.
  TestServer srv(http_test::Options([&](http::ResponseWriter& w, http::Request&) {
    const std::size_t n = piece.load();
    // substr shortens the last piece. The page has 100015 bytes, so writes of 1000 take 101 calls
    // and the last one carries 15 bytes.
    for (std::size_t i = 0; i < page.size(); i += n) (void)w.Write(page.substr(i, n));
  }));
  // A write of 10000 bytes and one of the whole page are both larger than the buffer, so the type
  // has to be chosen from the first write itself.
  for (std::size_t n : {std::size_t{10000}, page.size()}) {
    piece = n;
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send(Get("/")));
    Reply r = c.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.Get("content-type"), "text/html; charset=utf-8") << "writes of " << n;
    EXPECT_EQ(r.body, page);
  }
  piece = 1000;
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send(Get("/")));
    Reply r = c.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.chunked);
    EXPECT_FALSE(r.Has("content-length"));
    EXPECT_EQ(r.Get("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, page);
    ASSERT_TRUE(c.Send(Get("/")));  // still kept alive
    EXPECT_EQ(c.Read().body, page);
  }
  {
    RawClient c(srv.port());
    // Keep-alive is asked for, but a 1.0 client gets no chunks and the length is unknown, so only
    // closing can mark the end of the body.
    ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    Reply r = c.Read();  // no chunking for 1.0: the close ends the body
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(r.chunked);
    EXPECT_FALSE(r.Has("content-length"));
    EXPECT_EQ(r.body, page);
  }
}

// A handler that never waits but on /db, on one loop: where each request ran (on the loop's
// own stack there is no waiter) and what it got.
http::ServerOptions NeverWaits(http::Handler handler) {
  http::ServerOptions o = http_test::Options(std::move(handler));
  // The predicate is asked per request: true lets the server call the handler directly on the
  // loop, false has it served by a coroutine.
  o.never_waits = [](const http::Request& r) { return r.path != "/db"; };
  // With a single loop, a handler or a write that blocks it would stop every connection, which the
  // tests below rely on to notice blocking.
  o.io_threads = 1;
  return o;
}

// Besides its content, each reply names where it ran, so the steps pin down both the order and the
// switching between loop and coroutine on one connection.
TEST(ServerWithoutCoroutine, WholeRequestsRunOnTheLoopAndTheRestFallsBackInOrder) {
  TestServer srv(NeverWaits([](http::ResponseWriter& w, http::Request& r) {
    std::string body;
    if (base::Error err = r.body.ReadAll(body)) body = "error: " + err.Text();
    (void)w.Write(r.path + (base::CurrentWaiter() == nullptr ? " loop " : " coroutine ") + body);
  }));
  struct Step {
    std::string bytes;    // sent at once (after a pause when it continues a head)
    std::string replies;  // the bodies expected so far, one per line
  };
  // One connection; each step's replies must come in order before the next step is sent.
  const std::vector<Step> steps = {
      {Get("/a") + Get("/b"), "/a loop \n/b loop \n"},
      // A body needs reading: a coroutine serves it, and the request behind it.
      {"POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nxyz" + Get("/q"),
       "/p coroutine xyz\n/q coroutine \n"},
      // Idle again, then a whole request and one split in the middle of its head.
      {Get("/c") + "\r\nGET /d HTTP/1.1\r\nHo", "/c loop \n"},
      {"st: t\r\n\r\n", "/d coroutine \n"},
      {Get("/e"), "/e loop \n"},
      // A request its handler may wait for: a coroutine, which serves the one behind it too.
      {Get("/db") + Get("/f"), "/db coroutine \n/f coroutine \n"},
      {Get("/g"), "/g loop \n"},
      {Get("/end", "Connection: close\r\n"), "/end loop \n"},
  };
  RawClient c(srv.port());
  for (const Step& step : steps) {
    ASSERT_TRUE(c.Send(step.bytes)) << step.bytes;
    std::string got;
    // The newlines in `replies` tell how many replies to read, so the handler's bodies must not
    // contain any themselves.
    for (std::size_t lines = std::count(step.replies.begin(), step.replies.end(), '\n'); lines > 0;
         --lines) {
      Reply r = c.Read();
      ASSERT_TRUE(r.ok) << step.bytes << " after " << got;
      EXPECT_EQ(r.status, 200);
      got += r.body + "\n";
    }
    EXPECT_EQ(got, step.replies) << step.bytes;
    // The pause lets the connection become idle again. Without it the next request could still be
    // picked up by the coroutine that served the last one, as happens with /q and /f.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(c.ClosedWithin(2s)) << "Connection: close";
}

TEST(ServerWithoutCoroutine, ReplyTheSocketDoesNotTakeIsFinishedWithoutBlockingTheLoop) {
  // Larger than what loopback's socket buffers hold together.
  const std::string big(32u << 20, 'b');
  TestServer srv(NeverWaits([&](http::ResponseWriter& w, http::Request& r) {
    (void)w.Write(r.path == "/big" ? big : r.path);
  }));
  // The first round checks that a request queued behind the big reply is answered afterwards; the
  // second checks that the close waits until the whole reply is out.
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "closing after it" : "kept alive, a request queued behind it");
    RawClient slow(srv.port());
    ASSERT_TRUE(slow.Send(Get("/big", close ? "Connection: close\r\n" : "") +
                          (close ? "" : Get("/after"))));
    std::this_thread::sleep_for(100ms);  // the reply fills the window and waits
    // The loop (the only one) still serves others while the big reply waits for its reader.
    for (int i = 0; i < 3; ++i) {
      RawClient other(srv.port());
      ASSERT_TRUE(other.Send(Get("/other")));
      // The limit is shorter than the 10 s given to the slow reader, so a stuck loop is reported
      // here.
      Reply r = other.Read(false, 3s);
      ASSERT_TRUE(r.ok) << "the loop is blocked";
      EXPECT_EQ(r.body, "/other");
    }
    Reply r = slow.Read(false, 10s);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body.size(), big.size());
    // A plain comparison under EXPECT_TRUE keeps a mismatch from printing both 32 MiB strings.
    EXPECT_TRUE(r.body == big);
    if (close) {
      EXPECT_TRUE(slow.ClosedWithin(2s));
    } else {
      EXPECT_EQ(slow.Read().body, "/after");
      ASSERT_TRUE(slow.Send(Get("/again")));  // and the connection is idle and kept
      EXPECT_EQ(slow.Read().body, "/again");
    }
  }
}

// The path is not /db, so the predicate promises a handler that does not wait, and then the
// handler waits twice. Both waits must still behave: one ends by its deadline, the other by data.
TEST(ServerWithoutCoroutine, AWaitAfterAllIsStillKeptWithItsDeadline) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  TestServer srv(NeverWaits([&](http::ResponseWriter& w, http::Request&) {
    const auto start = std::chrono::steady_clock::now();
    // The pipe is empty and the handler is its only writer, so this wait can end only by the 50 ms
    // deadline.
    const base::WaitResult first = base::WaitFd(fds[0], base::WaitFor::kRead, start + 50ms);
    const bool waited = std::chrono::steady_clock::now() - start >= 50ms;
    const bool wrote = ::write(fds[1], "x", 1) == 1;
    // The byte is already in the pipe, so this wait should report ready long before its 5 s are
    // over.
    const base::WaitResult second = base::WaitFd(fds[0], base::WaitFor::kRead, start + 5s);
    (void)w.Write(std::string(first == base::WaitResult::kTimeout && waited ? "timeout" : "?") +
                  (wrote && second == base::WaitResult::kReady ? " ready" : " ?"));
  }));
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send(Get("/wait")));
  EXPECT_EQ(c.Read().body, "timeout ready");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ServerFailures, ThrowingHandlerClosesOnlyItsConnectionAndLogsOneLine) {
  TestServer srv(http_test::Options([](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom before output");
    if (r.path == "/throw-late") {
      (void)w.Write(std::string(10000, 'a'));
      throw std::runtime_error("boom after output");
    }
    (void)w.Write("fine");
  }));
  // This connection is opened before the failures and used again after them, which shows that they
  // did not reach beyond their own connections.
  RawClient bystander(srv.port());
  ASSERT_TRUE(bystander.Send(Get("/")));
  EXPECT_EQ(bystander.Read().body, "fine");

  // The server runs inside this process, so its log lines go to the stderr captured here.
  testing::internal::CaptureStderr();
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send(Get("/throw") + Get("/")));
    EXPECT_TRUE(c.ClosedWithin(3s)) << "no reply at all, and no second request";
  }
  {
    RawClient c(srv.port());
    // The 10000 bytes written before the throw exceed the buffer, so the head has already gone
    // out. The client sees status 200, and only the missing end of the body tells it that the
    // reply failed.
    ASSERT_TRUE(c.Send(Get("/throw-late")));
    Reply r = c.Read();
    EXPECT_FALSE(r.ok) << "a started reply must stay incomplete";
    EXPECT_EQ(r.status, 200);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  const std::size_t nl = log.find('\n');
  ASSERT_NE(nl, std::string::npos) << log;
  EXPECT_TRUE(IsLogLine(log.substr(0, nl), "boom before output")) << log;
  // The remainder after the first newline is the second line. The count of exactly two newlines
  // below rules out any further output.
  EXPECT_TRUE(IsLogLine(log.substr(nl + 1), "boom after output")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;

  ASSERT_TRUE(bystander.Send(Get("/")));
  EXPECT_EQ(bystander.Read().body, "fine");
}

TEST(ServerDeadlines, HandlerPastTheWriteDeadlineIsCutOffAndClosedWhenItEnds) {
  std::atomic<bool> finished{false};
  http::ServerOptions o = http_test::Options([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/") {  // answers at once: seen only if the connection was kept
      (void)w.Write("next");
      return;
    }
    if (r.path == "/stream") (void)w.Write(std::string(8000, 'a'));  // beyond the buffer: sent
    if (r.path == "/ended") {
      (void)w.Write("whole");
      (void)w.End();
    }
    std::this_thread::sleep_for(400ms);
    base::Error err = w.Write(std::string(8000, 'b'));
    EXPECT_TRUE(err) << "writes past the deadline report the loss";
    finished = true;
  });
  o.write_timeout = 150ms;
  TestServer srv(o);
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send(Get("/stream") + Get("/")));
    bool closed = false;
    const std::string got = c.ReadToClose(5s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(finished.load()) << "closed before the handler finished";
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(got.find(std::string(8000, 'a')), std::string::npos);
    EXPECT_EQ(got.find('b'), std::string::npos);
    EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << "the chunked body must stay unfinished";
  }
  finished = false;
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send(Get("/quiet")));
    bool closed = false;
    EXPECT_EQ(c.ReadToClose(5s, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(finished.load());
  }
  finished = false;
  {
    // The reply went out whole before the deadline, the handler ran past it: the connection
    // still closes, and the request behind it is not read.
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send(Get("/ended") + Get("/")));
    const Reply r = c.Read(false, 5s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "whole");
    EXPECT_TRUE(c.ClosedWithin(5s)) << "kept alive after the write deadline";
    EXPECT_TRUE(finished.load());
  }
}

// A handler that waits (as on a stalled database) past the write deadline: the client's
// connection is closed at the deadline, while the handler still waits, not when it ends; the
// handler runs on, and its writes then fail at once with the deadline's kind. The request
// pipelined behind it is never answered: no keep-alive after a write deadline.
TEST(ServerDeadlines, WaitingHandlerPastTheWriteDeadlineHasItsClientClosedAtTheDeadline) {
  struct Case {
    const char* path;
    bool began;  // the handler wrote past the head's buffer before it stalled
    bool ended;  // ... and ended its reply: the client has it whole, and still no keep-alive
  };
  const Case cases[] = {{"/quiet", false, false}, {"/stream", true, false}, {"/ended", true, true}};
  std::atomic<bool> finished{false};
  std::atomic<int> late_kind{-1};
  http::ServerOptions o = http_test::Options([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path != "/quiet") (void)w.Write(std::string(8000, 'a'));
    if (r.path == "/ended") (void)w.End();
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    // Nobody writes to the pipe: the wait suspends this coroutine well past the deadline.
    (void)base::WaitFd(p[0], base::WaitFor::kRead, base::WaitClock::now() + 1500ms);
    ::close(p[0]);
    ::close(p[1]);
    const base::Error err = w.Write(std::string(100, 'b'));
    late_kind = static_cast<int>(err.Kind());
    finished = true;
  });
  o.write_timeout = 200ms;
  TestServer srv(o);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    finished = false;
    late_kind = -1;
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send(Get(k.path) + Get("/")));
    bool closed = false;
    const std::string got = c.ReadToClose(5s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(finished.load()) << "the client waited for the end of the handler";
    if (k.began) {
      EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
      EXPECT_NE(got.find(std::string(8000, 'a')), std::string::npos);
      EXPECT_EQ(got.find("0\r\n\r\n") != std::string::npos, k.ended)
          << "a cut reply must stay unfinished, an ended one must be whole";
    } else {
      EXPECT_EQ(got, "");
    }
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "the pipelined request was answered";
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         !finished.load() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(finished.load()) << "the handler runs on to its end";
    EXPECT_EQ(late_kind.load(),
              static_cast<int>(k.ended ? base::ErrorKind::kInternal : base::ErrorKind::kTimeout));
  }
}

TEST(ServerDeadlines, ReadDeadlineCoversTheWholeRequestAndTheIdleTime) {
  http::ServerOptions o = http_test::Options(Echo);
  o.read_timeout = 300ms;
  TestServer srv(o);
  {  // Connects and sends nothing.
    RawClient c(srv.port());
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
  {  // Kept alive after a reply, then idle.
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send(Get("/")));
    EXPECT_EQ(c.Read().status, 200);
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
  {  // A head trickling in, each byte well within the limit, never completing it in time.
    RawClient c(srv.port());
    const std::string req = Get("/slow");
    const auto start = std::chrono::steady_clock::now();
    bool sent_all = true;
    // The last two bytes are held back, which leaves the head incomplete. The other 29 bytes at 30
    // ms each take about 870 ms, well past the 300 ms limit, while no single gap comes near it. A
    // timer restarted by each byte would therefore not fire.
    for (char ch : req.substr(0, req.size() - 2)) {
      // A failed send means that the server has already closed, which is one of the expected ends.
      if (!c.Send(std::string(1, ch))) break;
      std::this_thread::sleep_for(30ms);
      if (std::chrono::steady_clock::now() - start > 2s) {
        sent_all = false;
        break;
      }
    }
    (void)sent_all;
    // This would complete the head, but the deadline has passed, so it must not bring a reply.
    c.Send("\r\n");
    bool closed = false;
    EXPECT_EQ(c.ReadToClose(3s, &closed), "") << "no reply for a request past the deadline";
    EXPECT_TRUE(closed);
  }
  {  // A body that stops short.
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
}

TEST(ServerListen, RunningOutOfDescriptorsIsPassing) {
  TestServer srv(
      http_test::Options([](http::ResponseWriter& w, http::Request&) { (void)w.Write("up"); }));
  // Sockets made first; then no descriptor is left for the server's accept while they connect.
  std::vector<int> fds;
  // The sockets are created before the limit is lowered, because afterwards this process could not
  // open them either.
  for (int i = 0; i < 3; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // The limit is one more than the highest number that may be opened: if the last socket is 14, a
  // limit of 15 leaves nothing above it. Only the soft limit changes, so it can be raised again,
  // and descriptors already open keep working.
  tight.rlim_cur = static_cast<rlim_t>(fds.back() + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(srv.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : fds) {
    // Connecting succeeds although the server cannot accept, because the kernel completes the
    // handshake and queues the connection on the listening socket.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  std::this_thread::sleep_for(100ms);  // the server meets EMFILE and backs off
  // The limit must be restored before the replies are awaited, since the server needs new
  // descriptors to accept the queued connections.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : fds) {
    const std::string req = Get("/");
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    pollfd p{fd, POLLIN, 0};
    // Up to 5 s are allowed, which has to cover the time the server stays backed off after its
    // failed accepts.
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    EXPECT_GT(n, 0);
    const std::string got = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    EXPECT_NE(got.find("\r\n\r\nup"), std::string::npos) << got;
    ::close(fd);
  }
  // A new connection shows that the server goes on accepting and did not merely work off its
  // queue.
  RawClient later(srv.port());
  ASSERT_TRUE(later.Send(Get("/")));
  EXPECT_EQ(later.Read().body, "up");
}

TEST(ServerListen, ErrorsNameTheAddressAndTheCause) {
  TestServer first(http_test::Options(Echo));
  http::ServerOptions o = http_test::Options(Echo);
  o.address = "127.0.0.1";
  o.port = first.port();
  http::Server second(o);
  // The first server still holds this port, so listening on it again must fail, and the text has
  // to carry both address and port.
  base::Error err = second.Listen();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("127.0.0.1:" + std::to_string(first.port())), std::string::npos)
      << err.Text();
  EXPECT_NE(err.Text().find("in use"), std::string::npos) << err.Text();

  o.address = "not-an-address";
  http::Server third(o);
  // The address is rejected before any serving starts, so the call returns an error instead of
  // blocking the test.
  base::Error bad = third.ListenAndServe();
  ASSERT_TRUE(bad);
  EXPECT_NE(bad.Text().find("not-an-address"), std::string::npos);

  EXPECT_FALSE(http::RaiseOpenFileLimit());
}

}  // namespace

namespace {

// The loops follow the CPUs the process may use, unless the setting says otherwise.
TEST(ServerLoops, FollowTheAffinityMaskOrTheSetting) {
  ::unsetenv("WEB_LOOPS");
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const int allowed = CPU_COUNT(&all);
  EXPECT_GE(allowed, 1);
  // Only an upper bound is checked, so the default may be lower than the number of allowed CPUs.
  EXPECT_LE(http::DefaultLoops(), allowed);
  if (allowed >= 2) {
    cpu_set_t two;
    CPU_ZERO(&two);
    int picked = 0;
    // Takes the first two CPUs from the allowed set instead of assuming 0 and 1, which the process
    // may not be permitted to use.
    for (int cpu = 0; cpu < CPU_SETSIZE && picked < 2; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &two);
        ++picked;
      }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
    EXPECT_LE(http::DefaultLoops(), 2);
    EXPECT_GE(http::DefaultLoops(), 1);
    // The old mask is put back before the table below is run, and so that later tests are not
    // confined to two CPUs.
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  }
  struct Case {
    const char* value;
    int loops;  // 0: not taken, the CPUs decide
  };
  // A setting counts only when the whole text is a positive number: "4x" is rejected, not read as
  // 4.
  const Case cases[] = {{"3", 3}, {"1", 1}, {"0", 0}, {"-2", 0}, {"4x", 0}, {"", 0}};
  // Measured with the variable unset and the full mask restored, so it is the value that a
  // rejected setting must fall back to.
  const int by_cpus = http::DefaultLoops();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("WEB_LOOPS", c.value, 1);
    EXPECT_EQ(http::DefaultLoops(), c.loops > 0 ? c.loops : by_cpus);
  }
  ::unsetenv("WEB_LOOPS");
}

// A cgroup tree of the test's own under a temporary root: cpu.max of a group and its
// ancestors, the smallest quota rounded up; "max", a missing file or garbage set none.
TEST(ServerLoops, TheCgroupQuotaIsReadUnderTheGivenRoot) {
  char dir[] = "/tmp/cgroup-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string root = dir;
  ASSERT_EQ(::mkdir((root + "/a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/a/b").c_str(), 0700), 0);
  const auto put = [](const std::string& path, const char* text) {
    if (text == nullptr) {
      ::unlink(path.c_str());
      return;
    }
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  };
  struct Case {
    const char* top;    // root/cpu.max; nullptr: no file
    const char* outer;  // root/a/cpu.max
    const char* inner;  // root/a/b/cpu.max
    int cpus;           // for the group /a/b; 0: none set
  };
  const Case cases[] = {
      {nullptr, nullptr, "150000 100000\n", 2},  // one and a half CPUs: two loops
      {nullptr, nullptr, "100000 100000\n", 1},
      {nullptr, nullptr, "50000 100000\n", 1},  // under one CPU: still one
      {nullptr, nullptr, "max 100000\n", 0},
      {nullptr, nullptr, nullptr, 0},
      {nullptr, nullptr, "garbage\n", 0},
      {nullptr, nullptr, "0 100000\n", 0},
      {nullptr, nullptr, "150000 0\n", 0},
      {nullptr, "200000 100000\n", "max 100000\n", 2},               // an ancestor's quota holds
      {"100000 100000\n", "300000 100000\n", "400000 100000\n", 1},  // the smallest
      {nullptr, "100000 100000\n", "300000 100000\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.top ? c.top : "-") + " | " + (c.outer ? c.outer : "-") + " | " +
                 (c.inner ? c.inner : "-"));
    put(root + "/cpu.max", c.top);
    put(root + "/a/cpu.max", c.outer);
    put(root + "/a/b/cpu.max", c.inner);
    EXPECT_EQ(http::CgroupCpuQuota(root, "/a/b"), c.cpus);
    EXPECT_EQ(http::CgroupCpuQuota(root, "/a/b/"), c.cpus);
  }
  EXPECT_EQ(http::CgroupCpuQuota(root, ""), 0);
  EXPECT_EQ(http::CgroupCpuQuota(root, "relative"), 0);

  // The loop count reads its quota under the root it is given: this process's own group,
  // mirrored under the temporary root with a quota of one CPU.
  ::unsetenv("WEB_LOOPS");
  FILE* self = std::fopen("/proc/self/cgroup", "r");
  ASSERT_NE(self, nullptr);
  char line[512];
  std::string group;
  while (std::fgets(line, sizeof line, self) != nullptr) {
    if (std::strncmp(line, "0::", 3) == 0)
      group = std::string(line + 3, std::strcspn(line + 3, "\n"));
  }
  std::fclose(self);
  if (!group.empty() && group.front() == '/') {
    std::string path = root;
    for (std::size_t at = 1; at <= group.size(); ++at) {
      if (at == group.size() || group[at] == '/') {
        path = root + group.substr(0, at);
        ::mkdir(path.c_str(), 0700);
      }
    }
    put((group == "/" ? root : path) + "/cpu.max", "100000 100000\n");
    EXPECT_EQ(http::DefaultLoops(root), 1);
    EXPECT_EQ(http::DefaultLoops(root + "/none"), http::DefaultLoops("/nonexistent"));
  }
  EXPECT_EQ(std::system(("rm -rf " + root).c_str()), 0);
}

}  // namespace

namespace {

// A handler's long-lived descriptor stays registered across its waits: each wait still
// ends when its bytes come, and a descriptor closed and opened again under the same number
// is waited on afresh, whether or not its owner said it was closing.
TEST(ServerWaiter, KeptDescriptorsWaitCorrectlyAcrossReuseOfTheirNumber) {
  // Hands the pipe's write end from the handler to the feeder thread; -1 means that there is none
  // to write to.
  std::atomic<int> writer_fd{-1};
  std::atomic<int> numbers[3] = {-1, -1, -1};
  TestServer srv(http_test::Options([&](http::ResponseWriter& w, http::Request& r) {
    const int round = r.path == "/0" ? 0 : r.path == "/1" ? 1 : 2;
    int p[2];
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return http::ErrorReply(w, "pipe", 500);
    numbers[round] = p[0];
    base::KeepFd(p[0]);
    // Published last, after the read end is registered, because the feeder starts as soon as it
    // sees a number here.
    writer_fd = p[1];
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Each turn reads first and waits only when no byte was there. One deadline covers all four
    // bytes, so a lost wakeup ends in a short body after 5 s.
    while (got.size() < 4) {
      char c;
      const ssize_t n = ::read(p[0], &c, 1);
      if (n == 1) {
        got.push_back(c);
        continue;
      }
      if (base::WaitFd(p[0], base::WaitFor::kRead, deadline) != base::WaitResult::kReady) break;
    }
    // Cleared before the descriptors are closed and the reply is sent, so the next round's feeder
    // cannot pick up the old number.
    writer_fd = -1;
    // Only round 0 announces the close. Round 2 therefore follows one that did not, and an old
    // registration under a reused number must not swallow its wakeups.
    if (round == 0) base::ForgetFd(p[0]);  // round 1 closes without a word
    ::close(p[0]);
    ::close(p[1]);
    (void)w.Write(got);
  }));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send(Get(std::string("/").append(std::to_string(round)))));
    std::thread feeder([&] {
      for (int i = 0; i < 4; ++i) {
        int fd;
        while ((fd = writer_fd.load()) < 0) std::this_thread::sleep_for(1ms);
        // The delay comes before each of the four bytes, so the handler usually has to wait anew
        // for each one on the same descriptor.
        std::this_thread::sleep_for(20ms);  // the handler is waiting by now
        const char b = static_cast<char>('a' + i);
        ASSERT_EQ(::write(fd, &b, 1), 1);
      }
    });
    // The 10 s here exceed the handler's 5 s deadline, so a missed wakeup shows as a short body
    // and not as a client timeout.
    const Reply r = c.Read(false, 10s);
    // The thread uses this round's locals and must be joined before they go out of scope;
    // destroying a joinable thread would end the process.
    feeder.join();
    EXPECT_EQ(r.body, "abcd");
  }
  // Usually the same number each time (the lowest free one), so the reuse is met; a
  // sanitizer's own descriptors may take it in between.
  if (numbers[0].load() != numbers[2].load()) std::printf("(the descriptor number moved)\n");
}

}  // namespace
