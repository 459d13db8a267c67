// libFuzzer target over request-target parsing and percent-decoding. The first input byte
// picks the method the target comes with (GET, CONNECT, OPTIONS); the rest is the target.
// Beyond crashes it checks that the parts put back together give the target, and that
// decoding undoes encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/http/parse.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

void Target(std::string_view target, std::string_view method) {
  http::Request req;
  if (!http::ParseTarget(target, method, req)) return;
  if (method == "CONNECT" && !target.starts_with('/') && target != "*") {
    Check(req.authority == target && req.path.empty());
    return;
  }
  std::string back = req.raw_path;
  if (req.has_query) back += "?" + req.raw_query;
  if (req.scheme.empty()) {
    Check(back == target);
    Check(req.authority.empty());
  } else {
    for (char c : req.scheme) Check(!(c >= 'A' && c <= 'Z'));
    Check(req.authority.find_first_of("/?#") == std::string::npos);
    Check(target.ends_with(back));
  }
  std::string again;
  Check(http::PercentDecode(req.raw_path, again) && again == req.path);
}

void Decode(std::string_view in) {
  std::string out;
  if (http::PercentDecode(in, out)) {
    std::size_t escapes = 0;
    for (char c : in) escapes += c == '%';
    Check(out.size() == in.size() - 2 * escapes);
  }
  std::string round;
  Check(http::PercentDecode(Encode(in), round) && round == in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  static constexpr std::string_view kMethods[] = {"GET", "CONNECT", "OPTIONS"};
  Target(in, kMethods[data[0] % 3]);
  Decode(in);
  return 0;
}
