/*
 * Keeps parsed templates by name and renders them in two stages: an analysis under the lock that
 * yields a compiled tree, then execution on that tree with the lock released. Parsing drops the
 * results of earlier analyses, so the next Execute or Check of a name asks for them afresh. Check
 * runs the same analysis as Execute but writes nothing.
 */
#include "lib/htmltemplate/template.h"

#include <mutex>

#include "lib/htmltemplate/escape.h"
#include "lib/htmltemplate/internal.h"

namespace htmltemplate {

// `mu` guards `esc` (the parsed trees and the escaping cache). Compiled trees never move or
// change once made, so execution reads them outside the lock.
struct Set::Impl {
  std::string name;
  mutable std::mutex mu;
  // Mutable because the const Execute and Check pass it to EscapeTop, which fills the cache.
  mutable detail::EscapeState esc;
};

Set::Set(std::string name) : impl_(std::make_unique<Impl>()) { impl_->name = std::move(name); }
Set::~Set() = default;

base::Error Set::Parse(std::string_view name, std::string_view text) {
  std::shared_ptr<detail::Tree> body;
  std::vector<std::shared_ptr<detail::Tree>> defs;
  // Parsing into locals before taking the lock means a syntax error leaves the set untouched.
  base::Error err = detail::Parse(name, text, body, defs);
  if (err) return err;
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& trees = impl_->esc.trees;
  auto add = [&](std::shared_ptr<detail::Tree> t) {
    auto it = trees.find(t->name);
    if (it == trees.end()) {
      trees.emplace(t->name, std::move(t));
    } else if (it->second->empty || !t->empty) {
      it->second = std::move(t);
    }
  };
  // The body goes in first, so a define of the same name in this text replaces it if it has
  // content. If the define is blank too, it still replaces a blank body.
  add(std::move(body));
  for (auto& d : defs) add(std::move(d));
  // New text may change what earlier analyses saw.
  impl_->esc.top.clear();
  impl_->esc.entries.clear();
  return {};
}

base::Error Set::Execute(base::Writer& out, std::string_view name, const Value& data) const {
  const detail::Compiled* c = nullptr;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->esc.trees.find(name) == impl_->esc.trees.end())
      return base::TemplateError("htmltemplate: \"" + std::string(name) + "\" is undefined");
    base::Error err = detail::EscapeTop(impl_->esc, name, c);
    if (err) return err;
  }
  return detail::Execute(*c, out, data);
}

bool Set::Defined(std::string_view name) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->esc.trees.find(name) != impl_->esc.trees.end();
}

base::Error Set::Check(std::string_view name) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->esc.trees.find(name) == impl_->esc.trees.end())
    return base::TemplateError("htmltemplate: \"" + std::string(name) + "\" is undefined");
  const detail::Compiled* c = nullptr;
  return detail::EscapeTop(impl_->esc, name, c);
}

std::vector<std::string> Set::Names() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<std::string> names;
  for (const auto& [n, t] : impl_->esc.trees) names.push_back(n);
  return names;
}

}  // namespace htmltemplate
