// What attribute values and element text hold, as the analysis reads it: URLs, srcset, refresh,
// JS strings, regexps and comments (JS code itself is js_lexer.cpp) and CSS, one function a state.
#include "lib/htmltemplate/detail/text_machine.h"

#include <algorithm>
#include <string>

#include "lib/base/ascii.h"
#include "lib/htmltemplate/detail/entities.h"

namespace htmltemplate::detail::escaping {
namespace {

// The body of a javascript: URL as the script the browser runs from it: the URL parser drops
// tabs and line breaks, then the body is percent-decoded. False when the text ends in a
// partial escape that what follows could finish.
bool DecodeJSURL(std::string_view s, bool at_end, std::string& out) {
  std::string t;
  for (char ch : s)
    if (ch != '\t' && ch != '\n' && ch != '\r') t += ch;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '%' && i + 2 < t.size() && base::ascii::IsHexDigit(t[i + 1]) &&
        base::ascii::IsHexDigit(t[i + 2])) {
      out +=
          static_cast<char>(base::ascii::HexValue(t[i + 1]) * 16 + base::ascii::HexValue(t[i + 2]));
      i += 2;
      continue;
    }
    if (t[i] == '%' && !at_end &&
        (i + 1 == t.size() || (i + 2 == t.size() && base::ascii::IsHexDigit(t[i + 1]))))
      return false;
    out += t[i];
  }
  return true;
}

// Writes the `len` bytes of `s` from `i` when there is somewhere to write them; returns
// where the text after them begins.
std::size_t Copy(std::string_view s, std::size_t i, std::size_t len, std::string* out) {
  if (out) out->append(s.substr(i, len));
  return i + len;
}

}  // namespace

// URL, srcset, refresh, JS and CSS text. With `out` (element content) comments are
// dropped and '<' inside JS strings is written as an escape so that no "<!--" or
// "</script" can appear in the page; without it (attribute values) nothing is written.
void TextMachine::Inner(Ctx& c, std::string_view s, std::string* out) {
  if (!(c.nest & kInJSURL)) return InnerText(c, s, out);
  std::string body;
  if (!DecodeJSURL(s, value_ends_, body)) {
    error = "a '%' escape in a javascript: URL is split by an action";
    return;
  }
  InnerText(c, body, out);
}

void TextMachine::InnerText(Ctx& c, std::string_view s, std::string* out) {
  std::size_t i = 0;
  while (i < s.size() && error.empty()) i = (this->*InnerStepOf(c.st))(c, s, i, out);
}

// The function that follows each state of what a value or an element's text holds.
TextMachine::InnerStep TextMachine::InnerStepOf(St st) {
  switch (st) {
    case St::kAttr:
      return &TextMachine::AttrText;
    case St::kURL:
      return &TextMachine::URLText;
    case St::kSrcset:
      return &TextMachine::SrcsetText;
    case St::kRefresh:
      return &TextMachine::RefreshText;
    case St::kJS:
      return &TextMachine::JSExpr;
    case St::kJSDq:
      return &TextMachine::JSQuoted;
    case St::kJSSq:
      return &TextMachine::JSQuoted;
    case St::kJSTmpl:
      return &TextMachine::JSQuoted;
    case St::kJSRegexp:
      return &TextMachine::JSQuoted;
    case St::kJSBlockCmt:
      return &TextMachine::JSBlockComment;
    case St::kJSLineCmt:
      return &TextMachine::JSLineComment;
    case St::kCSS:
      return &TextMachine::CSSText;
    case St::kCSSDq:
      return &TextMachine::CSSQuoted;
    case St::kCSSSq:
      return &TextMachine::CSSQuoted;
    case St::kCSSDqURL:
      return &TextMachine::CSSQuoted;
    case St::kCSSSqURL:
      return &TextMachine::CSSQuoted;
    case St::kCSSURL:
      return &TextMachine::CSSURLText;
    case St::kCSSBlockCmt:
      return &TextMachine::CSSComment;
    default:
      return &TextMachine::Unexpected;
  }
}

