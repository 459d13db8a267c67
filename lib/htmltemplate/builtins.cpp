// The predefined functions of the template language, over evaluated arguments, with the
// semantics and error texts of Go's text/template.
#include "lib/htmltemplate/detail/builtins.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "lib/base/utf8.h"
#include "lib/htmltemplate/detail/chars.h"
#include "lib/htmltemplate/detail/print.h"

namespace htmltemplate::detail {
namespace {

// The text the predefined escapers (html, js, urlquery) work on: a lone string as it is,
// otherwise the arguments printed as print does, a missing value as "<no value>".
std::string EscaperArgs(const std::vector<Value>& vals) {
  if (vals.size() == 1 && vals[0].kind() == Value::Kind::kText)
    return std::string(vals[0].AsText());
  std::string s;
  bool prev_str = false;
  for (std::size_t i = 0; i < vals.size(); ++i) {
    const Value& v = vals[i];
    const bool nil = v.kind() == Value::Kind::kEmpty;
    const bool str = nil || v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kHTML;
    if (i > 0 && !str && !prev_str) s += ' ';
    if (nil)
      s += "<no value>";
    else
      AppendPrintNil(s, v, true);
    prev_str = str;
  }
  return s;
}

// html: the five markup characters become references, NUL the replacement character.
std::string HTMLEscaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Non-ASCII code points that js writes as backslash-u escapes: separators and spaces other than
// U+0020, controls, format characters, private use and noncharacters. (Unassigned code
// points, which no table here knows, pass as they are.)
bool NotPrintable(std::uint32_t r) {
  struct Range {
    std::uint32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF}};
  if ((r & 0xFFFE) == 0xFFFE) return true;  // U+xFFFE, U+xFFFF
  for (const Range& g : kRanges)
    if (r >= g.lo && r <= g.hi) return true;
  return false;
}

// js: backslash and quotes escaped with a backslash, < > & = and controls as backslash-u00XX, other
// code points as they are unless they are not printable.
std::string JSEscaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "\\'";
          break;
        case '"':
          out += "\\\"";
          break;
        case '<':
          out += "\\u003C";
          break;
        case '>':
          out += "\\u003E";
          break;
        case '&':
          out += "\\u0026";
          break;
        case '=':
          out += "\\u003D";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHexUpper[c >> 4];
            out += kHexUpper[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    std::uint32_t r = 0;
    const std::size_t n = base::utf8::Decode(s, i, r);
    if (n == 0) {  // a byte of no valid sequence stays as it is
      out += static_cast<char>(c);
      continue;
    }
    if (NotPrintable(r)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r));
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n - 1;
  }
  return out;
}

// urlquery: a query component; space becomes '+', all but unreserved bytes %XX.
std::string QueryEscaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (IsURLUnreserved(ch)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      base::ascii::AppendPercentEncoded(out, c);
    }
  }
  return out;
}

// A value as print shows it, for error texts.
std::string PrintOf(const Value& v) {
  std::string s;
  AppendPrintNil(s, v, true);
  return s;
}

// The kinds comparison tells apart: a missing value, the basic kinds, and the composite
// ones (a record or an instant is a struct; lists and maps are never comparable).
enum class CmpKind { kNil, kBool, kInt, kFloat, kString, kStruct, kList, kMap };
CmpKind KindOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kEmpty:
      return CmpKind::kNil;
    case Value::Kind::kBool:
      return CmpKind::kBool;
    case Value::Kind::kInt:
      return CmpKind::kInt;
    case Value::Kind::kDouble:
      return CmpKind::kFloat;
    case Value::Kind::kText:
    case Value::Kind::kHTML:
      return CmpKind::kString;
    case Value::Kind::kList:
      return CmpKind::kList;
    case Value::Kind::kMap:
      return CmpKind::kMap;
    case Value::Kind::kRecord:
    case Value::Kind::kTime:
      return CmpKind::kStruct;
  }
  return CmpKind::kNil;
}
bool Basic(CmpKind k) { return k >= CmpKind::kBool && k <= CmpKind::kString; }

