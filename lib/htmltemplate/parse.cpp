// Lexer and recursive-descent parser of the {{ }} action language.
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/base/utf8.h"
#include "lib/htmltemplate/internal.h"

namespace htmltemplate::detail {
namespace {

// Turns template text into parse trees in two passes. The lexer first cuts the whole text into a
// flat token list, applying trim markers, dropping comments and decoding strings as it goes, and
// the parser then walks that list by recursive descent. Control structures nest as child node
// lists, while definitions go into a separate list of trees. Scoping is settled during the walk:
// the parser keeps a stack of variable names and a count of open ranges, so an undefined variable
// or a stray break is refused here. The first error ends either pass, and the parser runs only on
// a token list that was completed.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as letters, so names in UTF-8 pass through whole without being decoded.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

const char* const kFuncs[] = {"and",     "or",   "not",      "len", "index", "slice", "eq",
                              "ne",      "lt",   "le",       "gt",  "ge",    "print", "printf",
                              "println", "html", "urlquery", "js",  "call"};

// Called by Operand only after true, false and nil have been matched, which is why those are not
// in the table. A name absent from it is a parse error, not something left for execution to find.
bool KnownFunc(std::string_view n) {
  for (const char* f : kFuncs)
    if (n == f) return true;
  return false;
}

struct Tok {
  enum Kind {
    kText,
    kLeft,
    kRight,
    kIdent,
    kField,
    kDot,
    kVar,
    kString,
    kNumber,
    // This one is ":=" and kEq below is "="; Pipeline sets Pipe::assign from kEq, so mixing them
    // up would turn declarations into assignments.
    kAssign,
    kEq,
    kBar,
    kLParen,
    kRParen,
    kComma,
    kEOF
  };
  Kind kind = kEOF;
  std::string val;  // text bytes, identifier, field name (without '.'), var, decoded string
  int line = 0;
  // The parser needs this to tell ".a .b" (two operands) from ".a.b" (one chain), and to refuse
  // operands that touch.
  bool space = false;  // white space right before this token
};

// Keeps only views of the name and the source, so both must outlive it; the tokens own their
// strings. line_ moves forward with the scan and gives each token and error its line.
class Lexer {
 public:
  Lexer(std::string_view name, std::string_view src) : name_(name), src_(src) {}

  base::Error Run(std::vector<Tok>& toks) {
    std::size_t pos = 0;
    bool trim_next = false;
    // pos may equal the size, as when the text ends right after "}}": the search then finds
    // nothing, the text is empty and the loop breaks.
    while (pos <= src_.size()) {
      std::size_t open = src_.find("{{", pos);
      std::size_t text_end = open == std::string_view::npos ? src_.size() : open;
      std::string_view text = src_.substr(pos, text_end - pos);
      // The '-' trims only if white space follows it: "{{- 3}}" trims the text to its left and
      // yields 3, while "{{-3}}" trims nothing and yields the number -3.
      bool trim_left = open != std::string_view::npos && open + 3 < src_.size() &&
                       src_[open + 2] == '-' && IsSpace(src_[open + 3]);
      std::string_view kept = text;
      // trim_next was set by the previous action or comment, if that closed with " -}}".
      if (trim_next)
        while (!kept.empty() && IsSpace(kept.front())) kept.remove_prefix(1);
      if (trim_left)
        while (!kept.empty() && IsSpace(kept.back())) kept.remove_suffix(1);
      // The token gets the line of its first kept byte, so newlines trimmed from the front are
      // added. line_ itself then advances over the untrimmed text, as trimmed newlines still
      // count.
      int text_line = line_ + Lines(text.substr(0, kept.data() - text.data()));
      if (!kept.empty()) toks.push_back(Tok{Tok::kText, std::string(kept), text_line, false});
      line_ += Lines(text);
      if (open == std::string_view::npos) break;
      pos = open + 2;
      // Skips the '-' and the one white space character after it, so a comment must start right
      // there to be seen as one.
      if (trim_left) pos += 2;
      int action_line = line_;
      // Comments: {{/* ... */}} with optional trim markers, nothing else inside.
      if (src_.compare(pos, 2, "/*") == 0) {
        std::size_t close = src_.find("*/", pos + 2);
        if (close == std::string_view::npos) return Err(action_line, "unclosed comment");
        // Newlines inside the comment are counted although it yields no token, or later errors
        // would name too low a line.
        line_ += Lines(src_.substr(pos, close - pos));
        pos = close + 2;
        if (src_.compare(pos, 2, "}}") == 0) {
          pos += 2;
          // Has to be cleared as well as set: a comment closed without a trim marker ends the
          // effect of an earlier one.
          trim_next = false;
        } else if (pos < src_.size() && IsSpace(src_[pos]) &&
                   src_.compare(pos + 1, 3, "-}}") == 0) {
          line_ += Lines(src_.substr(pos, 1));
          pos += 4;
          trim_next = true;
        } else {
          return Err(action_line, "comment ends before closing delimiter");
        }
        continue;
      }
      toks.push_back(Tok{Tok::kLeft, "", action_line, false});
      base::Error err = Inside(pos, toks, trim_next);
      if (err) return err;
    }
    // The parser relies on this closing token: Peek falls back to it past the end, and Next never
    // steps beyond it.
    toks.push_back(Tok{Tok::kEOF, "", line_, false});
    return {};
  }