std::size_t TextMachine::AttrText(Ctx&, std::string_view s, std::size_t i, std::string* out) {
  return Copy(s, i, s.size() - i, out);
}

std::size_t TextMachine::URLText(Ctx& c, std::string_view s, std::size_t i, std::string* out) {
  const std::size_t n = s.size();
  const char ch = s[i];
  if (c.attr == At::kURLList && ch == ';') {
    // The next URL of the list begins.
    c.url = Url::kNone;
    c.scheme = c.nest = 0;
  } else if (!URLChar(c, ch)) {
    error = kSchemeSplit;
    return n;
  }
  i = Copy(s, i, 1, out);
  // A javascript: scheme the template wrote: the rest is a script.
  if (c.nest & kInJSURL) {
    Inner(c, s.substr(i), out);
    return n;
  }
  return i;
}

std::size_t TextMachine::SrcsetText(Ctx& c, std::string_view s, std::size_t i, std::string* out) {
  const char ch = s[i];
  // The positions are SrcsetAt's.
  if (c.srcset == SrcsetAt::kBefore) {
    if (!IsHTMLSpace(ch) && ch != ',') {
      c.srcset = SrcsetAt::kURL;
      c.url = Url::kNone;
      UpdateURLPart(c, ch);
    }
  } else if (c.srcset == SrcsetAt::kURL) {
    if (IsHTMLSpace(ch))
      c.srcset = SrcsetAt::kDescriptor;
    else if (!UpdateURLPart(c, ch))
      error = kSchemeSplit;
  } else if (c.srcset == SrcsetAt::kDescriptor) {
    if (ch == ',') {
      c.srcset = SrcsetAt::kBefore;
      c.url = Url::kNone;
    }
  } else if (c.srcset == SrcsetAt::kAfterValueOpen) {
    if (ch == ':')
      error = kSchemeSplit;
    else if (!IsSchemeChar(ch))
      c.srcset = SrcsetAt::kAfterValue;
  }
  return Copy(s, i, 1, out);
}

std::size_t TextMachine::RefreshText(Ctx& c, std::string_view s, std::size_t i, std::string* out) {
  const char ch = s[i];
  RefreshChar(c, ch);
  return Copy(s, i, 1, out);
}

std::size_t TextMachine::JSQuoted(Ctx& c, std::string_view s, std::size_t i, std::string* out) {
  const std::size_t n = s.size();
  const char ch = s[i];
  if (ch == '\\') {
    // The escaped byte would be the next action's first: what it turns into depends
    // on a value (a "\\" there escapes the closing quote's escape).
    if (i + 1 == n) {
      error = "a '\\' in template text escapes the first byte of what follows it";
      return n;
    }
    return Copy(s, i, 2, out);
  }
  if (ch == '<' && out) {
    out->append("\\u003C");
    ++i;
    return i;
  }
  if (c.st == St::kJSRegexp) {
    if (ch == '[')
      c.re_class = true;
    else if (ch == ']')
      c.re_class = false;
    else if (ch == '/' && !c.re_class) {
      c.st = St::kJS;
      c.js = Js::kDiv;
    }
  } else if (c.st == St::kJSTmpl && ch == '$' && i + 1 < n && s[i + 1] == '{') {
    if (c.tmpl_n == kTmplNest) {
      error = "JS template literals nest more than four deep in substitutions";
      return n;
    }
    c.tmpl_at[c.tmpl_n++] = c.braces;
    c.st = St::kJS;
    c.js = Js::kRegexp;
    c.kw_last = JsLast::kOther;
    return Copy(s, i, 2, out);
  } else if (c.st == St::kJSTmpl && ch == '$' && i + 1 == n) {
    // A value's '{' would open a substitution.
    error = "a '$' in a JS template literal right before an action";
    return n;
  } else if (ch == (c.st == St::kJSDq ? '"' : c.st == St::kJSSq ? '\'' : '`')) {
    c.st = St::kJS;
    c.js = Js::kDiv;
  }
  return Copy(s, i, 1, out);
}

