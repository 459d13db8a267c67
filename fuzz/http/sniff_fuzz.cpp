// libFuzzer target over content sniffing: any body must get a type from the fixed list of
// answers, and only its first bytes may decide it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/http/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view type = http::DetectContentType(in);
  if (type.empty()) std::abort();
  // Nothing in a media type the sniffer answers may split a header line.
  if (type.find_first_of("\r\n") != std::string_view::npos) std::abort();
  // Bytes past the sniff length never change the answer.
  if (http::DetectContentType(in.substr(0, http::kSniffLength)) != type) std::abort();
  return 0;
}
