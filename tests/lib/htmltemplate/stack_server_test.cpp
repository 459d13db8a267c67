// Rendering inside the HTTP server's coroutines, the deepest code a handler runs there: a set
// past the stack budget, or recursion the data drives past it, answers its error as a 500 and
// the server lives on and serves; sets within the budget render whole on a coroutine's stack.
#include <string>

#include <gtest/gtest.h>

#include "lib/base/writer.h"
#include "lib/htmltemplate/template.h"
#include "lib/http/http.h"
#include "lib/http/server.h"
#include "tests/support/http_client.h"
#include "tests/support/template_chain.h"

namespace {

// What a coroutine's stack must hold beyond the budget: the engine's deepest calls and the
// server's and handler's frames above the rendering.
static_assert(htmltemplate::kStackBudget + htmltemplate::kStackReserve + (64u << 10) <=
                  http::kCoroutineStackBytes,
              "a coroutine's stack must hold the template engine's stack budget");

std::string Times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

using testsupport::TemplateChain;

class Site {
 public:
  Site() {
    EXPECT_FALSE(deep_.Parse("deep.html", TemplateChain(199, 20)));
    EXPECT_FALSE(fits_.Parse("fits.html", TemplateChain(60, 2)));
    EXPECT_FALSE(recursive_.Parse("r.html", "{{define \"r\"}}<i>" + Times("{{if .}}", 20) +
                                                "{{template \"r\" .}}" + Times("{{end}}", 20) +
                                                "</i>{{end}}"));
    http::ServerOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    o.io_threads = 2;
    o.handler = [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); };
    server_ = std::make_unique<http::Server>(std::move(o));
    EXPECT_FALSE(server_->Listen());
    thread_ = std::thread([this] { EXPECT_FALSE(server_->Serve()); });
  }
  ~Site() {
    server_->Shutdown();
    thread_.join();
  }
  std::uint16_t port() const { return server_->Port(); }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    const htmltemplate::Set& set = r.path == "/deep"   ? deep_
                                   : r.path == "/fits" ? fits_
                                                       : recursive_;
    base::StringWriter page;
    const base::Error err =
        set.Execute(page, r.path == "/recursive" ? "r" : "t0", htmltemplate::Value(true));
    if (err) return http::ErrorReply(w, err.Text(), 500);
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    static_cast<void>(w.Write(page.out));  // a failed write ends the connection, nothing more
  }

  htmltemplate::Set deep_, fits_, recursive_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

testsupport::Reply Get(std::uint16_t port, const std::string& path) {
  testsupport::RawClient c(port);
  EXPECT_TRUE(c.Send("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  return c.Read(false, std::chrono::seconds(20));
}

TEST(StackBudgetInTheServer, TooDeepAnswersAnErrorAndTheServerServesOn) {
  Site site;
  const struct Case {
    const char* path;
    int status;
    std::string body;  // exact, or a part of the error text
  } cases[] = {
      {"/deep", 500, "nest too deep"},
      {"/fits", 200, Times("<b>", 60) + Times("</b>", 60)},
      {"/recursive", 500, "nest too deep"},
      {"/deep", 500, "nest too deep"},  // the refusal was kept: the same answer, at once
      {"/fits", 200, Times("<b>", 60) + Times("</b>", 60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const testsupport::Reply r = Get(site.port(), c.path);
    ASSERT_TRUE(r.ok) << "no reply: the server is gone";
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
      EXPECT_EQ(r.Get("content-type"), "text/plain; charset=utf-8");
    }
  }
}

}  // namespace
