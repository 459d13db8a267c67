#include "internal/server/preview.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "lib/base/ascii.h"
#include "lib/htmltemplate/text.h"

namespace server {
namespace {

bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What a byte is to the excerpt: kept as it is, white space (folded), or the start of markup or
// of a reference. One look-up per byte, since a listing reads a card's worth of text per
// article.
enum class ByteClass : std::uint8_t { kPlain, kSpace, kMarkup };
constexpr std::array<ByteClass, 256> kByteClasses = [] {
  std::array<ByteClass, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    classes[c] = ch == '<' || ch == '&'     ? ByteClass::kMarkup
                 : base::ascii::IsSpace(ch) ? ByteClass::kSpace
                                            : ByteClass::kPlain;
  }
  return classes;
}();

// A high bit in each byte of `word` that may not be plain text (white space, any other byte
// below '!', '<' or '&'). The lowest one set is exact, which is all the caller uses: the
// borrows of the subtractions only mark bytes above a byte already marked.
constexpr std::uint64_t NotPlain(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_bang = (word - kOnes * '!') & ~word & kHigh;
  return below_bang | zero_byte(word ^ (kOnes * '<')) | zero_byte(word ^ (kOnes * '&'));
}

// The character reference at the start of `s` ("&" and a name or "#" and digits, up to its
// ";") decoded into `out` by the template engine's decoder, a no-break space as a blank; its
// length, or 0 when it is none the decoder knows (the "&" then stays as it is).
std::size_t Reference(std::string_view s, std::string& out) {
  std::size_t end = 1;
  if (end < s.size() && s[end] == '#') ++end;
  while (end < s.size() && end < 40 && (Letter(s[end]) || (s[end] >= '0' && s[end] <= '9'))) ++end;
  if (end == 1 || (end == 2 && s[1] == '#')) return 0;  // "&" before no name or number
  if (end < s.size() && s[end] == ';') ++end;
  const std::string_view ref = s.substr(0, end);
  const std::string text = htmltemplate::DecodeReferences(ref);
  if (text == ref) return 0;
  out.append(text == "\xC2\xA0" ? std::string_view(" ") : std::string_view(text));
  return end;
}

}  // namespace

