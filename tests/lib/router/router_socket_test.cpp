// The router behind a real http::Server on an ephemeral port, spoken to with a raw client:
// what a client sees for routes, redirects, decoded paths, methods and pipelined requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "lib/http/server.h"
#include "lib/router/router.h"

namespace {

struct Response {
  bool ok = false;  // a whole response was read
  int status = 0;
  std::string status_line;
  http::Header header;
  std::string body;
};

// One client connection; every read gives up after a few seconds instead of hanging.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one response; a reply to HEAD carries no body whatever its headers say.
  Response Read(bool head_request = false) {
    Response r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return r;
    const std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    r.status_line = head.substr(0, line_end);
    if (r.status_line.size() < 12) return r;
    r.status = std::atoi(r.status_line.c_str() + 9);
    for (std::size_t pos = line_end + 2; pos < head.size(); pos = line_end + 2) {
      line_end = head.find("\r\n", pos);
      const std::string line = head.substr(pos, line_end - pos);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) return r;
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      r.header.Add(line.substr(0, colon), line.substr(v));
    }
    if (head_request) {
      r.ok = true;
      return r;
    }
    if (r.header.Has("Content-Length")) {
      const std::size_t len = std::strtoull(std::string(r.header.Get("Content-Length")).c_str(), nullptr, 10);
      while (buf_.size() < len)
        if (!fill()) return r;
      r.body = buf_.substr(0, len);
      buf_.erase(0, len);
    } else if (r.header.Get("Transfer-Encoding") == "chunked") {
      for (;;) {
        std::size_t crlf;
        while ((crlf = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return r;
        const std::size_t size = std::strtoull(buf_.c_str(), nullptr, 16);
        while (buf_.size() < crlf + 2 + size + 2)
          if (!fill()) return r;
        r.body.append(buf_, crlf + 2, size);
        buf_.erase(0, crlf + 2 + size + 2);
        if (size == 0) break;  // no trailers from our server
      }
    } else {
      while (fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    r.ok = true;
    return r;
  }

 private:
  bool fill() {
    char chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::string get(std::string_view target, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: example.test\r\n\r\n";
}

// The site's route shapes with handlers that echo what reached them.
class RouterOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    routes_.Handle("/", [](http::ResponseWriter& w, http::Request& req) {
      (void)w.Write("root " + req.method + " " + req.body + "\n");
    });
    routes_.Handle("/{id:[0-9]+}/{slug}", [](http::ResponseWriter& w, http::Request& req) {
      std::string body = "article id=";
      body.append(req.PathValue("id")).append(" slug=").append(req.PathValue("slug")).append("\n");
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      (void)w.Write(body);
    });
    ASSERT_TRUE(routes_.Err().Empty()) << routes_.Err().Text();
    server_ = std::make_unique<http::Server>(http::ServerOptions{
        .address = "127.0.0.1",
        .port = 0,
        .read_timeout = std::chrono::seconds(5),
        .write_timeout = std::chrono::seconds(5),
        .handler = [this](http::ResponseWriter& w, http::Request& req) { routes_.ServeHTTP(w, req); },
    });
    const base::Error err = server_->Listen();
    ASSERT_TRUE(err.Empty()) << err.Text();
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (serving_.joinable()) {
      server_->Shutdown();
      serving_.join();
    }
  }

  std::uint16_t port() const { return server_->Port(); }

  router::Router routes_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

void expectNotFound(const Response& r) {
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body, "404 page not found\n");
}

TEST_F(RouterOverSocket, TargetsAsClientsSendThem) {
  struct Case {
    std::string target;
    int status;
    std::string expect;  // 200: the body; 301: the Location; 404: unused
  };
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
    Client client(port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(get(c.target)));
    const Response r = client.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status) << r.status_line;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.expect);
    } else if (c.status == 404) {
      expectNotFound(r);
    } else {
      EXPECT_EQ(r.header.Get("Location"), c.expect);
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST_F(RouterOverSocket, EveryMethodReachesTheHandler) {
  Client client(port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: example.test\r\nContent-Length: 5\r\n\r\nhello"));
  Response r = client.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "root POST hello\n");

  ASSERT_TRUE(client.Send(get("/", "BREW")));
  r = client.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "root BREW \n");

  // HEAD: status and headers only. The next reply on the same connection proves no body
  // bytes were left on the wire.
  ASSERT_TRUE(client.Send(get("/12/x", "HEAD")));
  r = client.Read(/*head_request=*/true);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_TRUE(client.Send(get("/nope")));
  r = client.Read();
  ASSERT_TRUE(r.ok);
  expectNotFound(r);
}

TEST_F(RouterOverSocket, PipelinedRedirectNotFoundAndMatchKeepTheConnection) {
  Client client(port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send(get("//12/x?a=1") + get("/12") + get("/7/y")));
  Response r = client.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header.Get("Location"), "/12/x?a=1");
  r = client.Read();
  ASSERT_TRUE(r.ok);
  expectNotFound(r);
  r = client.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "article id=7 slug=y\n");
}

TEST_F(RouterOverSocket, MebibytePathIsAnswered) {
  const std::size_t mib = 1 << 20;
  {
    Client client(port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(get("/" + std::string(mib, 'a'))));
    const Response r = client.Read();
    ASSERT_TRUE(r.ok);
    expectNotFound(r);
  }
  {
    Client client(port());
    ASSERT_TRUE(client.connected());
    const std::string slug(mib - 8, 's');
    ASSERT_TRUE(client.Send(get("/12/" + slug)));
    const Response r = client.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "article id=12 slug=" + slug + "\n");
  }
}

}  // namespace
