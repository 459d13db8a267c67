// The one translation unit that compiles Boost.JSON (header-only mode).
#include "cmd/web-template/jsondata.h"

#include <boost/json/src.hpp>

#include <cstdint>
#include <limits>
#include <string>

namespace webtemplate {
namespace {

namespace json = boost::json;
using htmltemplate::Value;

Value Convert(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return Value();
    case json::kind::bool_:
      return Value(v.get_bool());
    case json::kind::int64:
      return Value(static_cast<std::int64_t>(v.get_int64()));
    case json::kind::uint64: {
      // Boost keeps integers above INT64_MAX as unsigned; they have no 64-bit signed form,
      // so they travel as the nearest double like any other non-int64 number.
      std::uint64_t u = v.get_uint64();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value(static_cast<std::int64_t>(u));
      }
      return Value(static_cast<double>(u));
    }
    case json::kind::double_:
      return Value(v.get_double());
    case json::kind::string: {
      const json::string& s = v.get_string();
      return Value(std::string(s.data(), s.size()));
    }
    case json::kind::array: {
      Value::List list;
      list.reserve(v.get_array().size());
      for (const json::value& e : v.get_array()) list.push_back(Convert(e));
      return Value(std::move(list));
    }
    case json::kind::object: {
      Value::Map map;
      for (const json::key_value_pair& kv : v.get_object()) {
        // A repeated key: the last one wins, as JSON readers commonly do.
        map.insert_or_assign(std::string(kv.key()), Convert(kv.value()));
      }
      return Value(std::move(map));
    }
  }
  return Value();
}

}  // namespace

base::Result<Value> ValueFromJSON(std::string_view text) {
  json::parse_options opts;
  opts.max_depth = 256;
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec, {}, opts);
  if (ec) {
    return {Value(), base::Error("invalid JSON view data: " + ec.message())};
  }
  return {Convert(v), base::Error()};
}

}  // namespace webtemplate