// eq: a missing value equals only a missing value; otherwise both must be of one basic
// kind (1 and 1.0 are not), or structs (records field by field, instants by instant).
base::Error Equal(const Value& a, const Value& b, bool& same) {
  const CmpKind ka = KindOf(a), kb = KindOf(b);
  same = false;
  if (ka == CmpKind::kNil || kb == CmpKind::kNil) {
    same = ka == kb;
    return {};
  }
  if (ka != kb) {
    if (Basic(ka) || Basic(kb)) return base::Error("incompatible types for comparison");
    return base::Error("non-comparable types " + PrintOf(a) + ": " + GoTypeName(a) + ", " +
                       GoTypeName(b) + ": " + PrintOf(b));
  }
  switch (ka) {
    case CmpKind::kBool:
      same = a.AsBool() == b.AsBool();
      return {};
    case CmpKind::kInt:
      same = a.AsInt() == b.AsInt();
      return {};
    case CmpKind::kFloat:
      same = a.AsDouble() == b.AsDouble();
      return {};
    case CmpKind::kString:
      same = a.AsText() == b.AsText();
      return {};
    case CmpKind::kStruct: {
      if (a.kind() != b.kind()) return {};
      if (a.kind() == Value::Kind::kTime) {
        same = a.AsTime().sec == b.AsTime().sec && a.AsTime().nsec == b.AsTime().nsec;
        return {};
      }
      const RecordType* t = a.RecordTypeIfAny();
      if (t != b.RecordTypeIfAny()) return {};
      same = true;
      for (std::size_t i = 0; i < t->fields.size() && same; ++i) {
        Value x = t->field(a.RecordData(), i), y = t->field(b.RecordData(), i);
        if (KindOf(x) == CmpKind::kList || KindOf(x) == CmpKind::kMap)
          return base::Error("non-comparable type " + PrintOf(b) + ": " + GoTypeName(b));
        if (base::Error e = Equal(x, y, same)) return e;
      }
      return {};
    }
    default:
      return base::Error("non-comparable type " + PrintOf(b) + ": " + GoTypeName(b));
  }
}

// lt: both of one basic kind other than bool.
base::Error Less(const Value& a, const Value& b, bool& less) {
  const CmpKind ka = KindOf(a), kb = KindOf(b);
  less = false;
  if (!Basic(ka) || !Basic(kb)) return base::Error("invalid type for comparison");
  if (ka != kb) return base::Error("incompatible types for comparison");
  switch (ka) {
    case CmpKind::kInt:
      less = a.AsInt() < b.AsInt();
      return {};
    case CmpKind::kFloat:
      less = a.AsDouble() < b.AsDouble();
      return {};
    case CmpKind::kString:
      less = a.AsText() < b.AsText();
      return {};
    default:
      return base::Error("invalid type for comparison");
  }
}

// slice x i j k: x[i:j:k] of a list or text (no third index for text); an index must be an
// integer within 0 and the length. Trusted markup sliced is plain text: a cut through a
// tag or a reference is no longer the markup that was trusted.
base::Error Slice(const std::vector<Value>& vals, Value& out) {
  const Value& item = vals[0];
  const std::size_t indexes = vals.size() - 1;
  if (item.kind() == Value::Kind::kEmpty) return base::Error("slice of untyped nil");
  if (indexes > 3) return base::Error("too many slice indexes: " + std::to_string(indexes));
  const bool text = item.kind() == Value::Kind::kText || item.kind() == Value::Kind::kHTML;
  if (text && indexes == 3) return base::Error("cannot 3-index slice a string");
  if (!text && item.kind() != Value::Kind::kList)
    return base::Error("can't slice item of type " + GoTypeName(item));
  const std::size_t len = item.Len();
  std::size_t idx[3] = {0, len, len};
  for (std::size_t i = 0; i < indexes; ++i) {
    const Value& x = vals[i + 1];
    if (x.kind() == Value::Kind::kEmpty) return base::Error("cannot index slice/array with nil");
    if (x.kind() != Value::Kind::kInt)
      return base::Error("cannot index slice/array with type " + GoTypeName(x));
    if (x.AsInt() < 0 || static_cast<std::uint64_t>(x.AsInt()) > len)
      return base::Error("index out of range: " + std::to_string(x.AsInt()));
    idx[i] = static_cast<std::size_t>(x.AsInt());
  }
  if (idx[0] > idx[1])
    return base::Error("invalid slice index: " + std::to_string(idx[0]) + " > " +
                       std::to_string(idx[1]));
  if (indexes == 3 && idx[1] > idx[2])
    return base::Error("invalid slice index: " + std::to_string(idx[1]) + " > " +
                       std::to_string(idx[2]));
  if (text) {
    out = Value(std::string(item.AsText().substr(idx[0], idx[1] - idx[0])));
    return {};
  }
  Value::List l;
  l.reserve(idx[1] - idx[0]);
  for (std::size_t i = idx[0]; i < idx[1]; ++i) l.push_back(item.Index(i));
  out = Value(std::move(l));
  return {};
}

}  // namespace

