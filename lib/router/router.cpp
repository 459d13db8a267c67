#include "lib/router/router.h"

#include <re2/re2.h>
#include <re2/stringpiece.h>

#include <cstddef>
#include <string>
#include <utility>

#include "lib/base/ascii.h"

namespace router {

namespace {

// RE2's text type: re2::StringPiece, a class of its own in Debian 12's re2 and an alias of
// absl::string_view in Debian 13's, which Debian's abseil builds as its own type that
// std::string_view does not convert to. Every std::string_view handed to RE2 passes here.
re2::StringPiece Re2Text(std::string_view s) { return {s.data(), s.size()}; }

// Latin-1: every byte is one character, so "[^/]" takes any byte but "/" and a path that is
// not valid UTF-8 still matches.
RE2::Options RegexOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

// Whether CleanPath would give `p` back unchanged: a leading "/", no empty segment but a
// trailing "/", no "." or ".." segment. One pass, no allocation: the usual request is clean.
bool IsClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  std::size_t start = 1;  // of the current segment
  for (std::size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    const std::size_t len = i - start;
    if (len == 0 && i < p.size()) return false;  // "//"
    if (len == 1 && p[start] == '.') return false;
    if (len == 2 && p[start] == '.' && p[start + 1] == '.') return false;
    start = i + 1;
  }
  return true;
}

// Percent-encodes a decoded path so that it reads back as the same path: RFC 3986 path
// characters stay, everything else (blank, "%", "?", "#", controls, bytes >= 0x80) is
// escaped, so the Location can neither grow a query nor split a header line.
std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~!$&'()*+,;=:@/").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      base::ascii::AppendPercentEncoded(out, c);
    }
  }
  return out;
}

