// Column conversions: one text-format column value into the typed field Scan names.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "lib/sql/pg/conn.h"
#include "lib/sql/pg/timestamp.h"

namespace sql::pg {
namespace {

// Bounds how much of a server value an error text repeats: 65 bytes come back as the first 64 plus
// "...". The cut counts bytes, so it can split a multibyte character.
std::string Excerpt(std::string_view v) {
  if (v.size() > 64) return std::string(v.substr(0, 64)) + "...";
  return std::string(v);
}

}  // namespace

// The destination is written only on success; on NULL or a failed conversion the caller's variable
// keeps its old value.
base::Error ConvertInto(const Field& f, const Dest& dest) {
  if (auto* const* s = std::get_if<std::string*>(&dest)) {
    if (f.null) return base::InvalidArgumentError("converting NULL to string is unsupported");
    (*s)->assign(f.value.data(), f.value.size());
    return {};
  }
  if (auto* const* n = std::get_if<std::int64_t*>(&dest)) {
    if (f.null) return base::InvalidArgumentError("converting NULL to int is unsupported");
    std::int64_t v = 0;
    const char* b = f.value.data();
    const char* e = b + f.value.size();
    auto [p, ec] = std::from_chars(b, e, v);
    // Tested first because from_chars also consumes the digits of an overflowing number:
    // "9223372036854775808" is a valid integer, just one too large.
    if (ec == std::errc::result_out_of_range) {
      return base::InvalidArgumentError("value \"" + Excerpt(f.value) +
                                        "\" does not fit in a 64-bit integer");
    }
    // from_chars stops quietly at the first non-digit, so "12.5" parses as 12 with p at the dot; p
    // != e rejects it.
    if (ec != std::errc() || p != e || f.value.empty()) {
      return base::InvalidArgumentError("cannot convert \"" + Excerpt(f.value) +
                                        "\" to an integer");
    }
    **n = v;
    return {};
  }
  // Throws std::bad_variant_access if dest holds any other alternative.
  base::Time* t = std::get<base::Time*>(dest);
  if (f.null) return base::InvalidArgumentError("converting NULL to time is unsupported");
  base::Time parsed;
  if (base::Error e = ParseTimestamp(f.value, parsed)) return e;
  *t = parsed;
  return {};
}

}  // namespace sql::pg
