// libFuzzer target over the request head and the chunked body framing, as the server meets
// them: bytes arrive in pieces of any size. The first input byte picks the part (even: head,
// odd: chunked body) and seeds the sizes of the pieces. Beyond crashes it checks that the
// outcome does not depend on how the bytes were split, and what a parsed head promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/http/parse.h"

namespace {

using http::ChunkLine;
using http::HeadResult;
using http::TrailerLine;

// Sizes of the pieces the bytes arrive in: a small generator seeded by the input.
struct Pieces {
  std::uint32_t state;
  std::size_t Next() {
    state = state * 1103515245u + 12345u;
    return 1 + (state >> 16) % 97;
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsTokenByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

struct HeadOutcome {
  HeadResult::State state = HeadResult::kNeedMore;
  std::size_t consumed = 0;
  int status = 0;
  http::Request req;
};

// Parses as the server does: empty lines first, then the head over a buffer that grows.
HeadOutcome ParseGrowing(std::string_view all, std::size_t max_head, Pieces* pieces) {
  HeadOutcome o;
  std::size_t have = pieces ? 0 : all.size();
  std::size_t scan = 0, skipped = 0;
  for (;;) {
    if (pieces) have = std::min(all.size(), have + pieces->Next());
    std::string_view buf = all.substr(skipped, have - skipped);
    if (scan == 0) {
      const std::size_t blank = http::LeadingEmptyLines(buf);
      // An empty line that may still be arriving ("\r" at the end) waits for more.
      skipped += blank;
      buf.remove_prefix(blank);
    }
    o.req = http::Request();
    HeadResult r = http::ParseHead(buf, max_head, scan, o.req);
    if (r.state != HeadResult::kNeedMore || have == all.size()) {
      o.state = r.state;
      o.consumed = r.state == HeadResult::kDone ? skipped + r.consumed : 0;
      o.status = r.refusal.status;
      return o;
    }
  }
}

void FuzzHead(std::string_view in, std::uint8_t seed) {
  // A small head limit now and then reaches the 431 path with short inputs.
  const std::size_t max_head = seed & 0x10 ? 64 + seed : 1 << 16;
  HeadOutcome whole = ParseGrowing(in, max_head, nullptr);
  Pieces pieces{seed};
  HeadOutcome split = ParseGrowing(in, max_head, &pieces);
  Check(whole.state == split.state);
  Check(whole.status == split.status);
  Check(whole.consumed == split.consumed);
  if (whole.state == HeadResult::kRefused) {
    Check(whole.status >= 400 && whole.status <= 505);
    return;
  }
  if (whole.state != HeadResult::kDone) return;
  const http::Request& r = whole.req;
  Check(whole.consumed <= in.size());
  Check(in[whole.consumed - 1] == '\n');
  Check(!r.method.empty());
  for (unsigned char c : r.method) Check(IsTokenByte(c));
  Check(r.version == 10 || r.version == 11);
  Check(!r.target.empty());
  for (const auto& [name, value] : r.header.Fields()) {
    Check(!name.empty());
    for (unsigned char c : name) Check(IsTokenByte(c));
    Check(value.find_first_of("\r\n") == std::string::npos);
    Check(value.empty() || (value.front() != ' ' && value.back() != ' '));
  }
  // The path was decoded from the raw path: it can only be shorter.
  Check(r.path.size() <= r.raw_path.size());
}

// The server's chunked decoder over a buffer that receives `pieces` (or everything at once):
// 0 when the body ended, 400/431 when refused, -1 when the bytes ran out first.
int DecodeChunked(std::string_view all, Pieces* pieces, std::string& body, std::size_t& used) {
  constexpr std::size_t kMaxTrailer = 4096;
  std::size_t have = pieces ? 0 : all.size();
  std::size_t pos = 0;
  auto more = [&]() {
    if (have == all.size()) return false;
    have = pieces ? std::min(all.size(), have + pieces->Next()) : all.size();
    return true;
  };
  auto view = [&]() { return all.substr(pos, have - pos); };
  for (;;) {
    ChunkLine line = http::ParseChunkLine(view());
    if (line.state == ChunkLine::kBad) return 400;
    if (line.state == ChunkLine::kNeedMore) {
      if (!more()) return -1;
      continue;
    }
    Check(line.consumed > 0 && line.consumed <= view().size());
    pos += line.consumed;
    if (line.size == 0) break;
    if (line.size > (1u << 20) || body.size() + line.size > (1u << 20)) return 413;
    std::size_t need = static_cast<std::size_t>(line.size);
    while (need > 0) {
      if (view().empty() && !more()) return -1;
      const std::size_t take = std::min(need, view().size());
      body.append(view().substr(0, take));
      pos += take;
      need -= take;
    }
    for (;;) {
      std::string_view v = view();
      if (v.size() >= 1 && v[0] == '\n') {
        pos += 1;
        break;
      }
      if (v.size() >= 2 && v[0] == '\r' && v[1] == '\n') {
        pos += 2;
        break;
      }
      if (v.size() >= 2 || (v.size() == 1 && v[0] != '\r')) return 400;
      if (!more()) return -1;
    }
  }
  std::size_t trailer = 0;
  for (;;) {
    TrailerLine t = http::ParseTrailerLine(view());
    if (t.state == TrailerLine::kBad) return 400;
    if (t.state == TrailerLine::kNeedMore) {
      if (view().size() >= kMaxTrailer) return 431;
      if (!more()) return -1;
      continue;
    }
    Check(t.consumed > 0 && t.consumed <= view().size());
    trailer += t.consumed;
    if (trailer > kMaxTrailer) return 431;
    pos += t.consumed;
    if (t.last) break;
  }
  used = pos;
  return 0;
}

void FuzzChunked(std::string_view in, std::uint8_t seed) {
  std::string whole_body, split_body;
  std::size_t whole_used = 0, split_used = 0;
  const int whole = DecodeChunked(in, nullptr, whole_body, whole_used);
  Pieces pieces{seed};
  const int split = DecodeChunked(in, &pieces, split_body, split_used);
  // A trailer line both too long and malformed is refused as one or the other, depending on
  // whether its end came before the size limit was reached: only the verdict must agree.
  Check(whole == split || (whole > 0 && split > 0));
  if (whole != 0) return;
  Check(whole_body == split_body);
  Check(whole_used == split_used);
  Check(whole_body.size() <= in.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 1 << 17) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    FuzzHead(in, data[0]);
  } else {
    FuzzChunked(in, data[0]);
  }
  return 0;
}
