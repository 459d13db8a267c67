// The JS side of the analysis's reading of template text: JS code token by token, as far as
// telling a regexp from a division, comments from code and a template literal's text from its
// substitutions needs.
//
// Comments are taken where browsers take them in classic scripts and event handlers: "//",
// "/*", "<!--" anywhere, "-->" at the start of a line (after blanks and comments only), and
// "#!" at the very start of the script. The engine drops them from element content, so the
// browser never sees them there; in attribute values it must agree with the browser about
// where code resumes.
//
// Whether a '/' starts a regexp or a division depends on the token before it, as the grammar
// has it: after an operand (a name, a private name, a literal, ')' of a call, ']') a division;
// after an operator, a keyword that takes an operand, '(' or "..." a regexp. After ')' it
// depends on what the parens belong to: followed for if/while/for/with up to eight levels
// deep. After '}' it depends on whether a block or an expression ended, which the engine
// does not follow: a '/' there (or after a ')' it lost track of) refuses the template, as does
// one after a contextual keyword (await, yield, of) whose reading the engine cannot know.
#include <cstdint>
#include <string>

#include "lib/base/ascii.h"
#include "lib/htmltemplate/detail/text_machine.h"

namespace htmltemplate::detail::escaping {
namespace {

bool IsLineSeparator(std::string_view s, std::size_t i) {
  return s.compare(i, 3, "\xE2\x80\xA8") == 0 || s.compare(i, 3, "\xE2\x80\xA9") == 0;
}

// The end of the name or number that starts at s[i].
std::size_t WordEnd(std::string_view s, std::size_t i, bool number) {
  std::size_t k = i;
  while (k < s.size() && (IsIdentPart(s[k]) || (number && s[k] == '.')) && !IsLineSeparator(s, k) &&
         JSSpaceAt(s, k) == 0)
    ++k;
  return k;
}

}  // namespace

// One token of JS code from s[i], or the white space before one; returns the index after it.
std::size_t TextMachine::JSExpr(Ctx& c, std::string_view s, std::size_t i, std::string* out) {
  const char ch = s[i];
  std::size_t w = base::ascii::IsSpace(ch) ? 1 : JSSpaceAt(s, i);
  if (w != 0) {
    // White space separates tokens and keeps a line's start, where "-->" opens a comment;
    // a line break makes one.
    if (out) out->append(s.substr(i, w));
    if (ch == '\n' || ch == '\r' || c.js_at == JsAt::kScriptStart) c.js_at = JsAt::kLineStart;
    return i + w;
  }
  if (IsLineSeparator(s, i)) {
    if (out) out->append(s.substr(i, 3));
    c.js_at = JsAt::kLineStart;
    return i + 3;
  }
  const JsAt line_start = c.js_at;
  const JsLast prev = c.kw_last;
  c.js_at = JsAt::kMid;
  c.kw_last = JsLast::kOther;
  const char next = i + 1 < s.size() ? s[i + 1] : '\0';
  if ((line_start == JsAt::kScriptStart && ch == '#' && next == '!') ||
      (line_start != JsAt::kMid && s.compare(i, 3, "-->") == 0)) {
    c.st = St::kJSLineCmt;
    c.kw_last = prev;  // comments leave it as it was
    return i + (ch == '#' ? 2 : 3);
  }
  if (ch == '#' && IsIdentPart(next)) {
    // A private name (#in, #typeof): a name, never the keyword it is spelled like.
    std::size_t k = WordEnd(s, i + 1, false);
    if (out) out->append(s.substr(i, k - i));
    c.js = Js::kDiv;
    return k;
  }
  if (s.compare(i, 3, "...") == 0) {
    // Spread and rest: an operand follows, and a word there is a name or a keyword by its
    // spelling, not a property as after a single '.'.
    if (out) out->append(s.substr(i, 3));
    c.js = Js::kRegexp;
    return i + 3;
  }
  if (IsIdentPart(ch) || (ch == '.' && IsDigit(next))) return JSWord(c, s, i, prev, out);
  return JSPunctuator(c, s, i, line_start, prev, out);
}

// A name, keyword or number from s[i].
std::size_t TextMachine::JSWord(Ctx& c, std::string_view s, std::size_t i, JsLast prev,
                                std::string* out) {
  const bool number = IsDigit(s[i]) || s[i] == '.';
  const std::size_t k = WordEnd(s, i, number);
  std::string_view word = s.substr(i, k - i);
  if (out) out->append(word);
  const bool keyword = !number && prev != JsLast::kDot;
  // A module's own code is strict and may await at its top: there `await` and `yield` are
  // always keywords. Anywhere else the engine cannot tell.
  const bool module = (c.flag & kModule) && c.delim == Delim::kNone;
  if (keyword && IsRegexpKeyword(word))
    c.js = Js::kRegexp;
  else if (keyword && IsContextualKeyword(word))
    c.js = module && word != "of" ? Js::kRegexp : Js::kUnknown;
  else
    c.js = Js::kDiv;
  if (keyword && (word == "if" || word == "while" || word == "for" || word == "with"))
    c.kw_last = JsLast::kParenKeyword;
  // for await (...): the parens still belong to the for.
  if (keyword && prev == JsLast::kParenKeyword && word == "await")
    c.kw_last = JsLast::kParenKeyword;
  return k;
}

// A punctuator, a quote or a comment's start at s[i].
std::size_t TextMachine::JSPunctuator(Ctx& c, std::string_view s, std::size_t i, JsAt line_start,
                                      JsLast prev, std::string* out) {
  const char ch = s[i];
  const char next = i + 1 < s.size() ? s[i + 1] : '\0';
  std::size_t len = 1;
  switch (ch) {
    case '"':
    case '\'':
    case '`':
      c.st = ch == '"' ? St::kJSDq : ch == '\'' ? St::kJSSq : St::kJSTmpl;
      break;
    case '/':
      return JSSlash(c, s, i, line_start, prev, out);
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
        len = 2;
        c.js = line_start != JsAt::kMid || c.js == Js::kRegexp ? Js::kRegexp
               : c.js == Js::kDiv                              ? Js::kDiv
                                                               : Js::kUnknown;
        break;
      }
      c.js = Js::kRegexp;
      break;
    case '(':
    case ')':
      JSParen(c, ch == '(', prev == JsLast::kParenKeyword);
      break;
    case '{':
    case '}':
      if (!JSBrace(c, ch == '{')) return s.size();
      break;
    case ']':
      c.js = Js::kDiv;
      break;
    default:
      // An operator, or '.' before a property (optional chaining's "?." too).
      if (ch == '.') c.kw_last = JsLast::kDot;
      c.js = Js::kRegexp;
      break;
  }
  if (out) out->append(s.substr(i, len));
  return i + len;
}

