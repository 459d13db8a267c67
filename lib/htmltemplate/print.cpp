// Printing of values: the text {{.}}, print and error texts show, and the type names of %T.
#include "lib/htmltemplate/detail/print.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "lib/base/time.h"
#include "lib/base/utf8.h"
#include "lib/htmltemplate/detail/printable.h"
#include "lib/htmltemplate/internal.h"

namespace htmltemplate::detail {

void AppendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  int exp = std::atoi(std::string(sci.substr(sci.find('e') + 1)).c_str());
  if (exp < -4 || exp >= 6) {  // the shortest %g form of the templates' language
    out.append(sci);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

std::string TypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kEmpty:
      return "nil";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
      return "int";
    case Value::Kind::kDouble:
      return "float64";
    case Value::Kind::kText:
      return "string";
    case Value::Kind::kHTML:
      return "HTML";
    case Value::Kind::kList:
      return "list";
    case Value::Kind::kMap:
      return "map";
    case Value::Kind::kRecord:
      return std::string(v.RecordTypeIfAny()->name);
    case Value::Kind::kTime:
      return "time";
  }
  return "?";
}

// The type a value has in the templates' language, as printf's %T shows it.
std::string GoTypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kEmpty:
      return "<nil>";
    case Value::Kind::kHTML:
      return "template.HTML";
    case Value::Kind::kList:
      return "[]interface {}";
    case Value::Kind::kMap:
      return "map[string]interface {}";
    case Value::Kind::kTime:
      return "time.Time";
    default:
      return TypeName(v);
  }
}

void AppendPrintNil(std::string& out, const Value& v, bool nil_text) {
  switch (v.kind()) {
    case Value::Kind::kEmpty:
      if (nil_text) out += "<nil>";
      break;
    case Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      break;
    case Value::Kind::kInt:
      AppendInt(out, v.AsInt());
      break;
    case Value::Kind::kDouble:
      AppendDouble(out, v.AsDouble());
      break;
    case Value::Kind::kText:
    case Value::Kind::kHTML:
      out.append(v.AsText());
      break;
    case Value::Kind::kTime:
      out += base::FormatRFC3339(v.AsTime());
      break;
    case Value::Kind::kList:
      out += '[';
      for (std::size_t i = 0; i < v.Len(); ++i) {
        if (i) out += ' ';
        AppendPrintNil(out, v.Index(i), true);
      }
      out += ']';
      break;
    case Value::Kind::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : *v.AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendPrintNil(out, e, true);
      }
      out += ']';
      break;
    }
    case Value::Kind::kRecord: {
      const RecordType* t = v.RecordTypeIfAny();
      out += '{';
      for (std::size_t i = 0; i < t->fields.size(); ++i) {
        if (i) out += ' ';
        AppendPrintNil(out, t->field(v.RecordData(), i), true);
      }
      out += '}';
      break;
    }
  }
}

void AppendPrint(std::string& out, const Value& v) { AppendPrintNil(out, v, false); }

}  // namespace htmltemplate::detail
