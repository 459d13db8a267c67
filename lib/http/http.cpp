#include "lib/http/http.h"

#include <algorithm>

#include "lib/http/ascii.h"

namespace http {

std::string_view Header::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (ascii::EqualFold(n, name)) return v;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (ascii::EqualFold(f.first, name)) return true;
  }
  return false;
}

void Header::Set(std::string_view name, std::string_view value) {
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
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  auto rest = std::remove_if(fields_.begin(), fields_.end(),
                             [&](const auto& f) { return ascii::EqualFold(f.first, name); });
  fields_.erase(rest, fields_.end());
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
