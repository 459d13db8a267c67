// The analysis's reading of literal template text, byte by byte, as a browser reads it.
#include "lib/htmltemplate/detail/text_machine.h"

#include <algorithm>
#include <string>

#include "lib/base/ascii.h"
#include "lib/htmltemplate/detail/entities.h"

namespace htmltemplate::detail::escaping {
namespace {

// Where a character reference the text leaves open at its end begins ("&", "&#", "&#x6",
// "&col", "&quot"): what is written next could finish it or change it. npos if none.
std::size_t OpenReference(std::string_view s) {
  std::size_t amp = s.rfind('&');
  if (amp == std::string_view::npos) return amp;
  std::size_t k = amp + 1;
  if (k < s.size() && s[k] == '#') {
    ++k;
    bool hex = k < s.size() && (s[k] == 'x' || s[k] == 'X');
    if (hex) ++k;
    for (; k < s.size(); ++k)
      if (!(hex ? base::ascii::IsHexDigit(s[k]) : IsDigit(s[k]))) return std::string_view::npos;
    return amp;
  }
  if (k < s.size() && !IsAlpha(s[k])) return std::string_view::npos;
  for (; k < s.size(); ++k)
    if (!IsAlpha(s[k]) && !IsDigit(s[k])) return std::string_view::npos;
  return amp;
}

// `s` with the reference it leaves open closed, so that what follows cannot change it: one
// that stands for a character already (a number, a legacy name) gets its ';', any other
// keeps its text, its '&' written as "&amp;". Empty if none is open.
std::string CloseReference(std::string_view s) {
  std::size_t amp = OpenReference(s);
  if (amp == std::string_view::npos) return {};
  std::string_view ref = s.substr(amp + 1);
  std::string r(s);
  bool number =
      ref.size() >= 2 && ref[0] == '#' && (ref.size() > 2 || (ref[1] != 'x' && ref[1] != 'X'));
  if (number || IsLegacyName(ref))
    r += ';';
  else
    r.replace(amp, 1, "&amp;");
  return r;
}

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

}  // namespace

// Moves `c` over literal text `s`, appending to `out` what is to be written. Inside
// <noscript> every "</noscript" ends the element for a browser with scripting on, so the
// markup reading must be in element content there too: the text is run in pieces that end
// at each such end tag.
void TextMachine::Run(Ctx& c, std::string_view s, std::string& out) {
  std::size_t from = 0;
  for (std::size_t p = FindEndTag(s, 0, "noscript"); p != std::string_view::npos;
       p = FindEndTag(s, p + 1, "noscript")) {
    RunPart(c, s.substr(from, p - from), out);
    if (!error.empty()) return;
    from = p;
    const bool in_noscript = c.doc != Delim::kNone ? c.doc_noscript : c.noscript;
    if (in_noscript && (c.st != St::kText || c.delim != Delim::kNone || c.doc != Delim::kNone)) {
      error = std::string("\"</noscript\" stands in ") +
              (c.doc != Delim::kNone ? "an attribute value (srcdoc)" : StName(c.st)) +
              " inside <noscript>, where a browser with scripting on ends the element";
      return;
    }
  }
  RunPart(c, s.substr(from), out);
  const bool in_noscript = c.doc != Delim::kNone ? c.doc_noscript : c.noscript;
  if (error.empty() && in_noscript &&
      (c.st != St::kText || c.delim != Delim::kNone || c.doc != Delim::kNone) &&
      EndsInPartialEndTag(s, "noscript"))
    error = "an end tag of <noscript> is split by an action";
}

void TextMachine::RunPart(Ctx& c, std::string_view s, std::string& out) {
  std::size_t i = 0;
  std::size_t val_start = std::string_view::npos;  // value started in this text
  while (i < s.size() && error.empty()) {
    if (c.doc != Delim::kNone) {
      RunDoc(c, s, i, out);
      continue;
    }
    if (c.delim != Delim::kNone) {
      std::size_t end = c.delim == Delim::kDq   ? s.find('"', i)
                        : c.delim == Delim::kSq ? s.find('\'', i)
                                                : s.find_first_of(" \t\n\f\r>", i);
      std::size_t stop = end == std::string_view::npos ? s.size() : end;
      std::string_view raw = s.substr(i, stop - i);
      // A reference the text leaves open before an action would be finished by the value
      // ("&" then "#106;", "&col" then "on;"): it is closed, so that the page reads as the
      // template's text does on its own.
      std::string closed;
      if (end == std::string_view::npos) closed = CloseReference(raw);
      if (!closed.empty()) raw = closed;
      if (c.delim == Delim::kSynth) {
        for (char ch : raw) {
          if (ch == '"')
            out += "&#34;";
          else
            out += ch;
        }
      } else {
        out.append(raw);
      }
      value_ends_ = end != std::string_view::npos;
      Inner(c, DecodeEntities(raw), nullptr);
      if (!error.empty()) return;
      if (end == std::string_view::npos) return;
      if (val_start != std::string_view::npos) {
        std::string v = DecodeEntities(s.substr(val_start, end - val_start));
        if (c.attr == At::kScriptType) c.flag |= ScriptTypeFlags(v);
        if (c.attr == At::kHttpEquiv)
          c.flag = static_cast<std::uint8_t>(
              (c.flag & ~kMetaKind) |
              (base::ascii::EqualFold(Trim(v), "refresh") ? kMetaRefresh : kMetaOther));
      }
      val_start = std::string_view::npos;
      if (c.delim == Delim::kDq || c.delim == Delim::kSq) {
        out += s[end];
        i = end + 1;
      } else {
        if (c.delim == Delim::kSynth) out += '"';
        i = end;
      }
      c = TagCtx(c);
      continue;
    }
    switch (c.st) {
      case St::kText: {
        std::size_t lt = s.find('<', i);
        if (lt == std::string_view::npos) {
          out.append(s.substr(i));
          return;
        }
        out.append(s.substr(i, lt - i));
        i = lt;
        if (s.compare(i, 4, "<!--") == 0) {
          c.st = St::kHTMLCmt;
          i += 4;
          if (s.compare(i, 1, ">") == 0) {
            i += 1;
            c.st = St::kText;
          } else if (s.compare(i, 2, "->") == 0) {
            i += 2;
            c.st = St::kText;
          }
          break;
        }
        if (s.compare(i, 2, "<!") == 0 &&
            (i + 2 == s.size() || (i + 3 == s.size() && s[i + 2] == '-'))) {
          // A value "--" or "-" would finish "<!--" and hide the rest of the page.
          error =
              "\"<!\" or \"<!-\" right before an action or the end of a template could open a "
              "comment";
          return;
        }
        if (c.fg != Fg::kNone && s.compare(i, 2, "<!") == 0) {
          // A CDATA section is text there, while the engine would read tags in it.
          error = "a markup declaration or CDATA section inside <svg>, <math> or <select>";
          return;
        }
        std::size_t j = i + 1;
        bool end_tag = j < s.size() && s[j] == '/';
        if (end_tag) ++j;
        if (j >= s.size()) {
          error = "'<' right before an action or the end of a template makes an ambiguous tag";
          return;
        }
        // Markup declaration open ("<!" not followed by "--"), "<?", and end tag open followed
        // by neither a letter nor '>': a bogus comment, which ends at the first '>', quotes
        // or no quotes. <!DOCTYPE ...> ends there too.
        if (s[j] == '!' || s[j] == '?' || (end_tag && !IsAlpha(s[j]) && s[j] != '>')) {
          c.st = St::kBogusCmt;
          out.append(s.substr(i, j + 1 - i));
          i = j + 1;
          break;
        }
        if (!IsAlpha(s[j])) {
          out.append(s.substr(i, j - i));
          i = j;
          break;
        }
        std::size_t k = j;
        while (k < s.size() && !IsHTMLSpace(s[k]) && s[k] != '/' && s[k] != '>') ++k;
        out.append(s.substr(i, k - i));
        Ctx t;
        t.st = k == s.size() ? St::kTagName : St::kTag;
        t.fg = c.fg;
        t.fg_depth = c.fg_depth;
        t.noscript = c.noscript;
        El el = ElemOf(LowerStr(s.substr(j, k - j)));
        if (!end_tag && el == El::kPlaintext) {
          error = "<plaintext> turns the rest of the page into text";
          return;
        }
        if (el == El::kNoscript && t.fg == Fg::kNone) {
          if (!end_tag && c.noscript) {
            // Markup reading nests it, text reading ends both at the first end tag.
            error = "a <noscript> inside a <noscript>";
            return;
          }
          if (end_tag) t.noscript = 0;
        }
        if (end_tag && t.fg != Fg::kNone && t.fg_depth != kForeignStuck && el == FgElem(t.fg) &&
            --t.fg_depth == 0) {
          t.fg = Fg::kNone;
        }
        t.el = end_tag ? El::kNone : el;
        c = t;
        i = k;
        break;
      }
      case St::kTagName:
      case St::kAttrName:
        if (!IsHTMLSpace(s[i]) && s[i] != '/' && s[i] != '>' &&
            (c.st == St::kTagName || s[i] != '=')) {
          error = std::string(c.st == St::kTagName ? "a tag name" : "an attribute name") +
                  " is split by an action";
          return;
        }
        c.st = c.st == St::kTagName ? St::kTag : St::kAfterName;
        break;
      case St::kTag: {
        char ch = s[i];
        if (IsHTMLSpace(ch) || ch == '/') {
          out += ch;
          ++i;
          c.sub = ch == '/';
        } else if (ch == '>') {
          out += ch;
          ++i;
          c = ContentCtx(c);
        } else {
          std::size_t k = i + 1;
          while (k < s.size() && !IsHTMLSpace(s[k]) && s[k] != '/' && s[k] != '>' && s[k] != '=')
            ++k;
          out.append(s.substr(i, k - i));
          c.attr = AttrOf(LowerStr(s.substr(i, k - i)), c);
          if (c.attr == At::kHttpEquiv && (c.flag & kContentOther)) {
            error = "in <meta>, an http-equiv after content= could make that content a refresh";
            return;
          }
          c.st = k == s.size() ? St::kAttrName : St::kAfterName;
          i = k;
        }
        break;
      }
      case St::kAfterCondAttr: {
        const char ch = s[i];
        if (IsHTMLSpace(ch)) {
          out += ch;
          ++i;
          c.sub = 1;
        } else if (ch == '/' || ch == '>' || (c.sub == 1 && ch != '=')) {
          c.st = St::kTag;  // read on as in a tag, every branch alike
          c.sub = 0;
        } else {
          error = std::string(ch == '=' ? "'='" : "a name") +
                  " follows an attribute name that only some {{if}} branches write";
          return;
        }
        break;
      }
      case St::kAfterName:
        if (IsHTMLSpace(s[i])) {
          out += s[i++];
        } else if (s[i] == '=') {
          out += s[i++];
          c.st = St::kBeforeValue;
        } else {
          c = TagCtx(c);
        }
        break;
      case St::kBeforeValue:
        if (IsHTMLSpace(s[i])) {
          out += s[i++];
        } else if (s[i] == '"' || s[i] == '\'') {
          c = ValueStart(c, s[i] == '"' ? Delim::kDq : Delim::kSq);
          out += s[i++];
          val_start = i;
        } else if (s[i] == '>') {
          c = TagCtx(c);
        } else {
          c = ValueStart(c, Delim::kSpace);
          val_start = i;
        }
        break;
      case St::kHTMLCmt: {
        // A comment ends at "-->" or at "--!>".
        std::size_t e = s.find("-->", i), f = s.find("--!>", i);
        if (e == std::string_view::npos && f == std::string_view::npos) return;
        i = f < e ? f + 4 : e + 3;
        c.st = St::kText;
        break;
      }
      case St::kBogusCmt: {
        // Written as it stands (a doctype is one), up to and with its '>'.
        std::size_t e = s.find('>', i);
        out.append(s.substr(i, e == std::string_view::npos ? e : e + 1 - i));
        if (e == std::string_view::npos) return;
        i = e + 1;
        c.st = St::kText;
        break;
      }
      default: {
        // Element content of <title>, <textarea>, <script>, <style>: up to its end tag.
        std::string_view name = ElemName(c.el);
        std::size_t e = FindEndTag(s, i, name);
        std::string_view body = s.substr(i, (e == std::string_view::npos ? s.size() : e) - i);
        if (e == std::string_view::npos && EndsInPartialEndTag(body, name)) {
          error = "an end tag is split by an action";
          return;
        }
        // "<!--" in the script's text, or the start of one where an action may complete it.
        const bool may_open_comment =
            body.find("<!--") != std::string_view::npos ||
            (e == std::string_view::npos &&
             (body.ends_with("<") || body.ends_with("<!") || body.ends_with("<!-")));
        if (verbatim_ && c.el == El::kScript && may_open_comment) {
          // Elsewhere the engine writes no "<!--" into a script; here the text stays as it is.
          error = "\"<!--\" inside a <script> changes where it ends";
          return;
        }
        if (c.st == St::kForeignRaw) {
          // Read as markup in foreign content and as text in HTML: the template may only
          // hold what both read alike. Character references are decoded in <title> and
          // <textarea> either way.
          if (body.find('<') != std::string_view::npos ||
              (c.sub == 0 && body.find('&') != std::string_view::npos)) {
            error = "<" + std::string(name) +
                    "> inside <svg>, <math> or <select> holds '<' or '&', which "
                    "browsers read as markup there";
            return;
          }
          out.append(body);
        } else if (c.st == St::kRCDATA) {
          // In a <script> the HTML tokenizer's escaped states begin at "<!--": after
          // "<!--<script", "</script>" no longer ends the element. The engine does not
          // follow those states (in a JS script it writes no "<!--" at all).
          if (c.el == El::kScriptData && may_open_comment) {
            error = "\"<!--\" inside a <script> that is not JS changes where it ends";
            return;
          }
          out.append(body);
        } else {
          Inner(c, body, &out);
          if (!error.empty()) return;
        }
        if (e == std::string_view::npos) return;
        out.append(s.substr(e, 2 + name.size()));
        i = e + 2 + name.size();
        Ctx t;
        t.st = St::kTag;
        t.fg = c.fg;
        t.fg_depth = c.fg_depth;
        t.noscript = c.noscript;
        c = t;
        break;
      }
    }
  }
}

// Text inside an <iframe srcdoc> value, from s[i] up to the value's end or the text's: written
// as it is, read once more, decoded, as the nested document it holds.
void TextMachine::RunDoc(Ctx& c, std::string_view s, std::size_t& i, std::string& out) {
  const Delim d = c.doc;
  std::size_t end = d == Delim::kDq   ? s.find('"', i)
                    : d == Delim::kSq ? s.find('\'', i)
                                      : s.find_first_of(" \t\n\f\r>", i);
  std::size_t stop = end == std::string_view::npos ? s.size() : end;
  std::string_view raw = s.substr(i, stop - i);
  for (char ch : raw) {
    if (ch == '"' && d == Delim::kSynth)
      out += "&#34;";
    else
      out += ch;
  }
  std::string doc = DecodeEntities(raw);
  if (end == std::string_view::npos && (OpenReference(raw) != std::string_view::npos ||
                                        OpenReference(doc) != std::string_view::npos)) {
    error = "a character reference in srcdoc is split by an action";
    return;
  }
  Ctx inner = c;
  inner.doc = Delim::kNone;
  inner.doc_fg = Fg::kNone;
  inner.doc_fg_depth = 0;
  inner.doc_noscript = 0;
  TextMachine m;
  m.verbatim_ = true;
  std::string thrown_away;
  m.Run(inner, doc, thrown_away);
  if (!m.error.empty()) {
    error = "in srcdoc: " + m.error;
    return;
  }
  if (inner.doc != Delim::kNone) {
    error = "a srcdoc inside a srcdoc";
    return;
  }
  inner.doc = d;
  inner.doc_fg = c.doc_fg;
  inner.doc_fg_depth = c.doc_fg_depth;
  inner.doc_noscript = c.doc_noscript;
  if (end == std::string_view::npos) {
    c = inner;
    i = s.size();
    return;
  }
  // Back in the iframe's tag.
  Ctx t;
  t.st = St::kTag;
  t.el = El::kIframe;
  t.fg = c.doc_fg;
  t.fg_depth = c.doc_fg_depth;
  t.noscript = c.doc_noscript;
  c = t;
  if (d == Delim::kDq || d == Delim::kSq) {
    out += s[end];
    i = end + 1;
  } else {
    if (d == Delim::kSynth) out += '"';
    i = end;
  }
}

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
  auto emit = [&](std::string_view x) {
    if (out) out->append(x);
  };
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n && error.empty()) {
    char ch = s[i];
    switch (c.st) {
      case St::kAttr:
        emit(s.substr(i));
        return;
      case St::kURL:
        if (c.attr == At::kURLList && ch == ';') {
          // The next URL of the list begins.
          c.url = Url::kNone;
          c.scheme = c.nest = 0;
        } else if (!URLChar(c, ch)) {
          error = kSchemeSplit;
          return;
        }
        emit(s.substr(i, 1));
        ++i;
        // A javascript: scheme the template wrote: the rest is a script.
        if (c.nest & kInJSURL) return Inner(c, s.substr(i), out);
        break;
      case St::kSrcset:
        // 0: before a candidate; 1: in a URL the template began; 2: in a descriptor;
        // 4, 5: after an action, which may have ended anywhere in the list (a URL, a
        // descriptor, a new candidate), so every later action is escaped as a whole list;
        // in 4 a scheme an action began may still be open.
        if (c.sub == 0) {
          if (!IsHTMLSpace(ch) && ch != ',') {
            c.sub = 1;
            c.url = Url::kNone;
            UpdateURLPart(c, ch);
          }
        } else if (c.sub == 1) {
          if (IsHTMLSpace(ch))
            c.sub = 2;
          else if (!UpdateURLPart(c, ch))
            error = kSchemeSplit;
        } else if (c.sub == 2) {
          if (ch == ',') {
            c.sub = 0;
            c.url = Url::kNone;
          }
        } else if (c.sub == 4) {
          if (ch == ':')
            error = kSchemeSplit;
          else if (!IsSchemeChar(ch))
            c.sub = 5;
        }
        emit(s.substr(i, 1));
        ++i;
        break;
      case St::kRefresh:
        RefreshChar(c, ch);
        emit(s.substr(i, 1));
        ++i;
        break;
      case St::kJS:
        i = JSExpr(c, s, i, out);
        break;
      case St::kJSDq:
      case St::kJSSq:
      case St::kJSTmpl:
      case St::kJSRegexp: {
        if (ch == '\\') {
          // The escaped byte would be the next action's first: what it turns into depends
          // on a value (a "\\" there escapes the closing quote's escape).
          if (i + 1 == n) {
            error = "a '\\' in template text escapes the first byte of what follows it";
            return;
          }
          emit(s.substr(i, 2));
          i += 2;
          break;
        }
        if (ch == '<' && out) {
          out->append("\\u003C");
          ++i;
          break;
        }
        if (c.st == St::kJSRegexp) {
          if (ch == '[')
            c.sub = 1;
          else if (ch == ']')
            c.sub = 0;
          else if (ch == '/' && c.sub == 0) {
            c.st = St::kJS;
            c.js = Js::kDiv;
          }
        } else if (c.st == St::kJSTmpl && ch == '$' && i + 1 < n && s[i + 1] == '{') {
          if (c.tmpl_n == kTmplNest) {
            error = "JS template literals nest more than four deep in substitutions";
            return;
          }
          c.tmpl_at[c.tmpl_n++] = c.braces;
          c.st = St::kJS;
          c.js = Js::kRegexp;
          c.kw_last = 0;
          emit(s.substr(i, 2));
          i += 2;
          break;
        } else if (c.st == St::kJSTmpl && ch == '$' && i + 1 == n) {
          // A value's '{' would open a substitution.
          error = "a '$' in a JS template literal right before an action";
          return;
        } else if (ch == (c.st == St::kJSDq ? '"' : c.st == St::kJSSq ? '\'' : '`')) {
          c.st = St::kJS;
          c.js = Js::kDiv;
        }
        emit(s.substr(i, 1));
        ++i;
        break;
      }
      case St::kJSBlockCmt: {
        // sub: bit 0, the comment holds a line break; bit 1, it began at a line's start.
        // Either way "-->" right after it still opens a comment.
        std::size_t e = s.find("*/", i);
        std::string_view body = s.substr(i, (e == std::string_view::npos ? n : e) - i);
        if (body.find_first_of("\n\r") != std::string_view::npos ||
            body.find("\xE2\x80\xA8") != std::string_view::npos ||
            body.find("\xE2\x80\xA9") != std::string_view::npos)
          c.sub |= 1;
        if (e == std::string_view::npos) return;
        emit(c.sub & 1 ? "\n" : " ");
        c.sub = c.sub ? 1 : 0;
        c.st = St::kJS;
        i = e + 2;
        break;
      }
      case St::kJSLineCmt: {
        std::size_t e = s.find_first_of("\n\r", i);
        std::size_t u = s.find("\xE2\x80\xA8", i), v = s.find("\xE2\x80\xA9", i);
        e = std::min({e, u, v});
        if (e == std::string_view::npos) return;
        c.st = St::kJS;
        i = e;
        break;
      }
      case St::kCSS:
        if (ch == '"' || ch == '\'') {
          // A CSS string may be a URL (@import "...", image-set("...")), so its start is
          // followed like a URL's.
          c.st = ch == '"' ? St::kCSSDq : St::kCSSSq;
          c.url = Url::kNone;
        } else if (ch == '/' && i + 1 < n && s[i + 1] == '*') {
          c.st = St::kCSSBlockCmt;
          i += 2;
          break;
        } else if (ch == '\\') {
          emit(s.substr(i, 2));
          i += 2;
          break;
        } else if ((ch == 'u' || ch == 'U') && base::ascii::EqualFold(s.substr(i, 4), "url(") &&
                   (i == 0 || !IsIdentPart(s[i - 1]))) {
          emit(s.substr(i, 4));
          i += 4;
          while (i < n && IsHTMLSpace(s[i])) emit(s.substr(i++, 1));
          c.url = Url::kNone;
          if (i < n && (s[i] == '"' || s[i] == '\'')) {
            c.st = s[i] == '"' ? St::kCSSDqURL : St::kCSSSqURL;
            emit(s.substr(i++, 1));
          } else {
            c.st = St::kCSSURL;
          }
          break;
        }
        emit(s.substr(i, 1));
        ++i;
        break;
      case St::kCSSDq:
      case St::kCSSSq:
      case St::kCSSDqURL:
      case St::kCSSSqURL: {
        bool dq = c.st == St::kCSSDq || c.st == St::kCSSDqURL;
        if (ch == '\\') {
          // An escape may spell the ':' that finishes a scheme values began.
          if (c.url == Url::kOpen || c.url == Url::kUnknown) {
            error = kSchemeSplit;
            return;
          }
          if (c.url == Url::kNone || c.url == Url::kSchemeText) c.url = Url::kPre;
          emit(s.substr(i, 2));
          i += 2;
          break;
        }
        if (ch == (dq ? '"' : '\'') || ch == '\n') {
          c.st = St::kCSS;
          c.url = Url::kNone;
        } else if (!UpdateURLPart(c, ch)) {
          error = kSchemeSplit;
          return;
        }
        emit(s.substr(i, 1));
        ++i;
        break;
      }
      case St::kCSSURL:
        if (ch == ')') {
          c.st = St::kCSS;
          c.url = Url::kNone;
        } else if (ch == '\\' && (c.url == Url::kOpen || c.url == Url::kUnknown)) {
          error = kSchemeSplit;
          return;
        } else if (!UpdateURLPart(c, ch)) {
          error = kSchemeSplit;
          return;
        }
        emit(s.substr(i, 1));
        ++i;
        break;
      case St::kCSSBlockCmt: {
        std::size_t e = s.find("*/", i);
        if (e == std::string_view::npos) return;
        emit(" ");
        c.st = St::kCSS;
        i = e + 2;
        break;
      }
      default:
        error = "internal: unexpected state";
        return;
    }
  }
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
        c.sub = 2;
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
  switch (c.sub) {
    case 0:  // before the delay
      if (IsDigit(ch) || ch == '.')
        c.sub = 3;
      else if (!IsHTMLSpace(ch))
        StartRefreshURL(c, ch);
      break;
    case 3:  // in the delay
      if (ch == ';' || ch == ',' || IsHTMLSpace(ch))
        c.sub = 1;
      else if (!IsDigit(ch) && ch != '.')
        StartRefreshURL(c, ch);
      break;
    case 1:  // after the delay: white space, one separator, "url", '='
      if (IsHTMLSpace(ch) || ch == ';' || ch == ',') break;
      if (ch == 'u' || ch == 'U')
        c.sub = 4;
      else if (ch == '"' || ch == '\'')
        c.sub = 7;
      else
        StartRefreshURL(c, ch);
      break;
    case 4:
      if (ch == 'r' || ch == 'R')
        c.sub = 5;
      else
        StartRefreshURL(c, ch);
      break;
    case 5:
      if (ch == 'l' || ch == 'L')
        c.sub = 6;
      else
        StartRefreshURL(c, ch);
      break;
    case 6:
      if (ch == '=')
        c.sub = 7;
      else if (!IsHTMLSpace(ch))
        StartRefreshURL(c, ch);
      break;
    case 7:  // after "url=": white space and a quote may come before the URL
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

// One token of a JS expression; returns the index after it.
//
// Comments are taken where browsers take them in classic scripts and event handlers: "//",
// "/*", "<!--" anywhere, "-->" at the start of a line (after blanks and comments only), and
// "#!" at the very start of the script. The engine drops them from element content, so the
// browser never sees them there; in attribute values it must agree with the browser about
// where code resumes.
//
// Whether a '/' starts a regexp or a division depends on the token before it. After ')' it
// depends on what the parens belong to: followed for if/while/for/with up to eight levels
// deep. After '}' it depends on whether a block or an expression ended, which the engine
// does not follow: a '/' there (or after a ')' it lost track of) refuses the template.
std::size_t TextMachine::JSExpr(Ctx& c, std::string_view s, std::size_t i, std::string* out) {
  auto emit = [&](std::string_view x) {
    if (out) out->append(x);
  };
  const std::size_t n = s.size();
  char ch = s[i];
  char next = i + 1 < n ? s[i + 1] : '\0';
  if (base::ascii::IsSpace(ch)) {
    emit(s.substr(i, 1));
    if (ch == '\n' || ch == '\r')
      c.sub = 1;
    else if (c.sub == 2)
      c.sub = 1;
    return i + 1;
  }
  // The other white space JS knows (no-break space, U+3000, ...) separates tokens like a
  // blank, and keeps a line's start where "-->" opens a comment.
  if (std::size_t w = JSSpaceAt(s, i)) {
    emit(s.substr(i, w));
    if (c.sub == 2) c.sub = 1;
    return i + w;
  }
  if (s.compare(i, 3, "\xE2\x80\xA8") == 0 || s.compare(i, 3, "\xE2\x80\xA9") == 0) {
    emit(s.substr(i, 3));
    c.sub = 1;
    return i + 3;
  }
  const std::uint8_t line_start = c.sub;
  // kwLast: 1 after if/while/for/with, 2 after a '.' (a name there is a property, never a
  // keyword). Comments leave it as it was.
  const std::uint8_t prev = c.kw_last;
  const bool kw_before = prev == 1;
  c.sub = 0;
  c.kw_last = 0;
  if ((line_start == 2 && ch == '#' && next == '!') ||
      (line_start != 0 && s.compare(i, 3, "-->") == 0)) {
    c.st = St::kJSLineCmt;
    c.kw_last = prev;
    return i + (ch == '#' ? 2 : 3);
  }
  // A private name (#in, #typeof): a name, never the keyword it is spelled like.
  if (ch == '#' && i + 1 < n && IsIdentPart(next)) {
    std::size_t k = i + 1;
    while (k < n && IsIdentPart(s[k]) && JSSpaceAt(s, k) == 0 &&
           s.compare(k, 3, "\xE2\x80\xA8") != 0 && s.compare(k, 3, "\xE2\x80\xA9") != 0)
      ++k;
    emit(s.substr(i, k - i));
    c.js = Js::kDiv;
    return k;
  }
  // Spread and rest: what follows "..." is an operand, and a word there is a name or a
  // keyword by its spelling, not a property as after a single '.'.
  if (s.compare(i, 3, "...") == 0) {
    emit(s.substr(i, 3));
    c.js = Js::kRegexp;
    return i + 3;
  }
  switch (ch) {
    case '"':
      c.st = St::kJSDq;
      break;
    case '\'':
      c.st = St::kJSSq;
      break;
    case '`':
      c.st = St::kJSTmpl;
      break;
    case '/':
      if (next == '/') {
        c.st = St::kJSLineCmt;
        c.kw_last = prev;
        return i + 2;
      }
      if (next == '*') {
        c.st = St::kJSBlockCmt;
        c.sub = line_start ? 2 : 0;
        c.kw_last = prev;
        return i + 2;
      }
      if (c.js == Js::kRegexp) {
        c.st = St::kJSRegexp;
        c.sub = 0;
      } else if (c.js == Js::kDiv) {
        c.js = Js::kRegexp;
      } else {
        error = "'/' could start a division or a regexp";
        return n;
      }
      break;
    case '<':
      if (s.compare(i, 4, "<!--") == 0) {
        c.st = St::kJSLineCmt;
        c.kw_last = prev;
        return i + 4;
      }
      c.js = Js::kRegexp;
      break;
    case '+':
    case '-':
      if (next == ch) {
        // Postfix right after an operand on the same line, then an operator follows; prefix
        // after an operator or a line break (which ends the statement before a postfix
        // could), then an operand does.
        emit(s.substr(i, 2));
        if (c.js == Js::kDiv && line_start == 0)
          c.js = Js::kDiv;
        else if (c.js == Js::kRegexp || line_start != 0)
          c.js = Js::kRegexp;
        else
          c.js = Js::kUnknown;
        return i + 2;
      }
      c.js = Js::kRegexp;
      break;
    case '(':
      if (c.parens != kParenLost) {
        if (kw_before && c.parens < 8) c.kw_parens |= static_cast<std::uint8_t>(1u << c.parens);
        if ((kw_before && c.parens >= 8) || c.parens == 200)
          c.parens = kParenLost;
        else
          ++c.parens;
      }
      c.js = Js::kRegexp;
      break;
    case ')':
      if (c.parens == kParenLost || c.parens == 0) {
        c.js = Js::kUnknown;
      } else {
        --c.parens;
        bool kw = c.parens < 8 && (c.kw_parens >> c.parens & 1);
        if (c.parens < 8) c.kw_parens &= static_cast<std::uint8_t>(~(1u << c.parens));
        c.js = kw ? Js::kRegexp : Js::kDiv;
      }
      break;
    case ']':
      c.js = Js::kDiv;
      break;
    case '}':
      if (c.tmpl_n != 0 && c.braces == c.tmpl_at[c.tmpl_n - 1]) {
        // The end of a substitution: back in the template literal's text.
        --c.tmpl_n;
        c.tmpl_at[c.tmpl_n] = 0;
        c.st = St::kJSTmpl;
        break;
      }
      if (c.tmpl_n != 0) --c.braces;
      c.js = Js::kUnknown;
      break;
    case '{':
      if (c.tmpl_n != 0) {
        if (c.braces == 0xFF) {
          error = "braces nest too deep inside a JS template literal's substitution";
          return n;
        }
        ++c.braces;
      }
      c.js = Js::kRegexp;
      break;
    default:
      if (IsIdentPart(ch) || (ch == '.' && IsDigit(next))) {
        bool number = IsDigit(ch) || ch == '.';
        std::size_t k = i;
        while (k < n && (IsIdentPart(s[k]) || (number && s[k] == '.')) &&
               s.compare(k, 3, "\xE2\x80\xA8") != 0 && s.compare(k, 3, "\xE2\x80\xA9") != 0 &&
               JSSpaceAt(s, k) == 0)
          ++k;
        std::string_view word = s.substr(i, k - i);
        emit(word);
        const bool keyword = !number && prev != 2;
        // A module's own code is strict and may await at its top: there `await` and `yield`
        // are always keywords. Anywhere else the engine cannot tell.
        const bool module = (c.flag & kModule) && c.delim == Delim::kNone;
        if (keyword && IsRegexpKeyword(word))
          c.js = Js::kRegexp;
        else if (keyword && IsContextualKeyword(word))
          c.js = module && word != "of" ? Js::kRegexp : Js::kUnknown;
        else
          c.js = Js::kDiv;
        c.kw_last = keyword && (word == "if" || word == "while" || word == "for" || word == "with");
        // for await (...): the parens still belong to the for.
        if (keyword && kw_before && word == "await") c.kw_last = 1;
        return k;
      }
      if (ch == '.') c.kw_last = 2;
      c.js = Js::kRegexp;
      break;
  }
  emit(s.substr(i, 1));
  return i + 1;
}

}  // namespace htmltemplate::detail::escaping