// The authority of an absolute-form target comes from the request line; escape anything
// that could not stand in a header value.
std::string EscapeAuthority(std::string_view authority) {
  std::string out;
  out.reserve(authority.size());
  for (const char ch : authority) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) {
      base::ascii::AppendPercentEncoded(out, c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// The query travels as sent, but a control byte in it would end the Location's header line
// (the server's head parser refuses them; a request built elsewhere may still carry one).
std::string EscapeQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  for (const char ch : query) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      base::ascii::AppendPercentEncoded(out, c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

// Linear in the path length: a 1 MiB path of ".." segments is as cheap as any other.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string out;
  out.reserve(p.size() + 1);
  out.push_back('/');
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view seg = p.substr(i, end - i);
    if (seg == "..") {
      // out never ends in "/" here unless it is the root; drop its last segment.
      const std::size_t slash = out.rfind('/');
      out.resize(slash == 0 ? 1 : slash);
    } else if (seg != ".") {
      if (out.size() > 1) out.push_back('/');
      out.append(seg);
    }
    i = end;
  }
  if (p.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

struct Router::Route {
  struct Var {
    std::string name;
    int group;  // capturing group of the compiled pattern
  };
  std::unique_ptr<RE2> re;
  // A template without variables matches its own text alone: compared, never run.
  bool literal_only = false;
  std::string literal;
  // Every path the pattern can match lies in [min, max] (RE2's PossibleMatchRange): a path
  // outside it is passed by at the cost of a comparison. Without a range, always run.
  bool has_range = false;
  std::string min, max;
  // The literal text between the variables, in order: every matching path holds each part
  // after the one before, the first at the start when the template begins with it, the last
  // at the end when it ends with it. A path without them in that order is passed by.
  std::vector<std::string> parts;
  bool starts_literal = false, ends_literal = false;
  std::vector<Var> vars;  // in template order
  int submatches = 0;     // groups to extract: highest var group + 1, or 0 without vars
  http::Handler handler;

  // True when the path cannot match, told without running the pattern.
  bool Excludes(std::string_view path) const;
};

Router::Router() = default;
Router::~Router() = default;

void Router::Handle(std::string_view tmpl, http::Handler handler) {
  auto fail = [&](std::string_view why) {
    if (err_.Empty()) {
      err_ = base::InvalidArgumentError("route template \"" + std::string(tmpl) +
                                        "\": " + std::string(why));
    }
  };

  std::string pattern;
  std::vector<Route::Var> vars;
  int next_group = 1;
  std::string literal;
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const char c = tmpl[i];
    if (c == '}') return fail("unbalanced braces");
    if (c != '{') {
      literal.push_back(c);
      ++i;
      continue;
    }
    pattern += RE2::QuoteMeta(literal);
    if (!literal.empty()) parts.push_back(literal);
    literal.clear();
    // Find the matching close brace; the regex may hold quantifiers like {2,3} or "\{".
    int depth = 1;
    std::size_t j = i + 1;
    for (; j < tmpl.size(); ++j) {
      if (tmpl[j] == '\\') {
        ++j;
      } else if (tmpl[j] == '{') {
        ++depth;
      } else if (tmpl[j] == '}' && --depth == 0) {
        break;
      }
    }
    if (j >= tmpl.size()) return fail("unbalanced braces");
    const std::string_view inner = tmpl.substr(i + 1, j - i - 1);
    const std::size_t colon = inner.find(':');
    const std::string_view name = inner.substr(0, colon);
    const std::string_view expr =
        colon == std::string_view::npos ? "[^/]+" : inner.substr(colon + 1);
    if (name.empty()) return fail("variable without a name");
    if (expr.empty()) return fail("variable " + std::string(name) + " with an empty pattern");
    // Alone it must be a valid regex, or "a)(b" would close the variable's group early.
    const RE2 alone(Re2Text(expr), RegexOptions());
    if (!alone.ok()) return fail(alone.error());
    // The variable's group comes after those of the variables before it and their own groups.
    vars.push_back({std::string(name), next_group});
    next_group += 1 + alone.NumberOfCapturingGroups();
    pattern += "(";
    pattern += expr;
    pattern += ")";
    i = j + 1;
  }
  pattern += RE2::QuoteMeta(literal);

  auto route = std::make_unique<Route>();
  route->re = std::make_unique<RE2>(pattern, RegexOptions());
  if (!route->re->ok()) return fail(route->re->error());
  if (vars.empty()) {
    route->literal_only = true;
    route->literal = literal;
  } else {
    // Bounded: a longer path still compares correctly against a truncated bound (max is
    // then the truncation's successor, as RE2 makes it).
    route->has_range = route->re->PossibleMatchRange(&route->min, &route->max, 64);
    route->starts_literal = tmpl.front() != '{';
    route->ends_literal = !literal.empty();
    if (!literal.empty()) parts.push_back(literal);
    route->parts = std::move(parts);
  }
  if (!vars.empty()) route->submatches = vars.back().group + 1;
  route->vars = std::move(vars);
  route->handler = std::move(handler);
  routes_.push_back(std::move(route));
}

bool Router::Route::Excludes(std::string_view path) const {
  if (literal_only) return path != literal;
  if (has_range && (path < min || path > max)) return true;
  // The parts in order; the earliest place of each leaves the most room for the rest, so a
  // path that can match is never passed by. Linear in the path for each part.
  std::size_t first = 0, last = parts.size(), pos = 0, end = path.size();
  if (starts_literal && first < last) {
    if (!path.starts_with(parts[0])) return true;
    pos = parts[0].size();
    first = 1;
  }
  if (ends_literal && first < last) {
    const std::string& tail = parts[last - 1];
    if (!path.ends_with(tail) || end - tail.size() < pos) return true;
    end -= tail.size();
    --last;
  }
  const std::string_view room = path.substr(0, end);
  for (std::size_t i = first; i < last; ++i) {
    pos = room.find(parts[i], pos);
    if (pos == std::string_view::npos) return true;
    pos += parts[i].size();
  }
  return false;
}

bool Router::AnswersItself(std::string_view path) const {
  if (!IsClean(path)) return true;  // the redirect to its clean form
  for (const auto& route : routes_) {
    if (!route->Excludes(path)) return false;
  }
  return true;
}

void Router::ServeHTTP(http::ResponseWriter& w, http::Request& req) const {
  if (std::string clean; !IsClean(req.path) && (clean = CleanPath(req.path)) != req.path) {
    // The target with only its path replaced; an absolute-form target stays absolute.
    std::string location;
    if (!req.scheme.empty()) location = req.scheme + "://" + EscapeAuthority(req.authority);
    location += EscapePath(clean);
    if (req.has_query) {
      location.push_back('?');
      location += EscapeQuery(req.raw_query);
    }
    w.header().Set("Location", location);
    w.WriteHeader(301);
    return;
  }

  // Route variables are few: keep the submatches off the heap for the usual route.
  re2::StringPiece inline_sub[8];
  std::vector<re2::StringPiece> heap_sub;
  for (const auto& route : routes_) {
    if (route->Excludes(req.path)) continue;
    if (route->literal_only) {
      route->handler(w, req);
      return;
    }
    re2::StringPiece* sub = inline_sub;
    if (route->submatches > 8) {
      heap_sub.resize(static_cast<std::size_t>(route->submatches));
      sub = heap_sub.data();
    }
    if (!route->re->Match(Re2Text(req.path), 0, req.path.size(), RE2::ANCHOR_BOTH, sub,
                          route->submatches))
      continue;
    for (const auto& var : route->vars) {
      const re2::StringPiece& text = sub[static_cast<std::size_t>(var.group)];
      req.SetPathValue(var.name, std::string(text.data(), text.size()));
    }
    route->handler(w, req);
    return;
  }
  http::ErrorReply(w, "404 page not found", 404);
}

}  // namespace router
