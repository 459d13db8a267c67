// The context of the escaping analysis: where in HTML, a URL, JS or CSS a point of a template
// stands, how element and attribute names move it, and how branches that meet are joined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/base/ascii.h"

namespace htmltemplate::detail::escaping {

// Where a point of a template stands. The HTML side carries the names of the HTML standard's
// tokenizer states (data, tag name, before attribute name, ...), each followed by its own
// function (TextMachine); the attribute value states are one, kAttr and the states of what a
// value holds (URL, JS, CSS), with the quote in Ctx::delim. Element content that is text to
// its end tag (RCDATA, RAWTEXT and script data) is kRCDATA, or the JS or CSS it holds.
enum class St : std::uint8_t {
  kData,
  kTagName,
  kBeforeAttrName,
  kAttrName,
  kAfterAttrName,
  kBeforeAttrValue,
  kComment,
  kRCDATA,
  kAttr,
  kURL,
  kSrcset,
  kRefresh,
  kJS,
  kJSDq,
  kJSSq,
  kJSTmpl,
  kJSRegexp,
  kJSBlockCmt,
  kJSLineCmt,
  kCSS,
  kCSSDq,
  kCSSSq,
  kCSSURL,
  kCSSDqURL,
  kCSSSqURL,
  kCSSBlockCmt,
  // <title>, <style>, <script>, ... inside <svg>, <math> or <select>: markup in one reading,
  // text in the other.
  kForeignRaw,
  // "<?", "<!x", "</ " and no letter: a comment to the first '>'.
  kBogusComment,
  // In a tag after {{if}} branches of which some wrote an attribute name and others did not
  // (<input{{if .c}} checked{{end}}>): only what reads alike after either may follow
  // (Ctx::after_blank).
  kAfterCondAttr,
};
// kSynth: a value left unquoted in the template whose first byte comes from an action. The
// engine writes it quoted, so that an empty action can neither leave the attribute without a
// value (swallowing the next attribute) nor end it before what follows in the same value.
enum class Delim : std::uint8_t { kNone, kDq, kSq, kSpace, kSynth };
// Where a URL stands. The scheme is what decides whether a URL can run script, so the states
// before it is settled are told apart:
//   kNone        nothing written yet (blanks only, which the browser strips);
//   kSchemeText  only template text so far, all of it scheme characters: the author writes
//                the scheme, a value may still extend it;
//   kOpen        an action has written in the scheme region, and no template text has closed
//                it since: its value may have been empty or a scheme fragment ("java"), so the
//                next action may still be completing a scheme, and a ':' in template text
//                might finish one that values began;
//   kPre         the scheme is settled (a ':', '/' or other non-scheme byte in template text);
//   kQuery       query or fragment; kUnknown: branches disagree.
enum class Url : std::uint8_t { kNone, kPre, kQuery, kUnknown, kSchemeText, kOpen };
enum class Js : std::uint8_t { kRegexp, kDiv, kUnknown };
// Where in JS code a token begins: at the very start of a script (where "#!" opens a
// comment), at the start of a line (where "-->" does), or elsewhere.
enum class JsAt : std::uint8_t { kMid, kLineStart, kScriptStart };
// What the last JS token says of a word that follows: nothing, that it follows
// if/while/for/with (whose parens are then followed), or a '.' (the word is a property).
enum class JsLast : std::uint8_t { kOther, kParenKeyword, kDot };
// Where in a srcset list: before a candidate, in a URL the template began, in a descriptor; or
// after an action, which may have ended anywhere in the list (so every later action is escaped
// as a whole list), with a scheme it began perhaps still open (kAfterValueOpen) or not.
enum class SrcsetAt : std::uint8_t { kBefore, kURL, kDescriptor, kAfterValueOpen, kAfterValue };
// Where in a refresh's content ("5; url='...'"): before the delay, in it, after it (white space,
// one separator), in "url" ("u", "ur", "url"), after "url=" (white space and a quote).
enum class RefreshAt : std::uint8_t {
  kBeforeDelay,
  kDelay,
  kAfterDelay,
  kU,
  kUr,
  kUrl,
  kAfterEquals
};
enum class At : std::uint8_t {
  kNone,
  kScript,
  kScriptType,
  kStyle,
  kURL,
  kSrcset,
  kHttpEquiv,
  kRefresh,
  kURLList,  // SVG animation values: URLs separated by ';'
  kSrcdoc,   // <iframe srcdoc>: an HTML document of its own
};
enum class El : std::uint8_t {
  kNone,
  kScript,
  kScriptData,
  kStyle,
  kTextarea,
  kTitle,
  kMeta,
  kSvg,
  kMath,
  kXmp,
  kIframe,
  kNoembed,
  kNoframes,
  kNoscript,
  kPlaintext,
  kSelect,
};
// Content where elements of raw text are read two ways: foreign content (inside <svg> or
// <math>), and <select>, whose parsing browsers have changed (older ones ignore <title>,
// <style>, <svg> and others there, newer ones parse them as anywhere else). Which element
// opened it.
enum class Fg : std::uint8_t { kNone, kSvg, kMath, kSelect };

// The element whose end tag closes what kind `fg` opened.
inline El FgElem(Fg fg) {
  return fg == Fg::kSvg ? El::kSvg : fg == Fg::kMath ? El::kMath : El::kSelect;
}

// Script tag flags: its type is not JavaScript; a type attribute has been seen (browsers
// keep the first of duplicate attributes, so only the first decides); the type is a module;
// the type is an import map. A module's flag stays on in its content, where it decides how
// `await` and `yield` read; the import map's too.
constexpr std::uint8_t kNonJSType = 1, kTypeSeen = 4, kModule = 8, kImportMap = 16;
// Meta tag flags: refresh / something else (the two low bits), an http-equiv has been seen
// (only the first counts), a content has been taken as something other than a refresh (an
// http-equiv after it would make it one after all).
constexpr std::uint8_t kMetaRefresh = 1, kMetaOther = 2, kMetaKind = 3, kEquivSeen = 4,
                       kContentOther = 8;

// What a scheme written in template text makes of the rest of the URL: it is a javascript:
// URL, whose body is percent-decoded and run as a script; or one (data:, vbscript:) in which
// no value can be made safe, so that no action may stand there.
constexpr std::uint8_t kInJSURL = 1, kNoActions = 2;

// JS paren depth that is no longer followed (too deep, or a ')' without its '(').
constexpr std::uint8_t kParenLost = 0xFF;
// Nesting of the opening foreign element's name beyond which the count is no longer kept:
// the engine then stays in foreign content for the rest of the page, the stricter model.
constexpr std::uint8_t kForeignStuck = 0xFF;

// How deep template literals may nest in one another's substitutions.
constexpr std::size_t kTmplNest = 4;

struct Ctx {
  St st = St::kData;
  Delim delim = Delim::kNone;
  Url url = Url::kNone;
  Js js = Js::kRegexp;
  At attr = At::kNone;
  El el = El::kNone;
  // What a state carries: in a tag, a '/' was the last byte (a self-closing tag if '>'
  // follows); in kAfterCondAttr, white space came after the name; in kForeignRaw, the
  // element's content is escaped text in either reading (<title>, <textarea>); in JS code,
  // where the next token begins; in a regexp, inside a character class; in a JS block
  // comment, it held a line break; in a srcset and a refresh, the position.
  bool tag_slash = false;
  bool after_blank = false;
  bool foreign_text = false;
  JsAt js_at = JsAt::kMid;
  bool re_class = false;
  bool cmt_break = false;
  SrcsetAt srcset = SrcsetAt::kBefore;
  RefreshAt refresh = RefreshAt::kBeforeDelay;
  std::uint8_t flag = 0;  // per-tag facts (see above)
  Fg fg = Fg::kNone;      // foreign content, and how deep its opening element's name nests
  std::uint8_t fg_depth = 0;
  // JS parens: how deep, and per depth below 8 whether the group follows if/while/for/with
  // (after its ')' a '/' starts a regexp, after any other ')' a division); kwLast: the last
  // token was one of those keywords.
  std::uint8_t parens = 0;
  std::uint8_t kw_parens = 0;
  JsLast kw_last = JsLast::kOther;
  // In a URL: the scheme the template text is spelling so far (see SchemeStep), and what the
  // scheme it wrote makes of the rest (kInJSURL, kNoActions).
  std::uint8_t scheme = 0;
  std::uint8_t nest = 0;
  // Inside an <iframe srcdoc> value: its delimiter, and the foreign content around the
  // iframe, to go back to after it. The other fields then describe the nested document.
  Delim doc = Delim::kNone;
  Fg doc_fg = Fg::kNone;
  std::uint8_t doc_fg_depth = 0;
  // Inside <noscript>, read as markup (scripting off) while it must stay inert as the text it
  // is with scripting on: its end tag may stand only where markup reading ends it too. And the
  // same for the document around a srcdoc.
  std::uint8_t noscript = 0;
  std::uint8_t doc_noscript = 0;
  // JS template literals: how many substitutions (${) are open, and at which depth of braces
  // each began; braces are counted only inside one, so that its '}' is told from a block's.
  std::uint8_t tmpl_n = 0;
  std::uint8_t braces = 0;
  std::uint8_t tmpl_at[kTmplNest] = {};
  friend bool operator==(const Ctx&, const Ctx&) = default;

