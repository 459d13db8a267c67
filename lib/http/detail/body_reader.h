// The body of the request being served, as the handler's Body reads it: a fixed length or
// chunked framing decoded from the bytes buffered behind the head and then from the socket,
// nothing held for the handler; after the handler, what it left is read and dropped within
// a bound.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "lib/base/error.h"
#include "lib/http/detail/conn.h"
#include "lib/http/parse.h"

namespace http::detail {

// Free room behind a pinned head for the body's framing: a chunk size line (at most 4 KiB)
// or a trailer line fits it.
inline constexpr std::size_t kPinnedRoom = 8192;
// Unread body bytes the server reads and drops after a handler to keep the connection.
inline constexpr std::size_t kDrainBound = 256u << 10;

// The body of the request being served, as the handler's Body reads it: from the bytes
// already buffered behind the head, then straight from the socket into the handler's
// buffer (chunk framing goes through the input buffer). Nothing is held for the handler.
class BodyReader final : public BodySource {
 public:
  BodyReader(Conn& c, const Framing& f) : c_(c) {
    if (f.chunked) {
      state_ = kLine;
    } else if (f.length > 0) {
      state_ = kFixed;
      left_ = f.length;
    }
  }
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  base::Result<std::size_t> Read(char* p, std::size_t n) override {
    for (;;) {
      switch (state_) {
        case kDone:
          return {0, {}};
        case kFailed:
          return {0, Failure()};
        case kFixed:
        case kData: {
          if (left_ == 0) {
            state_ = state_ == kFixed ? kDone : kDataEnd;
            continue;
          }
          const std::size_t got =
              Take(p, static_cast<std::size_t>(std::min<std::uint64_t>(n, left_)));
          if (got == 0) return {0, Failure()};
          left_ -= got;
          return {got, {}};
        }
        case kLine: {
          const int r = NextChunk();
          if (r < 0) return {0, Failure()};
          continue;
        }
        case kDataEnd: {
          // The line break after a chunk's data.
          const std::string_view v = c_.in.View();
          if (!v.empty() && v[0] == '\n') {
            c_.in.Consume(1);
            state_ = kLine;
          } else if (v.size() >= 2 && v[0] == '\r' && v[1] == '\n') {
            c_.in.Consume(2);
            state_ = kLine;
          } else if (v.size() >= 2 || (v.size() == 1 && v[0] != '\r')) {
            Fail(kMalformed);
          } else if (!c_.ReadMore(kSmallBuffer)) {
            Fail(kLost);
          }
          continue;
        }
        case kTrailer: {
          const TrailerLine t = ParseTrailerLine(c_.in.View());
          if (t.state == TrailerLine::kBad) {
            Fail(kMalformed);
          } else if (t.state == TrailerLine::kNeedMore) {
            if (!c_.ReadMore(kSmallBuffer)) Fail(c_.in.Size() >= kPinnedRoom ? kMalformed : kLost);
          } else {
            trailer_ += t.consumed;
            c_.in.Consume(t.consumed);
            if (trailer_ > c_.options.max_header_bytes) Fail(kMalformed);
            if (t.last && state_ != kFailed) state_ = kDone;
          }
          continue;
        }
      }
    }
  }

  // Before the handler runs: the first chunk's size line, so a malformed or oversized
  // chunked body is refused outright (0), with the status to refuse it with, or -1 when
  // the connection failed.
  int Prime() {
    if (state_ != kLine) return 0;
    if (NextChunk() >= 0) return 0;
    if (why_ == kMalformed) return 400;
    if (why_ == kTooLarge) return 413;
    return -1;
  }

  // After the handler: reads and drops what it left unread, up to `bound` bytes. True
  // when the body ended well within it, so the connection can carry another request.
  bool Drain(std::size_t bound) {
    char sink[8192];
    std::size_t dropped = 0;
    while (state_ != kDone) {
      if (state_ == kFailed || dropped > bound) return false;
      auto [n, err] = Read(sink, sizeof sink);
      if (err) return false;
      dropped += n;
    }
    return true;
  }

  // Whether what is left could be dropped within `bound` as far as known now (a fixed
  // body's rest is known; a chunked one's is not, and is tried).
  bool Droppable(std::size_t bound) const {
    if (state_ == kFailed) return false;
    return state_ != kFixed || left_ <= bound;
  }

 private:
  enum State { kDone, kFailed, kFixed, kLine, kData, kDataEnd, kTrailer };
  enum Why { kLost, kMalformed, kTooLarge };

  void Fail(Why why) {
    state_ = kFailed;
    why_ = why;
    if (why == kLost) c_.body_lost = true;
  }
  base::Error Failure() const {
    switch (why_) {
      case kMalformed:
        return base::ProtocolError("http: malformed chunked request body");
      case kTooLarge:
        return base::ProtocolError("http: request body too large");
      case kLost:
        break;
    }
    return base::ConnectionError("http: the connection failed before the request body ended");
  }

  // Parses the next chunk size line: 0 when a state follows, -1 when failed.
  int NextChunk() {
    for (;;) {
      const ChunkLine line = ParseChunkLine(c_.in.View());
      if (line.state == ChunkLine::kBad) {
        Fail(kMalformed);
        return -1;
      }
      if (line.state == ChunkLine::kNeedMore) {
        if (!c_.ReadMore(kSmallBuffer)) {
          Fail(kLost);
          return -1;
        }
        continue;
      }
      c_.in.Consume(line.consumed);
      if (line.size == 0) {
        state_ = kTrailer;
        return 0;
      }
      const std::uint64_t limit = c_.options.max_body_bytes;
      if (line.size > limit || total_ + line.size > limit) {
        Fail(kTooLarge);
        return -1;
      }
      total_ += line.size;
      left_ = line.size;
      state_ = kData;
      return 0;
    }
  }

  // Body bytes into p: those buffered first, else one read of the socket; 0 when lost
  // (the state is then kFailed).
  std::size_t Take(char* p, std::size_t n) {
    if (c_.in.Size() > 0) {
      const std::size_t take = std::min(n, c_.in.Size());
      std::memcpy(p, c_.in.View().data(), take);
      c_.in.Consume(take);
      return take;
    }
    const std::size_t got = c_.Recv(p, n);
    if (got == 0) Fail(kLost);
    return got;
  }

  Conn& c_;
  State state_ = kDone;
  Why why_ = kLost;
  std::uint64_t left_ = 0;   // of the fixed body, or of the current chunk
  std::uint64_t total_ = 0;  // chunk data so far
  std::size_t trailer_ = 0;
};

}  // namespace http::detail