 private:
  static int Lines(std::string_view s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
  }
  base::Error Err(int line, const std::string& msg) const {
    return base::TemplateError("template: " + std::string(name_) + ":" + std::to_string(line) +
                               ": " + msg);
  }

  // Tokens of one action, up to and including its closing delimiter.
  base::Error Inside(std::size_t& pos, std::vector<Tok>& toks, bool& trim_next) {
    // Open parentheses are counted here so that an unbalanced one is reported by the lexer, at the
    // closing delimiter or at the surplus ")".
    int parens = 0;
    bool space = false;
    for (;;) {
      if (pos >= src_.size()) return Err(line_, "unclosed action");
      char c = src_[pos];
      if (IsSpace(c)) {
        // The closing trim marker must be looked for before the white space is skipped, as that
        // space is part of it. In "{{.x -}}" the test succeeds at the space after x; skipping it
        // would leave a bare '-', which is an unexpected character.
        if (src_.compare(pos + 1, 3, "-}}") == 0) {
          line_ += c == '\n';
          pos += 4;
          if (parens > 0) return Err(line_, "unclosed left paren");
          toks.push_back(Tok{Tok::kRight, "", line_, true});
          trim_next = true;
          return {};
        }
        line_ += c == '\n';
        ++pos;
        space = true;
        continue;
      }
      if (src_.compare(pos, 2, "}}") == 0) {
        pos += 2;
        if (parens > 0) return Err(line_, "unclosed left paren");
        toks.push_back(Tok{Tok::kRight, "", line_, space});
        trim_next = false;
        return {};
      }
      Tok t;
      // Set before the token is scanned, so a raw string over several lines carries the line it
      // starts on.
      t.line = line_;
      t.space = space;
      space = false;
      if (c == '"' || c == '`') {
        base::Error err = String(pos, t);
        if (err) return err;
      } else if (c == '\'') {
        base::Error err = Char(pos, t);
        if (err) return err;
      } else if (c == ':' && src_.compare(pos, 2, ":=") == 0) {
        t.kind = Tok::kAssign;
        pos += 2;
      } else if (c == '=') {
        t.kind = Tok::kEq;
        ++pos;
      } else if (c == '|') {
        t.kind = Tok::kBar;
        ++pos;
      } else if (c == '(') {
        t.kind = Tok::kLParen;
        ++parens;
        ++pos;
      } else if (c == ')') {
        if (--parens < 0) return Err(line_, "unexpected right paren");
        t.kind = Tok::kRParen;
        ++pos;
      } else if (c == ',') {
        t.kind = Tok::kComma;
        ++pos;
      } else if (c == '$') {
        // A lone "$" is a valid token too: its value is "$", the name the parser's variable stack
        // starts with.
        std::size_t e = pos + 1;
        while (e < src_.size() && IsAlnum(src_[e])) ++e;
        t.kind = Tok::kVar;
        t.val = std::string(src_.substr(pos, e - pos));
        pos = e;
      } else if (c == '.' && !(pos + 1 < src_.size() && IsDigit(src_[pos + 1]))) {
        std::size_t e = pos + 1;
        while (e < src_.size() && IsAlnum(src_[e])) ++e;
        if (e == pos + 1) {
          t.kind = Tok::kDot;
        } else {
          t.kind = Tok::kField;
          t.val = std::string(src_.substr(pos + 1, e - pos - 1));
        }
        pos = e;
      } else if (IsDigit(c) || c == '.' ||
                 ((c == '-' || c == '+') && pos + 1 < src_.size() &&
                  (IsDigit(src_[pos + 1]) || src_[pos + 1] == '.'))) {
        // Takes in whatever could belong to a number and leaves the checking to Parser::Number. A
        // sign is part of it only right after an exponent letter: "1e-5" is one token, but "1-2"
        // gives 1 and -2, which Pipeline then refuses for the missing space.
        std::size_t e = pos + 1;
        while (e < src_.size() &&
               (IsAlnum(src_[e]) || src_[e] == '.' ||
                ((src_[e] == '+' || src_[e] == '-') && (src_[e - 1] == 'e' || src_[e - 1] == 'E' ||
                                                        src_[e - 1] == 'p' || src_[e - 1] == 'P'))))
          ++e;
        t.kind = Tok::kNumber;
        t.val = std::string(src_.substr(pos, e - pos));
        pos = e;
      } else if (IsAlnum(c)) {
        std::size_t e = pos;
        while (e < src_.size() && IsAlnum(src_[e])) ++e;
        t.kind = Tok::kIdent;
        t.val = std::string(src_.substr(pos, e - pos));
        pos = e;
      } else {
        return Err(line_, std::string("unexpected \"") + c + "\" in command");
      }
      toks.push_back(std::move(t));
    }
  }

