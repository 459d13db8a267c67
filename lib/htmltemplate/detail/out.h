// The two kinds of output the template executor's escapers write into: the page (Out), held
// in a fixed buffer of a few KiB and handed to the writer whenever it fills, and a string
// (StrDst) for a value that a second escaper then rewrites. Internal to the engine.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/writer.h"

namespace htmltemplate::detail {

// Both output kinds take bytes either as pieces (Put) or written straight into room they
// hand out: Room(n) returns space for at least n bytes, Commit(end) keeps what was written.
// The escapers write through Room so that a byte that needs no escaping costs a store.
class Out {
 public:
  explicit Out(base::Writer& w) : w_(w) {}
  void Put(std::string_view s) {
    if (s.size() > sizeof buf_ - n_) {
      Flush();
      if (s.size() >= sizeof buf_) {
        if (!err) err = w_.Write(s);
        return;
      }
    }
    std::memcpy(buf_ + n_, s.data(), s.size());
    n_ += s.size();
  }
  void Put(char c) {
    if (n_ == sizeof buf_) Flush();
    buf_[n_++] = c;
  }
  // n must stay below the buffer's size (escapers ask for a few KiB at most).
  char* Room(std::size_t n) {
    if (n > sizeof buf_ - n_) Flush();
    return buf_ + n_;
  }
  void Commit(char* end) { n_ = static_cast<std::size_t>(end - buf_); }
  void Flush() {
    if (n_ > 0 && !err) err = w_.Write(std::string_view(buf_, n_));
    n_ = 0;
  }
  base::Error err;

 private:
  base::Writer& w_;
  std::size_t n_ = 0;
  char buf_[16384];
};

struct StrDst {
  std::string& s;
  void Put(std::string_view x) { s.append(x); }
  void Put(char c) { s.push_back(c); }
  char* Room(std::size_t n) {
    std::size_t used = s.size();
    s.resize(used + n);
    return s.data() + used;
  }
  void Commit(char* end) { s.resize(static_cast<std::size_t>(end - s.data())); }
};

}  // namespace htmltemplate::detail
