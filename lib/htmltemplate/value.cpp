/*
 * Builds and reads a tagged value whose kind decides which inline fields mean something. Owning
 * constructors for text, lists and maps move their content into a shared Rep, while borrowed
 * values leave rep_ null and point at the caller's memory. Text is read through p_ and n_ in both
 * forms; a list is told apart by type_, which is null when the elements are owned.
 */
#include "lib/htmltemplate/value.h"

#include <cassert>
#include <utility>

namespace htmltemplate {

// What a value owns: copies of the value share it, nobody mutates it after construction.
struct Value::Rep {
  std::string text;  // owned kText / kHTML bytes
  List list;         // owned kList
  Map map;           // kMap
};

Value::Value(bool b) : kind_(Kind::kBool) { i_ = b ? 1 : 0; }
Value::Value(int i) : kind_(Kind::kInt) { i_ = i; }
Value::Value(std::int64_t i) : kind_(Kind::kInt) { i_ = i; }
Value::Value(double d) : kind_(Kind::kDouble) { d_ = d; }
Value::Value(const char* s) : Value(std::string(s)) {}

Value::Value(std::string s) : kind_(Kind::kText) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(s);
  // Taken after the move, because a short string may hold its bytes inside the string object
  // itself. The Rep stays put on the heap, so p_ remains valid in every copy that shares it.
  p_ = rep->text.data();
  n_ = rep->text.size();
  rep_ = std::move(rep);
}

Value::Value(HTML h) : Value(std::move(h.text)) { kind_ = Kind::kHTML; }

Value::Value(List l) : kind_(Kind::kList) {
  auto rep = std::make_shared<Rep>();
  rep->list = std::move(l);
  n_ = rep->list.size();
  rep_ = std::move(rep);
}

Value::Value(Map m) : kind_(Kind::kMap) {
  auto rep = std::make_shared<Rep>();
  rep->map = std::move(m);
  n_ = rep->map.size();
  rep_ = std::move(rep);
}

Value::Value(const base::Time& t) : kind_(Kind::kTime), t_(t) {}

Value::Value(const RecordType* type, const void* record)
    : kind_(Kind::kRecord), p_(record), type_(type) {}

Value::Value(const RecordType* type, const void* items, std::size_t count, std::size_t stride)
    : kind_(Kind::kList), p_(items), n_(count), type_(type) {
  // The union slot is free in a list, so it carries the element size in bytes.
  i_ = static_cast<std::int64_t>(stride);
}

Value Value::BorrowText(std::string_view s) {
  Value v;
  v.kind_ = Kind::kText;
  v.p_ = s.data();
  v.n_ = s.size();
  return v;
}

Value Value::BorrowHTML(std::string_view s) {
  Value v = BorrowText(s);
  v.kind_ = Kind::kHTML;
  return v;
}

Value::Kind Value::kind() const { return kind_; }

bool Value::Truth() const {
  switch (kind_) {
    case Kind::kEmpty:
      return false;
    case Kind::kBool:
    case Kind::kInt:
      return i_ != 0;
    case Kind::kDouble:
      // NaN compares unequal to zero and so counts as true; negative zero is false.
      return d_ != 0;
    case Kind::kText:
    case Kind::kHTML:
    case Kind::kList:
    case Kind::kMap:
      return n_ != 0;
    case Kind::kRecord:
    case Kind::kTime:
      return true;
  }
  return false;
}

bool Value::AsBool() const {
  assert(kind_ == Kind::kBool);
  return i_ != 0;
}

std::int64_t Value::AsInt() const {
  assert(kind_ == Kind::kInt);
  return i_;
}

double Value::AsDouble() const {
  assert(kind_ == Kind::kDouble);
  return d_;
}

std::string_view Value::AsText() const {
  assert(kind_ == Kind::kText || kind_ == Kind::kHTML);
  return std::string_view(static_cast<const char*>(p_), n_);
}

const base::Time& Value::AsTime() const {
  assert(kind_ == Kind::kTime);
  return t_;
}

std::size_t Value::Len() const {
  // Records leave n_ at 0, so their length comes from the descriptor.
  if (kind_ == Kind::kRecord) return type_->fields.size();
  return n_;
}

Value Value::Index(std::size_t i) const {
  // The assert vanishes under NDEBUG, so callers must keep i below Len() themselves.
  assert(kind_ == Kind::kList && i < n_);
  if (type_ != nullptr) {
    // Steps in bytes, as the element type is erased: with a stride of 24, element 2 starts 48
    // bytes past p_.
    return Value(type_, static_cast<const char*>(p_) + i * static_cast<std::size_t>(i_));
  }
  return rep_->list[i];
}

// The pointer stays valid only while some copy of this value keeps the Rep alive.
const Value::Map* Value::AsMap() const { return kind_ == Kind::kMap ? &rep_->map : nullptr; }

const RecordType* Value::RecordTypeIfAny() const {
  return kind_ == Kind::kRecord ? type_ : nullptr;
}

const void* Value::RecordData() const { return kind_ == Kind::kRecord ? p_ : nullptr; }

}  // namespace htmltemplate