  // Decodes the literal at pos into t.val and leaves pos after the closing quote. A backquoted
  // string is copied as it stands and may span lines; a double-quoted one has its escapes resolved
  // and must end on its own line. On an error pos stays where it was.
  base::Error String(std::size_t& pos, Tok& t) {
    char q = src_[pos];
    std::size_t i = pos + 1;
    t.kind = Tok::kString;
    if (q == '`') {
      std::size_t e = src_.find('`', i);
      if (e == std::string_view::npos) return Err(line_, "unterminated raw quoted string");
      t.val = std::string(src_.substr(i, e - i));
      line_ += Lines(t.val);
      pos = e + 1;
      return {};
    }
    for (;;) {
      if (i >= src_.size() || src_[i] == '\n') return Err(line_, "unterminated quoted string");
      char c = src_[i];
      if (c == '"') break;
      if (c == '\\') {
        if (i + 1 >= src_.size()) return Err(line_, "unterminated quoted string");
        char e = src_[i + 1];
        i += 2;
        switch (e) {
          case 'n':
            t.val += '\n';
            break;
          case 't':
            t.val += '\t';
            break;
          case 'r':
            t.val += '\r';
            break;
          case '\\':
            t.val += '\\';
            break;
          case '"':
            t.val += '"';
            break;
          case '\'':
            t.val += '\'';
            break;
          case 'a':
            t.val += '\a';
            break;
          case 'b':
            t.val += '\b';
            break;
          case 'f':
            t.val += '\f';
            break;
          case 'v':
            t.val += '\v';
            break;
          case 'x': {
            // Makes sure both digits are inside the source before from_chars is given a range that
            // ends after them.
            if (i + 2 > src_.size()) return Err(line_, "invalid escape in quoted string");
            unsigned v = 0;
            auto r = std::from_chars(src_.data() + i, src_.data() + i + 2, v, 16);
            // The end pointer shows that both characters were hex digits: "\x4g" stops after the 4
            // and is refused. The byte is appended as it is, so "\xff" gives a single byte and not
            // an encoded character.
            if (r.ptr != src_.data() + i + 2) return Err(line_, "invalid escape in quoted string");
            t.val += static_cast<char>(v);
            i += 2;
            break;
          }
          case 'u':
          case 'U': {
            std::size_t n = e == 'u' ? 4 : 8;
            if (i + n > src_.size()) return Err(line_, "invalid escape in quoted string");
            unsigned long v = 0;
            auto r = std::from_chars(src_.data() + i, src_.data() + i + n, v, 16);
            if (r.ptr != src_.data() + i + n || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000))
              return Err(line_, "invalid escape in quoted string");
            base::utf8::Append(t.val, static_cast<std::uint32_t>(v));
            i += n;
            break;
          }
          default:
            return Err(line_, "invalid escape in quoted string");
        }
        continue;
      }
      t.val += c;
      ++i;
    }
    pos = i + 1;
    return {};
  }

