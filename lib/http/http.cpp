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
    const auto& f = header_->fields_[owned_at_++];
    current_ = {f.first, f.second};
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

void Header::Own() {
  if (raw_.empty()) return;
  std::string_view raw = raw_;
  raw_ = {};
  std::vector<std::pair<std::string, std::string>> owned;
  while (!raw.empty()) {
    const Field f = TakeLine(raw);
    owned.emplace_back(std::string(f.first), std::string(f.second));
  }
  for (auto& f : fields_) owned.push_back(std::move(f));
  fields_ = std::move(owned);
}

void Header::Set(std::string_view name, std::string_view value) {
  Own();
  // Keep the position of the first occurrence so the wire order stays stable.
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const auto& f) { return ascii::EqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->second.assign(value);
  auto rest = std::remove_if(std::next(it), fields_.end(),
                             [&](const auto& f) { return ascii::EqualFold(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Header::Add(std::string_view name, std::string_view value) {
  Own();
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  Own();
  auto rest = std::remove_if(fields_.begin(), fields_.end(),
                             [&](const auto& f) { return ascii::EqualFold(f.first, name); });
  fields_.erase(rest, fields_.end());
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
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text);
  body.push_back('\n');
  (void)w.Write(body);
}

}  // namespace http