void DescriptionInto(std::string& text, std::string_view content, std::size_t limit) {
  text.clear();
  // Only a bounded prefix is read, so that a huge article costs a listing no more than a
  // short one; the window ends at a character boundary.
  bool window_cut = false;
  if (content.size() > kDescriptionWindow) {
    std::size_t end = kDescriptionWindow;
    while (end > 0 && (static_cast<unsigned char>(content[end]) & 0xC0) == 0x80) --end;
    content = content.substr(0, end);
    // Nor inside a tag: a "<" without its ">" would read as text.
    if (const std::size_t open = content.rfind('<');
        open != std::string_view::npos && content.find('>', open) == std::string_view::npos) {
      content = content.substr(0, open);
    }
    window_cut = true;
  }
  // Room for the text and "…" at once: it never outgrows what it is made of, since folding,
  // tags and references only shrink it.
  text.reserve(std::min(limit, content.size()) + 8);
  std::string ref;
  // Folds white space into one blank, none at the start.
  const auto put = [&text](char c) {
    if (base::ascii::IsSpace(c)) {
      if (!text.empty() && text.back() != ' ') text.push_back(' ');
    } else {
      text.push_back(c);
    }
  };
  // Past the limit with a character that no later blank trimming can take back: the rest of
  // the line changes nothing of what is kept.
  const auto full = [&text, limit] { return text.size() > limit && text.back() != ' '; };
  std::size_t pos = 0;
  bool line_cut = false;  // the line holding the text did not end inside the window
  // Line by line until one holds text once its markup is gone.
  while (pos <= content.size() && text.empty()) {
    std::size_t end = content.find('\n', pos);
    line_cut = end == std::string_view::npos && window_cut;
    if (end == std::string_view::npos) end = content.size();
    const std::string_view line = content.substr(pos, end - pos);
    pos = end + 1;
    for (std::size_t i = 0; i < line.size() && !full();) {
      const char c = line[i];
      if (const std::size_t tag_len = c == '<' ? htmltemplate::MarkupLength(line.substr(i)) : 0;
          tag_len != 0) {
        // A line break between words keeps them apart; other tags join what they enclose.
        const std::string_view tag = line.substr(i + 1, tag_len - 1);
        if (tag.size() >= 2 && (tag[0] == 'b' || tag[0] == 'B') &&
            (tag[1] == 'r' || tag[1] == 'R') && (tag.size() == 2 || !Letter(tag[2]))) {
          put(' ');
        }
        i += tag_len;  // a tag running on past the line ends it
      } else if (c == '&') {
        ref.clear();
        const std::size_t n = Reference(line.substr(i), ref);
        if (n == 0) ref.push_back('&');
        for (const char r : ref) put(r);
        i += n == 0 ? 1 : n;
      } else if (c == '<') {
        put(c);
        ++i;
      } else {
        // Plain text and white space, folded, gathered on the stack and appended in pieces,
        // up to the first markup or until the text is full: a blank is added only after a
        // kept byte, and the loop ends with the first kept byte past the limit.
        char chunk[512];
        std::size_t used = 0;                     // bytes in chunk
        std::size_t n = text.size();              // the text's length with them
        char last = n == 0 ? '\0' : text.back();  // the byte before the next one
        while (i < line.size()) {
          if (used + 8 > sizeof chunk) {
            text.append(chunk, used);
            used = 0;
          }
          // Eight bytes at a time: those before the first that is not plain text go in at
          // once, while the limit is more than eight bytes away.
          if constexpr (std::endian::native == std::endian::little) {
            if (i + 8 <= line.size() && n + 8 <= limit) {
              std::uint64_t word = 0;
              std::memcpy(&word, line.data() + i, 8);
              std::memcpy(chunk + used, &word, 8);
              const std::uint64_t stops = NotPlain(word);
              const std::size_t plain =
                  stops == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(stops)) / 8;
              if (plain > 0) {
                used += plain;
                n += plain;
                i += plain;
                last = chunk[used - 1];
                if (plain == 8) continue;
                // Otherwise line[i] is the byte that stopped the word: on to it below.
              }
            }
          }
          const char b = line[i];
          const ByteClass k = kByteClasses[static_cast<unsigned char>(b)];
          if (k == ByteClass::kMarkup) break;
          ++i;
          if (k == ByteClass::kSpace) {
            if (n != 0 && last != ' ') {
              chunk[used++] = ' ';
              ++n;
              last = ' ';
            }
          } else {
            chunk[used++] = b;
            ++n;
            last = b;
            if (n > limit) break;
          }
        }
        if (used != 0) text.append(chunk, used);
      }
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
  }
  if (text.size() <= limit) {
    if (line_cut && !text.empty()) text.append("…");
    return;
  }
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;  // not inside a character
  text.resize(cut);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  text.append("…");
}

std::string Description(std::string_view content, std::size_t limit) {
  std::string text;
  DescriptionInto(text, content, limit);
  return text;
}

std::string Headline(std::string_view title, std::size_t max_chars) {
  // Where each character starts, up to one past the limit.
  std::size_t chars = 0, cut = 0, end = title.size();
  for (std::size_t i = 0; i < title.size(); ++i) {
    if ((static_cast<unsigned char>(title[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) {
      end = i;
      break;
    }
    // The "…" takes one character of the limit: a cut falls before the last character.
    if (chars + 1 == max_chars) cut = i;
    ++chars;
  }
  if (end == title.size()) return std::string(title);
  // A blank at or before the cut ends the last whole word; a word running through the whole
  // headline is cut where the limit falls.
  std::size_t at = cut;
  while (at > 0 && !base::ascii::IsSpace(title[at])) --at;
  if (at == 0) at = cut;
  while (at > 0 && base::ascii::IsSpace(title[at - 1])) --at;
  std::string out(title.substr(0, at));
  out.append("…");
  return out;
}

}  // namespace server