  // A character constant is an integer, as in the language the templates come from.
  base::Error Char(std::size_t& pos, Tok& t) {
    // A backslash skips the character after it, so the quote in '\'' does not end the constant.
    // The skip can carry e past the end of the source, hence the size test before src_[e] is read.
    std::size_t e = pos + 1;
    while (e < src_.size() && src_[e] != '\'' && src_[e] != '\n') e += src_[e] == '\\' ? 2 : 1;
    if (e >= src_.size() || src_[e] != '\'') return Err(line_, "unterminated character constant");
    std::string_view body = src_.substr(pos + 1, e - pos - 1);
    std::uint32_t v = 0;
    if (body.size() == 2 && body[0] == '\\') {
      switch (body[1]) {
        case 'n':
          v = '\n';
          break;
        case 't':
          v = '\t';
          break;
        case '\\':
          v = '\\';
          break;
        case '\'':
          v = '\'';
          break;
        default:
          return Err(line_, "invalid character constant");
      }
    } else if (!body.empty() && body[0] != '\\') {
      // Decode one UTF-8 sequence.
      unsigned char b = static_cast<unsigned char>(body[0]);
      // The lead byte tells the length of the sequence, and the body must be exactly that long, so
      // two characters between the quotes are refused.
      std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      if (body.size() != n) return Err(line_, "invalid character constant");
      // The mask keeps the payload bits of the lead byte, and each further byte adds six. For the
      // bytes C3 A9: n is 2, C3 & 1F is 3, and 3 << 6 | 29 hex gives 233.
      v = n == 1 ? b : b & (0x7F >> n);
      for (std::size_t k = 1; k < n; ++k)
        v = (v << 6) | (static_cast<unsigned char>(body[k]) & 0x3F);
    } else {
      return Err(line_, "invalid character constant");
    }
    // Passed on as decimal text, so Parser::Number handles it like a written integer: 'a' becomes
    // "97".
    t.kind = Tok::kNumber;
    t.val = std::to_string(v);
    pos = e + 1;
    return {};
  }

  std::string_view name_;
  std::string_view src_;
  int line_ = 1;
};

// Walks the token list once, looking ahead with Peek and consuming with Next. Each parsing method
// leaves pos_ after what it parsed, and an error is returned straight up through the callers,
// which makes the parser good for a single Run.
class Parser {
 public:
  Parser(std::string_view name, std::vector<Tok> toks) : name_(name), toks_(std::move(toks)) {}

  // The trees of define and block go to `defs` as each one is completed, so an inner block comes
  // before the definition around it. After an error, `body` and `defs` may hold what was parsed up
  // to then.
  base::Error Run(std::shared_ptr<Tree>& body, std::vector<std::shared_ptr<Tree>>& defs) {
    body = std::make_shared<Tree>();
    body->name = std::string(name_);
    defs_ = &defs;
    // "$" is defined from the start, at the bottom of the stack.
    vars_ = {"$"};
    std::string term;
    base::Error err = List(body->root, term, true);
    if (err) return err;
    // At the top level only the end of the text may end the list; an {{end}} or {{else}} that
    // reaches this point has no control to belong to.
    if (!term.empty()) return Err(line_, "unexpected {{" + term + "}}");
    body->empty = IsEmpty(body->root);
    return {};
  }

 private:
  base::Error Err(int line, const std::string& msg) const {
    return base::TemplateError("template: " + std::string(name_) + ":" + std::to_string(line) +
                               ": " + msg);
  }
  // Looking past the end gives the closing kEOF token, so callers can look several tokens ahead
  // without a bounds check.
  const Tok& Peek(std::size_t ahead = 0) const {
    std::size_t i = pos_ + ahead;
    return i < toks_.size() ? toks_[i] : toks_.back();
  }
  // Records the token's line for errors raised with no token at hand. The reference stays valid
  // after further calls because toks_ does not change during parsing.
  const Tok& Next() {
    const Tok& t = Peek();
    line_ = t.line;
    if (pos_ < toks_.size() - 1) ++pos_;
    return t;
  }
  base::Error ExpectRight(const char* context) {
    const Tok& t = Next();
    if (t.kind != Tok::kRight)
      return Err(t.line, std::string("unexpected ") + Describe(t) + " in " + context);
    return {};
  }
  static std::string Describe(const Tok& t) {
    switch (t.kind) {
      case Tok::kEOF:
        return "EOF";
      case Tok::kRight:
        return "\"}}\"";
      case Tok::kText:
        return "text";
      case Tok::kField:
        return "<." + t.val + ">";
      case Tok::kString:
        return "quoted string";
      default:
        return "\"" + (t.val.empty() ? std::string(Sym(t.kind)) : t.val) + "\"";
    }
  }
  static const char* Sym(Tok::Kind k) {
    switch (k) {
      case Tok::kLeft:
        return "{{";
      case Tok::kDot:
        return ".";
      case Tok::kAssign:
        return ":=";
      case Tok::kEq:
        return "=";
      case Tok::kBar:
        return "|";
      case Tok::kLParen:
        return "(";
      case Tok::kRParen:
        return ")";
      case Tok::kComma:
        return ",";
      default:
        return "?";
    }
  }

  // Looks at nodes, not at the source: comments and definitions leave none, so a text made up of
  // definitions and blank lines counts as empty. A single action makes it non-empty, whatever it
  // would print.
  static bool IsEmpty(const std::vector<Node>& nodes) {
    for (const Node& n : nodes) {
      if (n.kind != Node::Kind::kText) return false;
      for (char c : n.text)
        if (!IsSpace(c)) return false;
    }
    return true;
  }