std::size_t TextMachine::JSBlockComment(Ctx& c, std::string_view s, std::size_t i,
                                        std::string* out) {
  const std::size_t n = s.size();
  // js_at: whether it began at a line's start; cmt_break: whether it holds a line break.
  // Either way "-->" right after it still opens a comment.
  std::size_t e = s.find("*/", i);
  std::string_view body = s.substr(i, (e == std::string_view::npos ? n : e) - i);
  if (body.find_first_of("\n\r") != std::string_view::npos ||
      body.find("\xE2\x80\xA8") != std::string_view::npos ||
      body.find("\xE2\x80\xA9") != std::string_view::npos)
    c.cmt_break = true;
  if (e == std::string_view::npos) return n;
  if (out) out->append(c.cmt_break ? "\n" : " ");
  c.js_at = c.cmt_break || c.js_at != JsAt::kMid ? JsAt::kLineStart : JsAt::kMid;
  c.cmt_break = false;
  c.st = St::kJS;
  i = e + 2;
  return i;
}

std::size_t TextMachine::JSLineComment(Ctx& c, std::string_view s, std::size_t i, std::string*) {
  const std::size_t n = s.size();
  std::size_t e = s.find_first_of("\n\r", i);
  std::size_t u = s.find("\xE2\x80\xA8", i), v = s.find("\xE2\x80\xA9", i);
  e = std::min({e, u, v});
  if (e == std::string_view::npos) return n;
  c.st = St::kJS;
  i = e;
  return i;
}

std::size_t TextMachine::CSSText(Ctx& c, std::string_view s, std::size_t i, std::string* out) {
  const std::size_t n = s.size();
  const char ch = s[i];
  if (ch == '"' || ch == '\'') {
    // A CSS string may be a URL (@import "...", image-set("...")), so its start is
    // followed like a URL's.
    c.st = ch == '"' ? St::kCSSDq : St::kCSSSq;
    c.url = Url::kNone;
  } else if (ch == '/' && i + 1 < n && s[i + 1] == '*') {
    c.st = St::kCSSBlockCmt;
    i += 2;
    return i;
  } else if (ch == '\\') {
    return Copy(s, i, 2, out);
  } else if ((ch == 'u' || ch == 'U') && base::ascii::EqualFold(s.substr(i, 4), "url(") &&
             (i == 0 || !IsIdentPart(s[i - 1]))) {
    i = Copy(s, i, 4, out);
    while (i < n && IsHTMLSpace(s[i])) i = Copy(s, i, 1, out);
    c.url = Url::kNone;
    if (i < n && (s[i] == '"' || s[i] == '\'')) {
      c.st = s[i] == '"' ? St::kCSSDqURL : St::kCSSSqURL;
      i = Copy(s, i, 1, out);
    } else {
      c.st = St::kCSSURL;
    }
    return i;
  }
  return Copy(s, i, 1, out);
}

std::size_t TextMachine::CSSQuoted(Ctx& c, std::string_view s, std::size_t i, std::string* out) {
  const std::size_t n = s.size();
  const char ch = s[i];
  bool dq = c.st == St::kCSSDq || c.st == St::kCSSDqURL;
  if (ch == '\\') {
    // An escape may spell the ':' that finishes a scheme values began.
    if (c.url == Url::kOpen || c.url == Url::kUnknown) {
      error = kSchemeSplit;
      return n;
    }
    if (c.url == Url::kNone || c.url == Url::kSchemeText) c.url = Url::kPre;
    return Copy(s, i, 2, out);
  }
  if (ch == (dq ? '"' : '\'') || ch == '\n') {
    c.st = St::kCSS;
    c.url = Url::kNone;
  } else if (!UpdateURLPart(c, ch)) {
    error = kSchemeSplit;
    return n;
  }
  return Copy(s, i, 1, out);
}

std::size_t TextMachine::CSSURLText(Ctx& c, std::string_view s, std::size_t i, std::string* out) {
  const std::size_t n = s.size();
  const char ch = s[i];
  if (ch == ')') {
    c.st = St::kCSS;
    c.url = Url::kNone;
  } else if ((ch == '\\' && (c.url == Url::kOpen || c.url == Url::kUnknown)) ||
             !UpdateURLPart(c, ch)) {
    error = kSchemeSplit;
    return n;
  }
  return Copy(s, i, 1, out);
}