// A '/': a comment's start, a regexp's or a division.
std::size_t TextMachine::JSSlash(Ctx& c, std::string_view s, std::size_t i, JsAt line_start,
                                 JsLast prev, std::string* out) {
  const char next = i + 1 < s.size() ? s[i + 1] : '\0';
  if (next == '/' || next == '*') {
    c.st = next == '/' ? St::kJSLineCmt : St::kJSBlockCmt;
    c.js_at = line_start != JsAt::kMid ? JsAt::kLineStart : JsAt::kMid;
    c.cmt_break = false;
    c.kw_last = prev;  // comments leave it as it was
    return i + 2;
  }
  if (c.js == Js::kUnknown) {
    error = "'/' could start a division or a regexp";
    return s.size();
  }
  if (c.js == Js::kRegexp) {
    c.st = St::kJSRegexp;
    c.re_class = false;
  }
  c.js = Js::kRegexp;  // after a division an operand follows
  if (out) out->push_back('/');
  return i + 1;
}

// Parens: after the ')' of if/while/for/with a regexp may follow, after any other a division.
void TextMachine::JSParen(Ctx& c, bool open, bool after_keyword) {
  if (open) {
    if (c.parens != kParenLost) {
      if (after_keyword && c.parens < 8) c.kw_parens |= static_cast<std::uint8_t>(1u << c.parens);
      if ((after_keyword && c.parens >= 8) || c.parens == 200)
        c.parens = kParenLost;
      else
        ++c.parens;
    }
    c.js = Js::kRegexp;
    return;
  }
  if (c.parens == kParenLost || c.parens == 0) {
    c.js = Js::kUnknown;
    return;
  }
  --c.parens;
  const bool kw = c.parens < 8 && (c.kw_parens >> c.parens & 1);
  if (c.parens < 8) c.kw_parens &= static_cast<std::uint8_t>(~(1u << c.parens));
  c.js = kw ? Js::kRegexp : Js::kDiv;
}

// Braces, counted inside a template literal's substitution, whose own '}' goes back to the
// literal's text. False with `error` when they nest too deep to count.
bool TextMachine::JSBrace(Ctx& c, bool open) {
  if (open) {
    if (c.tmpl_n != 0) {
      if (c.braces == 0xFF) {
        error = "braces nest too deep inside a JS template literal's substitution";
        return false;
      }
      ++c.braces;
    }
    c.js = Js::kRegexp;
    return true;
  }
  if (c.tmpl_n != 0 && c.braces == c.tmpl_at[c.tmpl_n - 1]) {
    --c.tmpl_n;
    c.tmpl_at[c.tmpl_n] = 0;
    c.st = St::kJSTmpl;
    return true;
  }
  if (c.tmpl_n != 0) --c.braces;
  c.js = Js::kUnknown;  // a block's end or an object literal's: the engine cannot tell
  return true;
}

}  // namespace htmltemplate::detail::escaping