  // Parses nodes until {{end}} or {{else}} (term = "end"/"else", the keyword consumed) or
  // EOF (term empty).
  base::Error List(std::vector<Node>& out, std::string& term, bool top) {
    for (;;) {
      const Tok& t = Next();
      if (t.kind == Tok::kEOF) {
        term.clear();
        return {};
      }
      if (t.kind == Tok::kText) {
        AppendText(out, t.val, t.line);
        continue;
      }
      // t is "{{"
      int line = t.line;
      const Tok& k = Peek();
      if (k.kind == Tok::kIdent) {
        const std::string& w = k.val;
        if (w == "end" || w == "else") {
          Next();
          term = w;
          // Only "end" has its "}}" consumed here. After "else" the caller has to look at the next
          // token first, since it may be the "if" or "with" of a chained control.
          if (w == "end") {
            base::Error err = ExpectRight("end");
            if (err) return err;
          }
          return {};
        }
        if (w == "if" || w == "with" || w == "range") {
          Next();
          Node n;
          base::Error err = Control(w, line, n);
          if (err) return err;
          out.push_back(std::move(n));
          continue;
        }
        if (w == "define") {
          Next();
          // `top` is true only for the list started by Run, so a define inside a control, a block
          // or another define is refused. A block may stand anywhere.
          if (!top) return Err(line, "unexpected <define> in command");
          base::Error err = Define(line, nullptr);
          if (err) return err;
          continue;
        }
        if (w == "block") {
          Next();
          Node n;
          base::Error err = Define(line, &n);
          if (err) return err;
          out.push_back(std::move(n));
          continue;
        }
        if (w == "template") {
          Next();
          Node n;
          base::Error err = TemplateCall(line, n);
          if (err) return err;
          out.push_back(std::move(n));
          continue;
        }
        if (w == "break" || w == "continue") {
          Next();
          if (rangeDepth_ == 0) return Err(line, "{{" + w + "}} outside {{range}}");
          base::Error err = ExpectRight(w.c_str());
          if (err) return err;
          Node n;
          n.kind = w == "break" ? Node::Kind::kBreak : Node::Kind::kContinue;
          n.line = line;
          out.push_back(std::move(n));
          continue;
        }
      }
      // Anything that is not a keyword is an action. The "{{" is consumed and Pipeline takes the
      // rest, including the "}}".
      Node n;
      n.kind = Node::Kind::kAction;
      n.line = line;
      std::shared_ptr<Pipe> p;
      base::Error err = Pipeline("command", line, p, false);
      if (err) return err;
      n.pipe = std::move(p);
      out.push_back(std::move(n));
    }
  }

  // Nesting of controls and parentheses, bounded so that hostile text cannot exhaust the stack.
  static constexpr int kMaxNesting = 200;
  // Counts a level for as long as it lives, so every return path, errors included, gives the level
  // back.
  struct Nest {
    int& d;
    explicit Nest(int& depth) : d(depth) { ++d; }
    ~Nest() { --d; }
  };

  // Parses from after the keyword through the matching {{end}}, both branches included.
  base::Error Control(const std::string& w, int line, Node& n) {
    Nest nest(nesting_);
    if (nesting_ > kMaxNesting) return Err(line, "nesting too deep");
    n.kind = w == "if" ? Node::Kind::kIf : w == "with" ? Node::Kind::kWith : Node::Kind::kRange;
    n.line = line;
    // Taken before the pipeline, so that a variable declared in it, as in {{if $x := .a}}, is
    // dropped at the matching end along with those declared in the branches.
    std::size_t mark = vars_.size();
    std::shared_ptr<Pipe> p;
    base::Error err = Pipeline(w.c_str(), line, p, n.kind == Node::Kind::kRange);
    if (err) return err;
    n.pipe = std::move(p);
    if (n.kind == Node::Kind::kRange) ++rangeDepth_;
    std::string term;
    err = List(n.list, term, false);
    // Lowered before the else branch is parsed: a {{break}} there belongs to an enclosing range,
    // or is refused if there is none.
    if (n.kind == Node::Kind::kRange) --rangeDepth_;
    if (err) return err;
    if (term.empty()) return Err(line_, "unexpected EOF");
    if (term == "else") {
      // {{else if ...}} / {{else with ...}}: an inner control sharing our {{end}}.
      const Tok& k = Peek();
      if (n.kind != Node::Kind::kRange && k.kind == Tok::kIdent &&
          (k.val == "if" || k.val == "with")) {
        std::string inner = k.val;
        int inner_line = k.line;
        Next();
        Node in;
        // The inner control consumes the shared {{end}}, so none is expected here afterwards. This
        // level stays open meanwhile, so each link of an else-if chain counts towards kMaxNesting:
        // one top-level if can have at most 199 of them.
        err = Control(inner, inner_line, in);
        if (err) return err;
        n.else_list.push_back(std::move(in));
      } else {
        err = ExpectRight("else");
        if (err) return err;
        err = List(n.else_list, term, false);
        if (err) return err;
        if (term.empty()) return Err(line_, "unexpected EOF");
        if (term == "else") return Err(line_, "expected end; found {{else}}");
      }
    }
    vars_.resize(mark);
    return {};
  }

