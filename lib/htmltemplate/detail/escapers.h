// The value escapers: what makes a value safe in each escaping context the analysis gives an
// action (Esc), written into either kind of output (detail/out.h). Internal to the engine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/htmltemplate/detail/out.h"
#include "lib/htmltemplate/internal.h"
#include "lib/htmltemplate/value.h"

namespace htmltemplate::detail {

// The escaper of the attribute value a URL stands in, applied to the bytes the URL keeps.
enum class AttrAfter : std::uint8_t { kNone, kQuoted, kUnquoted };

// The escapers of URLs and their parts: byte by byte, each kept byte then goes through the
// escaper of the attribute the URL stands in, if any.
constexpr bool IsURLEsc(Esc e) {
  return e == Esc::kURLFilter || e == Esc::kURLNormalize || e == Esc::kURLQuery ||
         e == Esc::kSrcsetURL || e == Esc::kCSSURL || e == Esc::kCSSURLPart ||
         e == Esc::kURLFilterCont || e == Esc::kCSSURLCont || e == Esc::kURLListFilter ||
         e == Esc::kURLListCont || e == Esc::kURLListPart;
}

// JS nesting beyond which a value is refused: an error, since any stand-in would change the
// data the script sees.
constexpr int kMaxJSDepth = 100;

// Text form of a value for the escapers that work on text; `scratch` holds it when the value
// is not text already.
std::string_view TextOf(const Value& v, std::string& scratch);

// A URL escaper (IsURLEsc) over text, fused with the escaper of the attribute it stands in.
template <class D>
void ApplyURL(Esc e, std::string_view s, AttrAfter attr, D& d);

// Escaper `e` over text.
template <class D>
void ApplyText(Esc e, std::string_view s, D& d);

// Escaper `e` over a value: trusted markup and JS literals depend on the value's kind. False
// when the value cannot be written: a JS value nested deeper than kMaxJSDepth (output stops
// there, part of it written).
template <class D>
bool ApplyValue(Esc e, const Value& v, D& d, std::string& scratch);

// Instantiated in escapers.cpp for both kinds of output.
extern template void ApplyURL<Out>(Esc, std::string_view, AttrAfter, Out&);
extern template void ApplyURL<StrDst>(Esc, std::string_view, AttrAfter, StrDst&);
extern template void ApplyText<Out>(Esc, std::string_view, Out&);
extern template void ApplyText<StrDst>(Esc, std::string_view, StrDst&);
extern template bool ApplyValue<Out>(Esc, const Value&, Out&, std::string&);
extern template bool ApplyValue<StrDst>(Esc, const Value&, StrDst&, std::string&);

}  // namespace htmltemplate::detail
