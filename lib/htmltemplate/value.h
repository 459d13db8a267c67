// The values templates execute over: empty, bool, integer, double, text, trusted markup,
// list, map, record and instant. Lists, maps and records may borrow the caller's data
// (Value::Borrow*) so large view data is not copied; borrowed data must outlive execution.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/time.h"

namespace htmltemplate {

// Trusted markup: inserted unchanged where it stands as element content, escaped elsewhere.
struct HTML {
  std::string text;
  friend bool operator==(const HTML&, const HTML&) = default;
};

class Value;

// How an application record shows its fields to templates: specialise RecordTraits<T> with
//   static constexpr std::string_view kName = "DisplayArticle";
//   static constexpr std::array<std::string_view, N> kFields = {"ID", "Title", ...};
//   static Value Field(const T& record, std::size_t index);  // may borrow the record's texts
template <class T>
struct RecordTraits;

// Type-erased descriptor built from RecordTraits<T>; one static instance per T.
struct RecordType {
  std::string_view name;
  std::span<const std::string_view> fields;
  Value (*field)(const void* record, std::size_t index);
};

template <class T>
const RecordType* RecordTypeOf();

class Value {
 public:
  enum class Kind { kEmpty, kBool, kInt, kDouble, kText, kHTML, kList, kMap, kRecord, kTime };
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;

  Value() = default;  // empty ("missing"): false, renders as nothing
  Value(bool b);
  Value(int i);
  Value(std::int64_t i);
  Value(double d);
  Value(const char* s);
  Value(std::string s);
  Value(HTML h);
  Value(List l);
  Value(Map m);
  Value(const base::Time& t);

  // Texts and records that stay owned by the caller (no copy).
  static Value BorrowText(std::string_view s);
  static Value BorrowHTML(std::string_view s);
  // A literal lives for ever; a temporary string is gone before the template runs: refused.
  static Value BorrowText(const char* s) { return BorrowText(std::string_view(s)); }
  static Value BorrowHTML(const char* s) { return BorrowHTML(std::string_view(s)); }
  static Value BorrowText(std::string&&) = delete;
  static Value BorrowHTML(std::string&&) = delete;
  template <class T>
  static Value BorrowRecord(const T& record) {
    return Value(RecordTypeOf<T>(), &record);
  }
  template <class T>
  static Value BorrowRecord(const T&&) = delete;
  // A list of records viewed in place: element i is BorrowRecord(items[i]).
  template <class T>
  static Value BorrowList(std::span<const T> items) {
    return Value(RecordTypeOf<T>(), items.data(), items.size(), sizeof(T));
  }

  Kind kind() const;
  bool Truth() const;  // empty, false, 0, 0.0, "", empty list/map are false
  // Accessors; calling one of another kind is a programming error (asserted).
  bool AsBool() const;
  std::int64_t AsInt() const;
  double AsDouble() const;
  std::string_view AsText() const;  // kText and kHTML
  const base::Time& AsTime() const;
  std::size_t Len() const;           // text bytes, list, map or record fields
  Value Index(std::size_t i) const;  // list element
  const Map* AsMap() const;          // kMap, else null
  const RecordType* RecordTypeIfAny() const;
  const void* RecordData() const;

 private:
  Value(const RecordType* type, const void* record);
  Value(const RecordType* type, const void* items, std::size_t count, std::size_t stride);
  struct Rep;
  std::shared_ptr<const Rep> rep_;  // shared, immutable: copies are cheap

  // Scalars, borrowed texts and records live inline so that reading a record field or a
  // borrowed text allocates nothing; rep_ only owns what must be kept alive.
  Kind kind_ = Kind::kEmpty;
  union {
    std::int64_t i_ = 0;  // kInt, kBool (0/1); borrowed list: element stride
    double d_;            // kDouble
  };
  const void* p_ = nullptr;           // text bytes, record, borrowed list items
  std::size_t n_ = 0;                 // text length, list length
  const RecordType* type_ = nullptr;  // kRecord, borrowed kList
  base::Time t_{};                    // kTime
};

template <class T>
const RecordType* RecordTypeOf() {
  static const RecordType type{
      RecordTraits<T>::kName, std::span<const std::string_view>(RecordTraits<T>::kFields),
      [](const void* record, std::size_t index) {
        return RecordTraits<T>::Field(*static_cast<const T*>(record), index);
      }};
  return &type;
}

}  // namespace htmltemplate