  base::Error QuotedName(int line, const char* context, std::string& name) {
    const Tok& t = Next();
    if (t.kind != Tok::kString)
      return Err(line, std::string("unexpected ") + Describe(t) + " in " + context);
    name = t.val;
    return {};
  }

  // {{define "x"}}...{{end}}, or with `call` set {{block "x" pipe}}...{{end}}.
  base::Error Define(int line, Node* call) {
    std::string name;
    base::Error err = QuotedName(line, call ? "block clause" : "define clause", name);
    if (err) return err;
    std::shared_ptr<Pipe> p;
    if (call != nullptr) {
      if (Peek().kind != Tok::kRight) {
        // Parsed while the surrounding variables are still in vars_, as the argument of the block
        // is evaluated outside its body.
        err = Pipeline("block", line, p, false);
        if (err) return err;
      } else {
        Next();
      }
    } else {
      err = ExpectRight("define clause");
      if (err) return err;
    }
    auto tree = std::make_shared<Tree>();
    tree->name = name;
    // The body is a separate template: it sees only "$", and a range around a block does not count
    // for a {{break}} inside it. Both are put back before the error check, so the text after it
    // continues in the old scope.
    std::vector<std::string> saved = std::move(vars_);
    int saved_range = rangeDepth_;
    vars_ = {"$"};
    rangeDepth_ = 0;
    std::string term;
    err = List(tree->root, term, false);
    vars_ = std::move(saved);
    rangeDepth_ = saved_range;
    if (err) return err;
    if (term != "end") return Err(line_, term.empty() ? "unexpected EOF" : "unexpected {{else}}");
    tree->empty = IsEmpty(tree->root);
    defs_->push_back(std::move(tree));
    if (call != nullptr) {
      call->kind = Node::Kind::kTemplate;
      call->line = line;
      call->text = name;
      call->pipe = std::move(p);
    }
    return {};
  }

  base::Error TemplateCall(int line, Node& n) {
    n.kind = Node::Kind::kTemplate;
    n.line = line;
    base::Error err = QuotedName(line, "template clause", n.text);
    if (err) return err;
    // With no argument n.pipe stays null.
    if (Peek().kind == Tok::kRight) {
      Next();
      return {};
    }
    std::shared_ptr<Pipe> p;
    err = Pipeline("template clause", line, p, false);
    if (err) return err;
    n.pipe = std::move(p);
    return {};
  }

