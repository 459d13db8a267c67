// The router behind a real http::Server on an ephemeral port, spoken to with a raw client:
// what a client sees for routes, redirects, decoded paths, methods and pipelined requests.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "lib/http/server.h"
#include "lib/router/router.h"
#include "tests/support/http_client.h"

namespace {

using testsupport::RawClient;
using testsupport::Reply;

// Sends raw HTTP/1.1 requests over loopback to a server whose handler is the router, and checks
// the replies. The fixture registers two echoing routes, starts the server on a free port and
// serves from a second thread until teardown. Tests build request text here, send it through a raw
// client and read replies in the order sent. No Connection header is written, so one client can
// send several requests on the same connection.
std::string Get(std::string_view target, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: example.test\r\n\r\n";
}

// The site's route shapes with handlers that echo what reached them.
class RouterOverSocket : public ::testing::Test {
 protected:
  // The order matters: routes are complete before the server can call them, and Listen comes
  // before the thread starts, so port() is usable once SetUp returns.
  void SetUp() override {
    routes_.Handle("/", [](http::ResponseWriter& w, http::Request& req) {
      std::string body;
      // A failed read puts the error text in the reply, so the test's body comparison exposes it.
      if (base::Error err = req.body.ReadAll(body)) body = err.Text();
      (void)w.Write("root " + req.method + " " + body + "\n");
    });
    routes_.Handle("/{id:[0-9]+}/{slug}", [](http::ResponseWriter& w, http::Request& req) {
      std::string body = "article id=";
      body.append(req.PathValue("id")).append(" slug=").append(req.PathValue("slug")).append("\n");
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      (void)w.Write(body);
    });
    // A rejected template would otherwise surface only as puzzling 404 replies. A fatal failure
    // here keeps the test body from running.
    ASSERT_TRUE(routes_.Err().Empty()) << routes_.Err().Text();
    server_ = std::make_unique<http::Server>(http::ServerOptions{
        .address = "127.0.0.1",
        .port = 0,
        .read_timeout = std::chrono::seconds(5),
        .write_timeout = std::chrono::seconds(5),
        .handler = [this](http::ResponseWriter& w,
                          http::Request& req) { routes_.ServeHTTP(w, req); },
    });
    const base::Error err = server_->Listen();
    ASSERT_TRUE(err.Empty()) << err.Text();
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed before starting the thread, hence the check. A started
    // thread must be joined, because destroying a joinable std::thread ends the process.
    if (serving_.joinable()) {
      server_->Shutdown();
      serving_.join();
    }
  }

  std::uint16_t port() const { return server_->Port(); }

  // Declared before the server because the server's handler refers to it through the fixture.
  // Members are destroyed in reverse order, so the routes outlive the server.
  router::Router routes_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

// Checks the complete not-found reply, including the newline that ends its body.
void ExpectNotFound(const Reply& r) {
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Get("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.body, "404 page not found\n");
}

TEST_F(RouterOverSocket, TargetsAsClientsSendThem) {
  struct Case {
    std::string target;
    int status;
    std::string expect;  // 200: the body; 301: the Location; 404: unused
  };
  // Matching works on the decoded path: %31%32 becomes 12 and satisfies the digits pattern, while
  // a%2Fb gains a slash and no longer fits one segment. In a redirect the path is encoded again,
  // so %3F stays encoded and cannot start a query, while the query keeps its original bytes.
  const Case cases[] = {
      {"/", 200, "root GET \n"},
      {"/?page=2", 200, "root GET \n"},
      {"/12/some-slug", 200, "article id=12 slug=some-slug\n"},
      {"/012/x", 200, "article id=012 slug=x\n"},
      {"/%31%32/x", 200, "article id=12 slug=x\n"},
      {"/12/a%20b", 200, "article id=12 slug=a b\n"},
      {"/12/%3F", 200, "article id=12 slug=?\n"},
      {"/12/a%2Fb", 404, ""},
      {"/12/some-slug/", 404, ""},
      {"/12", 404, ""},
      {"/12/", 404, ""},
      {"/abc/x", 404, ""},
      {"/index.html", 404, ""},
      {"/favicon.ico", 404, ""},
      {"//12/x?a=1", 301, "/12/x?a=1"},
      {"/12/x/.", 301, "/12/x"},
      {"/.", 301, "/"},
      {"/..", 301, "/"},
      {"/12/../", 301, "/"},
      {"//?", 301, "/?"},
      {"/%2E%2E/12/x", 301, "/12/x"},
      {"//a%3Fb%20c?x=%20&y", 301, "/a%3Fb%20c?x=%20&y"},
      {"///evil.example/", 301, "/evil.example/"},
      {"http://example.test//12/x?q", 301, "http://example.test/12/x?q"},
      {"http://example.test/12/x", 200, "article id=12 slug=x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // A new connection for each target keeps one row's reply from affecting the next.
    RawClient client(port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(Get(c.target)));
    const Reply r = client.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status) << r.head;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.expect);
    } else if (c.status == 404) {
      ExpectNotFound(r);
    } else {
      EXPECT_EQ(r.Get("location"), c.expect);
      EXPECT_EQ(r.body, "");
    }
  }
}

// All four requests share one connection, so each reply must end exactly where the next begins.
// Routes here match on the path alone, which lets even the made-up method BREW through.
TEST_F(RouterOverSocket, EveryMethodReachesTheHandler) {
  RawClient client(port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(
      client.Send("POST / HTTP/1.1\r\nHost: example.test\r\nContent-Length: 5\r\n\r\nhello"));
  Reply r = client.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "root POST hello\n");

  ASSERT_TRUE(client.Send(Get("/", "BREW")));
  r = client.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "root BREW \n");

  // HEAD: status and headers only. The next reply on the same connection proves no body
  // bytes were left on the wire.
  ASSERT_TRUE(client.Send(Get("/12/x", "HEAD")));
  r = client.Read(/*head_only=*/true);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("content-type"), "text/plain; charset=utf-8");
  ASSERT_TRUE(client.Send(Get("/nope")));
  r = client.Read();
  ASSERT_TRUE(r.ok);
  ExpectNotFound(r);
}

TEST_F(RouterOverSocket, PipelinedRedirectNotFoundAndMatchKeepTheConnection) {
  RawClient client(port());
  ASSERT_TRUE(client.connected());
  // All three requests go out in one send before any reply is read. Replies must come back in
  // request order, and neither the redirect nor the 404 may close the connection or drop the
  // requests behind it.
  ASSERT_TRUE(client.Send(Get("//12/x?a=1") + Get("/12") + Get("/7/y")));
  Reply r = client.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Get("location"), "/12/x?a=1");
  r = client.Read();
  ASSERT_TRUE(r.ok);
  ExpectNotFound(r);
  r = client.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "article id=7 slug=y\n");
}

// Covers both outcomes for very long paths: one that matches no route and one whose variable must
// come back whole.
TEST_F(RouterOverSocket, MebibytePathIsAnswered) {
  const std::size_t mib = 1 << 20;
  {
    RawClient client(port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(Get("/" + std::string(mib, 'a'))));
    const Reply r = client.Read();
    ASSERT_TRUE(r.ok);
    ExpectNotFound(r);
  }
  {
    RawClient client(port());
    ASSERT_TRUE(client.connected());
    // With "/12/" in front, the path is 1048568 + 4 = 1048572 bytes, just under a mebibyte. The
    // path in the block above is one byte over it.
    const std::string slug(mib - 8, 's');
    ASSERT_TRUE(client.Send(Get("/12/" + slug)));
    const Reply r = client.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "article id=12 slug=" + slug + "\n");
  }
}

}  // namespace