  std::string Key() const {
    std::string k(sizeof(Ctx), '\0');
    std::memcpy(k.data(), this, sizeof(Ctx));
    return k;
  }
};
static_assert(std::is_trivially_copyable_v<Ctx> && sizeof(Ctx) == 33);

// What a state is called in refusals ("ends in a URL").
const char* StName(St s);

using base::ascii::IsHTMLSpace;
inline bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
std::string LowerStr(std::string_view s);
bool StartsWith(std::string_view s, std::string_view p);
std::string_view Trim(std::string_view s);

// Elements and attributes by their lower-case names.
El ElemOf(std::string_view lname);
std::string_view ElemName(El e);
bool IsTextElem(El e);
bool IsURLAttr(std::string_view n);
At AttrOf(std::string_view lname, Ctx& c);  // may note per-tag facts in c.flag
bool IsJSType(std::string_view t);
// The script tag flags (kNonJSType, kModule, kImportMap) a type attribute's decoded value sets.
std::uint8_t ScriptTypeFlags(std::string_view t);
bool IsRegexpKeyword(std::string_view w);
bool IsContextualKeyword(std::string_view w);
// The length of the JS white space other than ASCII at s[i] (U+00A0, U+FEFF and the Unicode
// space separators), 0 if there is none.
std::size_t JSSpaceAt(std::string_view s, std::size_t i);

// Moves between tags, attribute values and element content.
Ctx ContentCtx(const Ctx& tag);
Ctx ValueStart(Ctx c, Delim d);
Ctx TagCtx(Ctx c);
void ResetJS(Ctx& c);
// Clears what states carry (Ctx::tag_slash to Ctx::refresh), as a state begins afresh.
void ClearPositions(Ctx& c);
std::size_t FindEndTag(std::string_view s, std::size_t from, std::string_view name);
bool EndsInPartialEndTag(std::string_view s, std::string_view name);

bool IsSchemeChar(char ch);
// Follows the scheme template text spells, one byte of it (lower-cased, blanks the URL parser
// removes already skipped) at a time, from state 0; SchemeOf names the finished one.
std::uint8_t SchemeStep(std::uint8_t state, char ch);
enum class Scheme : std::uint8_t { kOther, kJavaScript, kData, kVBScript };
Scheme SchemeOf(std::uint8_t state);
bool UpdateURLPart(Ctx& c, char ch);
inline constexpr const char* kSchemeSplit =
    "a ':' in template text could finish a URL scheme that values began";
bool IsIdentPart(char ch);

// For a refusal of branches that end apart: both contexts' states, or the part in which they
// differ (element, foreign content, attribute, quote, JS state, ...).
std::string Difference(const Ctx& a, const Ctx& b);

// The context after two branches that started alike, if one covers both; false if none does.
bool Join(const Ctx& a, const Ctx& b, Ctx& out);

}  // namespace htmltemplate::detail::escaping