  // A pipeline up to "}}" (or ")" when `paren`), with its optional declaration.
  base::Error Pipeline(const char* context, int line, std::shared_ptr<Pipe>& out, bool range,
                       bool paren = false) {
    auto p = std::make_shared<Pipe>();
    p->line = line;
    // Declarations: $x := / $x = / (range) $i, $a :=
    if (Peek().kind == Tok::kVar) {
      const Tok& a = Peek(1);
      if (a.kind == Tok::kAssign || a.kind == Tok::kEq) {
        p->decl.push_back(Peek().val);
        p->assign = a.kind == Tok::kEq;
        // Steps over the variable and the operator. Both were read before this point; a variable
        // not followed by an operator is left in place for Operand.
        Next();
        Next();
      } else if (a.kind == Tok::kComma && range && Peek(2).kind == Tok::kVar &&
                 (Peek(3).kind == Tok::kAssign || Peek(3).kind == Tok::kEq)) {
        p->decl.push_back(Peek().val);
        p->decl.push_back(Peek(2).val);
        p->assign = Peek(3).kind == Tok::kEq;
        for (int i = 0; i < 4; ++i) Next();
      }
      // "=" needs a variable that already exists, whereas ":=" may reuse a name and then shadows
      // the older one.
      if (p->assign) {
        for (const std::string& v : p->decl)
          if (!Defined(v)) return Err(line, "undefined variable \"" + v + "\"");
      }
    }
    // One pass per command. A '|' leads to the next one, and the closing token is consumed before
    // the loop ends.
    for (;;) {
      Cmd cmd;
      for (;;) {
        const Tok& t = Peek();
        if (t.kind == Tok::kRight || t.kind == Tok::kBar || (t.kind == Tok::kRParen && paren) ||
            t.kind == Tok::kEOF)
          break;
        // Refuses operands that touch, such as "a""b". An opening parenthesis is exempt, so
        // print(.x) is accepted.
        if (!cmd.args.empty() && !t.space && t.kind != Tok::kLParen)
          return Err(t.line, "missing space?");
        Arg a;
        base::Error err = Operand(a, context);
        if (err) return err;
        cmd.args.push_back(std::move(a));
      }
      if (cmd.args.empty()) return Err(Peek().line, "missing value for " + std::string(context));
      // Counted from 1 and set before the check, as CheckCmd puts it into its message.
      stage_ = static_cast<int>(p->cmds.size()) + 1;
      base::Error err = CheckCmd(cmd, p->cmds.empty());
      if (err) return err;
      p->cmds.push_back(std::move(cmd));
      const Tok& t = Next();
      if (t.kind == Tok::kBar) continue;
      if (t.kind == Tok::kEOF) return Err(t.line, "unclosed action");
      break;
    }
    // New names are added only after the commands have been parsed, so in {{$x := $x}} the
    // right-hand side means an outer $x and is an error if there is none.
    if (!p->assign)
      for (const std::string& v : p->decl) vars_.push_back(v);
    out = std::move(p);
    return {};
  }

  // Refuses commands that could not be run whatever the data. Arguments are allowed after a
  // function, a field or a variable with a chain, since only the data can show whether the latter
  // two can be called: ".f 1" and "$x.f 1" pass, "$x 1" and "3 1" do not.
  base::Error CheckCmd(const Cmd& cmd, bool first) {
    const Arg& a = cmd.args[0];
    if (a.kind == Arg::Kind::kLiteral && a.literal.kind() == Value::Kind::kEmpty &&
        cmd.args.size() == 1)
      return Err(line_, "nil is not a command");
    if (a.kind != Arg::Kind::kFunc && cmd.args.size() > 1 &&
        !(a.kind == Arg::Kind::kField || (a.kind == Arg::Kind::kVar && !a.chain.empty())))
      return Err(line_, "can't give argument to non-function");
    // A later stage is handed the result of the one before it, which a literal cannot take: "{{.x
    // | 3}}" fails at stage 2.
    if (!first && a.kind == Arg::Kind::kLiteral)
      return Err(line_, "non executable command in pipeline stage " + std::to_string(stage_));
    return {};
  }

  // Compares names only; shadowed duplicates do not matter for this test.
  bool Defined(const std::string& v) const {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
      if (*it == v) return true;
    return false;
  }

  base::Error Operand(Arg& a, const char* context) {
    const Tok t = Next();
    switch (t.kind) {
      case Tok::kDot:
        a.kind = Arg::Kind::kDot;
        break;
      case Tok::kField:
        a.kind = Arg::Kind::kField;
        a.chain.push_back(t.val);
        break;
      case Tok::kVar:
        if (!Defined(t.val)) return Err(t.line, "undefined variable \"" + t.val + "\"");
        a.kind = Arg::Kind::kVar;
        a.name = t.val;
        break;
      case Tok::kString:
        a.kind = Arg::Kind::kLiteral;
        a.literal = Value(t.val);
        break;
      case Tok::kNumber: {
        a.kind = Arg::Kind::kLiteral;
        base::Error err = Number(t, a.literal);
        if (err) return err;
        break;
      }
      case Tok::kIdent:
        // Assumed for true, false and nil; the function branch below overrides it.
        a.kind = Arg::Kind::kLiteral;
        if (t.val == "true" || t.val == "false") {
          a.literal = Value(t.val == "true");
        } else if (t.val == "nil") {
          a.literal = Value();
        } else if (KnownFunc(t.val)) {
          a.kind = Arg::Kind::kFunc;
          a.name = t.val;
        } else {
          return Err(t.line, "function \"" + t.val + "\" not defined");
        }
        break;
      case Tok::kLParen: {
        // Lives until the end of this case, so parentheses within parentheses add up in the same
        // counter as the controls.
        Nest nest(nesting_);
        if (nesting_ > kMaxNesting) return Err(t.line, "nesting too deep");
        a.kind = Arg::Kind::kPipe;
        std::shared_ptr<Pipe> p;
        base::Error err = Pipeline("parenthesized pipeline", t.line, p, false, true);
        if (err) return err;
        // Tested after parsing, because Pipeline accepts a declaration wherever it is called.
        if (!p->decl.empty())
          return Err(t.line, "unexpected declaration in parenthesized pipeline");
        a.pipe = std::move(p);
        break;
      }
      default:
        return Err(t.line, "unexpected " + Describe(t) + " in " + context);
    }
    // Field chain glued to the operand: .a.b, $x.a, (pipe).a
    while (Peek().kind == Tok::kField && !Peek().space) {
      if (a.kind == Arg::Kind::kLiteral || a.kind == Arg::Kind::kFunc)
        return Err(Peek().line, "unexpected . after term");
      a.chain.push_back(Next().val);
    }
    // "..a" is lexed as a dot and a glued field; it becomes the same operand as ".a".
    if (a.kind == Arg::Kind::kDot && !a.chain.empty()) a.kind = Arg::Kind::kField;
    return {};
  }