std::size_t TextMachine::CSSComment(Ctx& c, std::string_view s, std::size_t i, std::string* out) {
  const std::size_t n = s.size();
  std::size_t e = s.find("*/", i);
  if (e == std::string_view::npos) return n;
  if (out) out->append(" ");
  c.st = St::kCSS;
  i = e + 2;
  return i;
}

std::size_t TextMachine::Unexpected(Ctx&, std::string_view s, std::size_t, std::string*) {
  const std::size_t n = s.size();
  error = "internal: unexpected state";
  return n;
}

// One byte of a URL: UpdateURLPart, and the scheme template text spells. Once the template
// has written "javascript:" the URL is a script from there on (a classic one, as an event
// handler's); after "data:" or "vbscript:" no action may follow.
bool TextMachine::URLChar(Ctx& c, char ch) {
  const Url before = c.url;
  if (!UpdateURLPart(c, ch)) return false;
  if (c.url == Url::kSchemeText) {
    // Tabs and line breaks vanish from URLs.
    if (ch != '\t' && ch != '\n' && ch != '\r') c.scheme = SchemeStep(c.scheme, ch);
    return true;
  }
  if (before == Url::kSchemeText && ch == ':') {
    switch (SchemeOf(c.scheme)) {
      case Scheme::kJavaScript:
        if (c.attr == At::kURLList) {
          c.nest = kNoActions;
          break;
        }
        c.st = St::kJS;
        c.js = Js::kRegexp;
        c.js_at = JsAt::kScriptStart;
        ResetJS(c);
        c.nest = kInJSURL;
        break;
      case Scheme::kData:
      case Scheme::kVBScript:
        c.nest = kNoActions;
        break;
      case Scheme::kOther:
        break;
    }
  }
  c.scheme = 0;
  return true;
}

// <meta http-equiv=refresh content="5; url=...">: the delay, then the URL, which may be
// introduced by "url=" and a quote.
void TextMachine::RefreshChar(Ctx& c, char ch) {
  auto letter = [&](char lower, RefreshAt next) {
    if (ch == lower || ch == lower - 'a' + 'A')
      c.refresh = next;
    else
      StartRefreshURL(c, ch);
  };
  switch (c.refresh) {
    case RefreshAt::kBeforeDelay:
      if (IsDigit(ch) || ch == '.')
        c.refresh = RefreshAt::kDelay;
      else if (!IsHTMLSpace(ch))
        StartRefreshURL(c, ch);
      break;
    case RefreshAt::kDelay:
      if (ch == ';' || ch == ',' || IsHTMLSpace(ch))
        c.refresh = RefreshAt::kAfterDelay;
      else if (!IsDigit(ch) && ch != '.')
        StartRefreshURL(c, ch);
      break;
    case RefreshAt::kAfterDelay:  // white space, one separator, "url", '='
      if (IsHTMLSpace(ch) || ch == ';' || ch == ',') break;
      if (ch == '"' || ch == '\'')
        c.refresh = RefreshAt::kAfterEquals;
      else
        letter('u', RefreshAt::kU);
      break;
    case RefreshAt::kU:
      letter('r', RefreshAt::kUr);
      break;
    case RefreshAt::kUr:
      letter('l', RefreshAt::kUrl);
      break;
    case RefreshAt::kUrl:
      if (ch == '=')
        c.refresh = RefreshAt::kAfterEquals;
      else if (!IsHTMLSpace(ch))
        StartRefreshURL(c, ch);
      break;
    case RefreshAt::kAfterEquals:  // white space and a quote may come before the URL
      if (IsHTMLSpace(ch) || ch == '"' || ch == '\'') break;
      StartRefreshURL(c, ch);
      break;
  }
}

void TextMachine::StartRefreshURL(Ctx& c, char ch) {
  c.st = St::kURL;
  c.url = Url::kNone;
  c.scheme = 0;
  URLChar(c, ch);
}

}  // namespace htmltemplate::detail::escaping