base::Error CallBuiltin(std::string_view fn, const std::vector<Value>& vals, const CallSite& site,
                        Value& out) {
  const std::size_t n = vals.size();
  const std::string name(fn);
  auto want = [&](std::size_t k) -> base::Error {
    if (n != k)
      return base::Error("wrong number of args for " + name + ": want " + std::to_string(k) +
                         " got " + std::to_string(n));
    return {};
  };
  auto at_least_one = [&]() -> base::Error {
    if (n < 1) return base::Error("wrong number of args for " + name + ": want at least 1 got 0");
    return {};
  };
  base::Error err;
  if (fn == "not") {
    if ((err = want(1))) return err;
    out = Value(!vals[0].Truth());
    return {};
  }
  if (fn == "len") {
    if ((err = want(1))) return err;
    Value::Kind k = vals[0].kind();
    if (k != Value::Kind::kText && k != Value::Kind::kHTML && k != Value::Kind::kList &&
        k != Value::Kind::kMap)
      return base::Error("error calling len: len of type " + TypeName(vals[0]));
    out = Value(static_cast<std::int64_t>(vals[0].Len()));
    return {};
  }
  if (fn == "index") {
    if ((err = at_least_one())) return err;
    Value cur = vals[0];
    for (std::size_t i = 1; i < n; ++i) {
      const Value& k = vals[i];
      if (cur.kind() == Value::Kind::kList || cur.kind() == Value::Kind::kText) {
        if (k.kind() != Value::Kind::kInt)
          return base::Error("error calling index: cannot index slice/array with type " +
                             TypeName(k));
        std::int64_t x = k.AsInt();
        if (x < 0 || static_cast<std::size_t>(x) >= cur.Len())
          return base::Error("error calling index: index out of range: " + std::to_string(x));
        if (cur.kind() == Value::Kind::kList)
          cur = cur.Index(static_cast<std::size_t>(x));
        else
          cur = Value(static_cast<std::int64_t>(static_cast<unsigned char>(cur.AsText()[x])));
      } else if (cur.kind() == Value::Kind::kMap) {
        if (k.kind() != Value::Kind::kText && k.kind() != Value::Kind::kHTML)
          return base::Error("error calling index: value has type " + TypeName(k) +
                             "; should be string");
        auto it = cur.AsMap()->find(k.AsText());
        cur = it == cur.AsMap()->end() ? Value() : it->second;
      } else if (cur.kind() == Value::Kind::kEmpty) {
        return base::Error("error calling index: index of untyped nil");
      } else {
        return base::Error("error calling index: can't index item of type " + TypeName(cur));
      }
    }
    out = std::move(cur);
    return {};
  }
  if (fn == "slice") {
    if ((err = at_least_one())) return err;
    Value r;
    if ((err = Slice(vals, r))) return base::Error("error calling slice: " + err.Text());
    out = std::move(r);
    return {};
  }
  if (fn == "eq") {
    if ((err = at_least_one())) return err;
    if (n < 2) return base::Error("error calling eq: missing argument for comparison");
    for (std::size_t i = 1; i < n; ++i) {
      bool same = false;
      if ((err = Equal(vals[0], vals[i], same)))
        return base::Error("error calling eq: " + err.Text());
      if (same) {
        out = Value(true);
        return {};
      }
    }
    out = Value(false);
    return {};
  }
  if (fn == "ne" || fn == "lt" || fn == "le" || fn == "gt" || fn == "ge") {
    if ((err = want(2))) return err;
    bool less = false, same = false;
    if (fn != "ne") err = Less(vals[0], vals[1], less);
    // le is lt or eq, gt is not le: equality is asked only where it decides.
    if (!err && (fn == "ne" || fn == "le" || fn == "gt") && !less)
      err = Equal(vals[0], vals[1], same);
    if (err) return base::Error("error calling " + name + ": " + err.Text());
    bool b = !less;  // ge
    if (fn == "ne")
      b = !same;
    else if (fn == "lt")
      b = less;
    else if (fn == "le")
      b = less || same;
    else if (fn == "gt")
      b = !(less || same);
    out = Value(b);
    return {};
  }
  if (fn == "print" || fn == "println") {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      bool str = vals[i].kind() == Value::Kind::kText || vals[i].kind() == Value::Kind::kHTML;
      bool prev_str = i > 0 && (vals[i - 1].kind() == Value::Kind::kText ||
                                vals[i - 1].kind() == Value::Kind::kHTML);
      if (i > 0 && (fn == "println" || (!str && !prev_str))) s += ' ';
      AppendPrintNil(s, vals[i], true);
    }
    if (fn == "println") s += '\n';
    out = Value(std::move(s));
    return {};
  }
  if (fn == "printf") {
    if ((err = at_least_one())) return err;
    if (vals[0].kind() != Value::Kind::kText)
      return base::Error("wrong type for value; expected string; got " + TypeName(vals[0]));
    auto [text, perr] = Printf(vals[0].AsText(), vals, 1);
    if (perr) return perr;
    out = Value(std::move(text));
    return {};
  }
  if (fn == "html" || fn == "js" || fn == "urlquery") {
    std::string text = EscaperArgs(vals);
    // The last command of an action whose context escaper is an HTML one: that escaper
    // does html's work, as in Go's engine, so the text is not escaped twice.
    if (site.plain_html)
      out = Value(std::move(text));
    else
      out = Value(fn == "html" ? HTMLEscaped(text)
                  : fn == "js" ? JSEscaped(text)
                               : QueryEscaped(text));
    return {};
  }
  if (fn == "call") {
    // Values hold no functions, so every call fails, with the reason Go's engine gives.
    if ((err = at_least_one())) return err;
    if (vals[0].kind() == Value::Kind::kEmpty)
      return base::Error("error calling call: call of nil");
    std::string what = site.callee.empty() ? "" : std::string(site.callee) + " ";
    return base::Error("error calling call: non-function " + what + "of type " +
                       GoTypeName(vals[0]));
  }
  return base::Error("function \"" + name + "\" not defined");
}

}  // namespace htmltemplate::detail
