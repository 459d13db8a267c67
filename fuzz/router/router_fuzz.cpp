// libFuzzer target over the router: path cleaning, the Location of its redirects and route
// matching. The first input byte picks the mode:
//  even: the rest is a request target, served by the site's routes; a redirect must carry a
//        Location that is one header line and leads to the clean path without another
//        redirect, and a handler only ever sees a clean path;
//  odd:  the rest is a route template (a NUL byte, then a path to serve, may follow): adding
//        it must fail cleanly or give a route that serves without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/http/http.h"
#include "lib/http/parse.h"
#include "lib/router/router.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

class Recorder final : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  base::Error Write(std::string_view b) override {
    if (status == 0) status = 200;
    body.append(b);
    return {};
  }
  bool Started() const override { return status != 0; }
  int status = 0;
  std::string body;

 private:
  http::Header header_;
};

std::string g_seen_path;

const router::Router& SiteRoutes() {
  static const router::Router* r = [] {
    auto* r = new router::Router;
    auto record = [](http::ResponseWriter& w, http::Request& req) {
      g_seen_path = req.path;
      static_cast<void>(w.Write("ok"));  // the recording writer never fails
    };
    r->Handle("/", record);
    r->Handle("/{id:[0-9]+}/{slug}", record);
    r->Handle("/a/{x:b{1,3}}/{y:(c|d)+}", record);
    Check(r->Err().Empty());
    return r;
  }();
  return *r;
}

bool IsClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.find("//") != std::string_view::npos) return false;
  std::size_t i = 1;
  while (i <= p.size()) {
    std::size_t e = p.find('/', i);
    if (e == std::string_view::npos) e = p.size();
    std::string_view seg = p.substr(i, e - i);
    if (seg == "." || seg == "..") return false;
    i = e + 1;
  }
  return true;
}

void Serve(const router::Router& r, std::string_view target, std::string_view method) {
  http::Request req;
  req.method = std::string(method);
  if (!http::ParseTarget(target, method, req)) return;
  req.target = std::string(target);
  Recorder w;
  g_seen_path.clear();
  r.ServeHTTP(w, req);
  Check(w.status != 0);
  if (w.status == 200) Check(IsClean(g_seen_path));
  if (w.status != 301) return;
  const std::string location(w.header().Get("Location"));
  Check(!location.empty());
  // One header line: no control byte (the query may keep blanks and bytes >= 0x80).
  for (unsigned char c : location) Check(c >= 0x20 && c != 0x7F);
  // Following the redirect: the path it names is clean and served without another one.
  std::string_view next = location;
  if (!req.scheme.empty()) {
    const std::size_t slash = next.find('/', req.scheme.size() + 3);
    Check(slash != std::string_view::npos);
    next.remove_prefix(slash);
  }
  http::Request again;
  again.method = std::string(method);
  Check(http::ParseTarget(next, method, again));
  Check(IsClean(again.path));
  Check(again.has_query == req.has_query);
  Check(again.raw_query.size() >= req.raw_query.size());
  Recorder w2;
  r.ServeHTTP(w2, again);
  Check(w2.status != 301);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    Serve(SiteRoutes(), in, data[0] % 4 == 0 ? "GET" : "OPTIONS");
    return 0;
  }
  std::string_view path = "/";
  if (const std::size_t z = in.find('\0'); z != std::string_view::npos) {
    path = in.substr(z + 1);
    in = in.substr(0, z);
  }
  // Regex compilation grows with the pattern; long ones say nothing new.
  if (in.size() > 256) return 0;
  router::Router r;
  r.Handle(in, [](http::ResponseWriter& w, http::Request& req) {
    g_seen_path = req.path;
    static_cast<void>(w.Write("ok"));  // the recording writer never fails
  });
  Serve(r, path, "GET");
  return 0;
}