  // Converts the token to a signed 64-bit integer or, if it has a '.' or a decimal exponent, to a
  // double. Underscores are dropped first, so 1_000 is 1000.
  base::Error Number(const Tok& t, Value& out) {
    std::string s;
    for (char c : t.val)
      if (c != '_') s += c;
    const char* b = s.c_str();
    char* end = nullptr;
    std::size_t sign_len = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    // Found out first because 'e' is a digit in hex: 0x1e is the integer 30, not a float with an
    // exponent.
    bool hex = s.size() > sign_len + 1 && s[sign_len] == '0' &&
               (s[sign_len + 1] == 'x' || s[sign_len + 1] == 'X');
    bool is_float = !hex && s.find_first_of(".eE") != std::string::npos;
    if (!is_float) {
      std::string digits = s;
      bool neg = false;
      std::size_t i = 0;
      if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        neg = digits[0] == '-';
        i = 1;
      }
      int base = 10;
      // A leading zero followed by more digits means octal: 0755 is 493, and 08 is refused because
      // 8 is no octal digit. A plain "0" has nothing after it and stays decimal.
      if (digits.size() > i + 1 && digits[i] == '0') {
        char x = digits[i + 1];
        if (x == 'x' || x == 'X')
          base = 16, i += 2;
        else if (x == 'o' || x == 'O')
          base = 8, i += 2;
        else if (x == 'b' || x == 'B')
          base = 2, i += 2;
        else
          base = 8, i += 1;
      }
      std::uint64_t v = 0;
      auto r = std::from_chars(digits.data() + i, digits.data() + digits.size(), v, base);
      // The whole text must be used up, so "12ab" is an error and not 12.
      if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || i == digits.size())
        return Err(t.line, "bad number syntax: \"" + t.val + "\"");
      // The magnitude is parsed unsigned since the negative side reaches one further:
      // 9223372036854775808 is out of range, but with a minus sign it is the smallest integer.
      if ((!neg && v > static_cast<std::uint64_t>(INT64_MAX)) ||
          (neg && v > static_cast<std::uint64_t>(INT64_MAX) + 1))
        return Err(t.line, "number out of range: \"" + t.val + "\"");
      // Negated while still unsigned, because that smallest value has no positive counterpart in
      // int64_t.
      std::int64_t iv = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
      out = Value(iv);
      return {};
    }
    double d = std::strtod(b, &end);
    // strtod stops at the first character it cannot use, so anything left over, as in "1.2.3",
    // makes the number invalid.
    if (end != b + s.size()) return Err(t.line, "bad number syntax: \"" + t.val + "\"");
    out = Value(d);
    return {};
  }

  std::string_view name_;
  std::vector<Tok> toks_;
  std::size_t pos_ = 0;
  int line_ = 1;
  int rangeDepth_ = 0;
  int stage_ = 0;
  int nesting_ = 0;
  // Names in scope, innermost last; Control cuts it back to its mark and Define swaps it out for
  // the body.
  std::vector<std::string> vars_;
  // Borrowed from the caller of Run, which must keep it alive during the parse.
  std::vector<std::shared_ptr<Tree>>* defs_ = nullptr;
};

}  // namespace

base::Error Parse(std::string_view name, std::string_view text, std::shared_ptr<Tree>& body,
                  std::vector<std::shared_ptr<Tree>>& defs) {
  std::vector<Tok> toks;
  Lexer lex(name, text);
  base::Error err = lex.Run(toks);
  if (err) return err;
  // The parser takes over the tokens, and the trees keep strings of their own, so `name` and
  // `text` are needed only until this returns.
  Parser p(name, std::move(toks));
  return p.Run(body, defs);
}

}  // namespace htmltemplate::detail
