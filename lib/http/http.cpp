#include "lib/http/http.h"

#include <algorithm>

#include "lib/http/ascii.h"

namespace http {

namespace {

// The next borrowed line off `raw` as a field; the lines were validated by the parser.
Header::Field TakeLine(std::string_view& raw) {
  const std::size_t nl = raw.find('\n');
  std::string_view line = raw.substr(0, nl);
  raw.remove_prefix(nl == std::string_view::npos ? raw.size() : nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {line, {}};
  return {line.substr(0, colon), ascii::TrimOWS(line.substr(colon + 1))};
}

}  // namespace

Header::Iterator::Iterator(const Header* h, bool end) : header_(h), end_(end) {
  if (end) return;
  rest_ = h->raw_;
  Advance();
}

void Header::Iterator::Advance() {
  ++pos_;
  if (!rest_.empty()) {
    current_ = TakeLine(rest_);
    return;
  }
  if (owned_at_ < header_->fields_.size()) {
    current_ = header_->At(owned_at_++);
    return;
  }
  end_ = true;
}

std::string_view Header::Get(std::string_view name) const {
  for (const auto& [n, v] : Fields()) {
    if (ascii::EqualFold(n, name)) return v;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : Fields()) {
    if (ascii::EqualFold(f.first, name)) return true;
  }
  return false;
}

bool Header::InStore(std::string_view v) const {
  return !v.empty() && v.data() >= store_.data() && v.data() < store_.data() + store_.size();
}

void Header::Append(std::string_view name, std::string_view value) {
  if (InStore(name) || InStore(value)) {  // a view of our own store, which may move
    const std::string n(name), v(value);
    return Append(n, v);
  }
  Owned f{};
  f.name_at = static_cast<std::uint32_t>(store_.size());
  f.name_len = static_cast<std::uint32_t>(name.size());
  store_.append(name);
  f.value_at = static_cast<std::uint32_t>(store_.size());
  f.value_len = static_cast<std::uint32_t>(value.size());
  store_.append(value);
  fields_.push_back(f);
}

void Header::Own() {
  if (raw_.empty()) return;
  std::string_view raw = raw_;
  raw_ = {};
  // The borrowed fields come first, then the owned ones as they were.
  const std::string old_store = std::move(store_);
  const std::vector<Owned> old_fields = std::move(fields_);
  store_.clear();
  fields_.clear();
  while (!raw.empty()) {
    const Field f = TakeLine(raw);
    Append(f.first, f.second);
  }
  for (const Owned& f : old_fields) {
    Append(std::string_view(old_store).substr(f.name_at, f.name_len),
           std::string_view(old_store).substr(f.value_at, f.value_len));
  }
}

void Header::Set(std::string_view name, std::string_view value) {
  Own();
  // Keep the position of the first occurrence so the wire order stays stable.
  std::size_t first = fields_.size();
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (ascii::EqualFold(At(i).first, name)) {
      first = i;
      break;
    }
  }
  if (first == fields_.size()) {
    Append(name, value);
    return;
  }
  // The new value goes to the end of the store; the old bytes stay unused until Clear.
  const std::size_t at = store_.size();
  if (InStore(value)) {
    store_.append(std::string(value));  // a copy first: appending may move what it views
  } else {
    store_.append(value);
  }
  fields_[first].value_at = static_cast<std::uint32_t>(at);
  fields_[first].value_len = static_cast<std::uint32_t>(value.size());
  std::size_t out = first + 1;
  for (std::size_t i = first + 1; i < fields_.size(); ++i) {
    if (!ascii::EqualFold(At(i).first, name)) fields_[out++] = fields_[i];
  }
  fields_.resize(out);
}

void Header::Add(std::string_view name, std::string_view value) {
  Own();
  Append(name, value);
}

void Header::Del(std::string_view name) {
  Own();
  std::size_t out = 0;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (!ascii::EqualFold(At(i).first, name)) fields_[out++] = fields_[i];
  }
  fields_.resize(out);
}

base::Error Body::ReadAll(std::string& out) {
  if (source_ == nullptr) return {};
  char buf[16 << 10];
  for (;;) {
    auto [n, err] = source_->Read(buf, sizeof buf);
    if (err) return err;
    if (n == 0) return {};
    out.append(buf, n);
  }
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [n, v] : path_values_) {
    if (n == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [n, v] : path_values_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

void ErrorReply(ResponseWriter& w, std::string_view text, int status) {
  // Before the start these shape the reply; afterwards the writer drops them and only the
  // body below goes out, after whatever the handler already wrote.
  Header& h = w.header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  // Two writes, which the writer joins in its buffer (and sniffing is off): no copy here.
  // A failed write means the connection is lost; the reply cannot go anywhere then.
  if (!w.Write(text)) (void)w.Write("\n");
}

}  // namespace http
