// The HTML side of the analysis's reading of template text: the states of the HTML standard's
// tokenizer that the engine follows, one function each, selected from a table by the state.
#include <string>

#include "lib/base/ascii.h"
#include "lib/htmltemplate/detail/entities.h"
#include "lib/htmltemplate/detail/text_machine.h"

namespace htmltemplate::detail::escaping {
namespace {

// Where a character reference the text leaves open at its end begins ("&", "&#", "&#x6",
// "&col", "&quot"): what is written next could finish it or change it. npos if none.
std::size_t OpenReference(std::string_view s) {
  std::size_t amp = s.rfind('&');
  if (amp == std::string_view::npos) return amp;
  std::size_t k = amp + 1;
  if (k < s.size() && s[k] == '#') {
    ++k;
    bool hex = k < s.size() && (s[k] == 'x' || s[k] == 'X');
    if (hex) ++k;
    for (; k < s.size(); ++k)
      if (!(hex ? base::ascii::IsHexDigit(s[k]) : IsDigit(s[k]))) return std::string_view::npos;
    return amp;
  }
  if (k < s.size() && !IsAlpha(s[k])) return std::string_view::npos;
  for (; k < s.size(); ++k)
    if (!IsAlpha(s[k]) && !IsDigit(s[k])) return std::string_view::npos;
  return amp;
}

// `s` with the reference it leaves open closed, so that what follows cannot change it: one
// that stands for a character already (a number, a legacy name) gets its ';', any other
// keeps its text, its '&' written as "&amp;". Empty if none is open.
std::string CloseReference(std::string_view s) {
  std::size_t amp = OpenReference(s);
  if (amp == std::string_view::npos) return {};
  std::string_view ref = s.substr(amp + 1);
  std::string r(s);
  bool number =
      ref.size() >= 2 && ref[0] == '#' && (ref.size() > 2 || (ref[1] != 'x' && ref[1] != 'X'));
  if (number || IsLegacyName(ref))
    r += ';';
  else
    r.replace(amp, 1, "&amp;");
  return r;
}

// A context that starts a tag afresh: only the foreign content and <noscript> around it stay.
Ctx FreshTag(const Ctx& c, St st) {
  Ctx t;
  t.st = st;
  t.fg = c.fg;
  t.fg_depth = c.fg_depth;
  t.noscript = c.noscript;
  return t;
}

}  // namespace

// Moves `c` over literal text `s`, appending to `out` what is to be written. Inside
// <noscript> every "</noscript" ends the element for a browser with scripting on, so the
// markup reading must be in the data state there too: the text is run in pieces that end at
// each such end tag.
void TextMachine::Run(Ctx& c, std::string_view s, std::string& out) {
  std::size_t from = 0;
  for (std::size_t p = FindEndTag(s, 0, "noscript"); p != std::string_view::npos;
       p = FindEndTag(s, p + 1, "noscript")) {
    RunPart(c, s.substr(from, p - from), out);
    if (!error.empty()) return;
    from = p;
    const bool in_noscript = c.doc != Delim::kNone ? c.doc_noscript : c.noscript;
    if (in_noscript && !InData(c)) {
      error = std::string("\"</noscript\" stands in ") +
              (c.doc != Delim::kNone ? "an attribute value (srcdoc)" : StName(c.st)) +
              " inside <noscript>, where a browser with scripting on ends the element";
      return;
    }
  }
  RunPart(c, s.substr(from), out);
  const bool in_noscript = c.doc != Delim::kNone ? c.doc_noscript : c.noscript;
  if (error.empty() && in_noscript && !InData(c) && EndsInPartialEndTag(s, "noscript"))
    error = "an end tag of <noscript> is split by an action";
}

bool TextMachine::InData(const Ctx& c) {
  return c.st == St::kData && c.delim == Delim::kNone && c.doc == Delim::kNone;
}

// The function that follows each state of the HTML side; the rest (element content that is
// text to its end tag, and what it holds) is ElementContent's.
TextMachine::Step TextMachine::StepOf(St st) {
  static constexpr struct {
    St st;
    Step step;
  } kSteps[] = {
      {St::kData, &TextMachine::Data},
      {St::kTagName, &TextMachine::NameEnd},
      {St::kAttrName, &TextMachine::NameEnd},
      {St::kBeforeAttrName, &TextMachine::BeforeAttrName},
      {St::kAfterAttrName, &TextMachine::AfterAttrName},
      {St::kBeforeAttrValue, &TextMachine::BeforeAttrValue},
      {St::kAfterCondAttr, &TextMachine::AfterCondAttr},
      {St::kComment, &TextMachine::Comment},
      {St::kBogusComment, &TextMachine::BogusComment},
  };
  for (const auto& k : kSteps)
    if (k.st == st) return k.step;
  return &TextMachine::ElementContent;
}

void TextMachine::RunPart(Ctx& c, std::string_view s, std::string& out) {
  std::size_t i = 0;
  val_start_ = std::string_view::npos;
  while (i < s.size() && error.empty()) {
    if (c.doc != Delim::kNone)
      RunDoc(c, s, i, out);
    else if (c.delim != Delim::kNone)
      AttrValue(c, s, i, out);
    else
      (this->*StepOf(c.st))(c, s, i, out);
  }
}

// The attribute value states (double-quoted, single-quoted, unquoted): up to the value's end,
// what it holds read by Inner, decoded.
void TextMachine::AttrValue(Ctx& c, std::string_view s, std::size_t& i, std::string& out) {
  std::size_t end = c.delim == Delim::kDq   ? s.find('"', i)
                    : c.delim == Delim::kSq ? s.find('\'', i)
                                            : s.find_first_of(" \t\n\f\r>", i);
  std::size_t stop = end == std::string_view::npos ? s.size() : end;
  std::string_view raw = s.substr(i, stop - i);
  // A reference the text leaves open before an action would be finished by the value
  // ("&" then "#106;", "&col" then "on;"): it is closed, so that the page reads as the
  // template's text does on its own.
  std::string closed;
  if (end == std::string_view::npos) closed = CloseReference(raw);
  if (!closed.empty()) raw = closed;
  for (char ch : raw) {
    if (ch == '"' && c.delim == Delim::kSynth)
      out += "&#34;";
    else
      out += ch;
  }
  value_ends_ = end != std::string_view::npos;
  Inner(c, DecodeEntities(raw), nullptr);
  if (!error.empty() || end == std::string_view::npos) {
    i = s.size();
    return;
  }
  if (val_start_ != std::string_view::npos) ValueEnds(c, s.substr(val_start_, end - val_start_));
  val_start_ = std::string_view::npos;
  if (c.delim == Delim::kDq || c.delim == Delim::kSq) {
    out += s[end];
    i = end + 1;
  } else {
    if (c.delim == Delim::kSynth) out += '"';
    i = end;
  }
  c = TagCtx(c);
}

// A value the template wrote whole: a script's type and a meta's http-equiv decide the tag.
void TextMachine::ValueEnds(Ctx& c, std::string_view raw) {
  std::string v = DecodeEntities(raw);
  if (c.attr == At::kScriptType) c.flag |= ScriptTypeFlags(v);
  if (c.attr == At::kHttpEquiv)
    c.flag = static_cast<std::uint8_t>(
        (c.flag & ~kMetaKind) |
        (base::ascii::EqualFold(Trim(v), "refresh") ? kMetaRefresh : kMetaOther));
}

// The data state: text up to a '<', which goes to the tag open state.
void TextMachine::Data(Ctx& c, std::string_view s, std::size_t& i, std::string& out) {
  std::size_t lt = s.find('<', i);
  if (lt == std::string_view::npos) {
    out.append(s.substr(i));
    i = s.size();
    return;
  }
  out.append(s.substr(i, lt - i));
  i = lt;
  TagOpen(c, s, i, out);
}

// The tag open state, at a '<': markup declaration open ("<!"), end tag open ("</"), a bogus
// comment ("<?"), a tag name, or text.
void TextMachine::TagOpen(Ctx& c, std::string_view s, std::size_t& i, std::string& out) {
  if (s.compare(i, 2, "<!") == 0) return MarkupDeclarationOpen(c, s, i, out);
  std::size_t j = i + 1;
  const bool end_tag = j < s.size() && s[j] == '/';
  if (end_tag) ++j;
  if (j >= s.size()) {
    error = "'<' right before an action or the end of a template makes an ambiguous tag";
    return;
  }
  // End tag open followed by neither a letter nor '>', and "<?": a bogus comment.
  if (s[j] == '?' || (end_tag && !IsAlpha(s[j]) && s[j] != '>')) {
    c.st = St::kBogusComment;
    out.append(s.substr(i, j + 1 - i));
    i = j + 1;
    return;
  }
  if (!IsAlpha(s[j])) {  // "<" or "</>" then text
    out.append(s.substr(i, j - i));
    i = j;
    return;
  }
  std::size_t k = j;
  while (k < s.size() && !IsHTMLSpace(s[k]) && s[k] != '/' && s[k] != '>') ++k;
  out.append(s.substr(i, k - i));
  TagNameRead(c, ElemOf(LowerStr(s.substr(j, k - j))), end_tag, k == s.size());
  i = k;
}

// The markup declaration open state: "<!--" opens a comment, anything else (a doctype, a
// CDATA section outside foreign content) a bogus comment, which ends at the first '>', quotes
// or no quotes.
void TextMachine::MarkupDeclarationOpen(Ctx& c, std::string_view s, std::size_t& i,
                                        std::string& out) {
  if (s.compare(i, 4, "<!--") == 0) {
    // Comment start: "<!-->" and "<!--->" end at once.
    i += 4;
    c.st = St::kComment;
    if (s.compare(i, 1, ">") == 0) {
      i += 1;
      c.st = St::kData;
    } else if (s.compare(i, 2, "->") == 0) {
      i += 2;
      c.st = St::kData;
    }
    return;
  }
  if (i + 2 == s.size() || (i + 3 == s.size() && s[i + 2] == '-')) {
    // A value "--" or "-" would finish "<!--" and hide the rest of the page.
    error =
        "\"<!\" or \"<!-\" right before an action or the end of a template could open a comment";
    return;
  }
  if (c.fg != Fg::kNone) {
    // A CDATA section is text there, while the engine would read tags in it.
    error = "a markup declaration or CDATA section inside <svg>, <math> or <select>";
    return;
  }
  c.st = St::kBogusComment;
  out.append(s.substr(i, 2));
  i += 2;
}

// A tag's name has been read: the context of its attributes.
void TextMachine::TagNameRead(Ctx& c, El el, bool end_tag, bool at_end) {
  Ctx t = FreshTag(c, at_end ? St::kTagName : St::kBeforeAttrName);
  if (!end_tag && el == El::kPlaintext) {
    error = "<plaintext> turns the rest of the page into text";
    return;
  }
  if (el == El::kNoscript && t.fg == Fg::kNone) {
    if (!end_tag && c.noscript) {
      // Markup reading nests it, text reading ends both at the first end tag.
      error = "a <noscript> inside a <noscript>";
      return;
    }
    if (end_tag) t.noscript = 0;
  }
  if (end_tag && t.fg != Fg::kNone && t.fg_depth != kForeignStuck && el == FgElem(t.fg) &&
      --t.fg_depth == 0) {
    t.fg = Fg::kNone;
  }
  t.el = end_tag ? El::kNone : el;
  c = t;
}

// The tag name and attribute name states, where an earlier text or action ended: the name
// must end here.
void TextMachine::NameEnd(Ctx& c, std::string_view s, std::size_t& i, std::string&) {
  if (!IsHTMLSpace(s[i]) && s[i] != '/' && s[i] != '>' && (c.st == St::kTagName || s[i] != '=')) {
    error = std::string(c.st == St::kTagName ? "a tag name" : "an attribute name") +
            " is split by an action";
    return;
  }
  c.st = c.st == St::kTagName ? St::kBeforeAttrName : St::kAfterAttrName;
}

// The before attribute name state (and self-closing start tag, after a '/').
void TextMachine::BeforeAttrName(Ctx& c, std::string_view s, std::size_t& i, std::string& out) {
  const char ch = s[i];
  if (IsHTMLSpace(ch) || ch == '/') {
    out += ch;
    ++i;
    c.tag_slash = ch == '/';
    return;
  }
  if (ch == '>') {
    out += ch;
    ++i;
    c = ContentCtx(c);
    return;
  }
  std::size_t k = i + 1;
  while (k < s.size() && !IsHTMLSpace(s[k]) && s[k] != '/' && s[k] != '>' && s[k] != '=') ++k;
  out.append(s.substr(i, k - i));
  c.attr = AttrOf(LowerStr(s.substr(i, k - i)), c);
  if (c.attr == At::kHttpEquiv && (c.flag & kContentOther)) {
    error = "in <meta>, an http-equiv after content= could make that content a refresh";
    return;
  }
  c.st = k == s.size() ? St::kAttrName : St::kAfterAttrName;
  i = k;
}

void TextMachine::AfterCondAttr(Ctx& c, std::string_view s, std::size_t& i, std::string& out) {
  const char ch = s[i];
  if (IsHTMLSpace(ch)) {
    out += ch;
    ++i;
    c.after_blank = true;
  } else if (ch == '/' || ch == '>' || (c.after_blank && ch != '=')) {
    c.st = St::kBeforeAttrName;  // read on as in a tag, every branch alike
    c.after_blank = false;
  } else {
    error = std::string(ch == '=' ? "'='" : "a name") +
            " follows an attribute name that only some {{if}} branches write";
  }
}

void TextMachine::AfterAttrName(Ctx& c, std::string_view s, std::size_t& i, std::string& out) {
  if (IsHTMLSpace(s[i])) {
    out += s[i++];
  } else if (s[i] == '=') {
    out += s[i++];
    c.st = St::kBeforeAttrValue;
  } else {
    c = TagCtx(c);
  }
}

void TextMachine::BeforeAttrValue(Ctx& c, std::string_view s, std::size_t& i, std::string& out) {
  if (IsHTMLSpace(s[i])) {
    out += s[i++];
  } else if (s[i] == '"' || s[i] == '\'') {
    c = ValueStart(c, s[i] == '"' ? Delim::kDq : Delim::kSq);
    out += s[i++];
    val_start_ = i;
  } else if (s[i] == '>') {
    c = TagCtx(c);
  } else {
    c = ValueStart(c, Delim::kSpace);
    val_start_ = i;
  }
}

// The comment states: dropped from the page, up to "-->" or "--!>".
void TextMachine::Comment(Ctx& c, std::string_view s, std::size_t& i, std::string&) {
  std::size_t e = s.find("-->", i), f = s.find("--!>", i);
  if (e == std::string_view::npos && f == std::string_view::npos) {
    i = s.size();
    return;
  }
  i = f < e ? f + 4 : e + 3;
  c.st = St::kData;
}

// The bogus comment state: written as it stands (a doctype is one), up to and with its '>'.
void TextMachine::BogusComment(Ctx& c, std::string_view s, std::size_t& i, std::string& out) {
  std::size_t e = s.find('>', i);
  out.append(s.substr(i, e == std::string_view::npos ? e : e + 1 - i));
  if (e == std::string_view::npos) {
    i = s.size();
    return;
  }
  i = e + 1;
  c.st = St::kData;
}

// Element content that is text to its end tag (the RCDATA, RAWTEXT and script data states):
// <title>, <textarea>, <script>, <style>, ..., what it holds read by Inner.
void TextMachine::ElementContent(Ctx& c, std::string_view s, std::size_t& i, std::string& out) {
  std::string_view name = ElemName(c.el);
  std::size_t e = FindEndTag(s, i, name);
  std::string_view body = s.substr(i, (e == std::string_view::npos ? s.size() : e) - i);
  if (e == std::string_view::npos && EndsInPartialEndTag(body, name)) {
    error = "an end tag is split by an action";
    return;
  }
  ContentBody(c, body, e == std::string_view::npos, out);
  if (!error.empty()) return;
  if (e == std::string_view::npos) {
    i = s.size();
    return;
  }
  out.append(s.substr(e, 2 + name.size()));
  i = e + 2 + name.size();
  c = FreshTag(c, St::kBeforeAttrName);
}

// The text of such an element up to its end tag (or the text's end, `open`).
void TextMachine::ContentBody(Ctx& c, std::string_view body, bool open, std::string& out) {
  // "<!--" in the script's text, or the start of one where an action may complete it.
  const bool may_open_comment =
      body.find("<!--") != std::string_view::npos ||
      (open && (body.ends_with("<") || body.ends_with("<!") || body.ends_with("<!-")));
  if (verbatim_ && c.el == El::kScript && may_open_comment) {
    // Elsewhere the engine writes no "<!--" into a script; here the text stays as it is.
    error = "\"<!--\" inside a <script> changes where it ends";
    return;
  }
  if (c.st == St::kForeignRaw) {
    // Read as markup in foreign content and as text in HTML: the template may only hold what
    // both read alike. Character references are decoded in <title> and <textarea> either way.
    if (body.find('<') != std::string_view::npos ||
        (!c.foreign_text && body.find('&') != std::string_view::npos)) {
      error = '<';
      error += ElemName(c.el);
      error +=
          "> inside <svg>, <math> or <select> holds '<' or '&', which browsers read as "
          "markup there";
      return;
    }
    out.append(body);
  } else if (c.st == St::kRCDATA) {
    // In a <script> the tokenizer's script data escaped states begin at "<!--": after
    // "<!--<script", "</script>" no longer ends the element. The engine does not follow those
    // states (in a JS script it writes no "<!--" at all), so it refuses them, naming them.
    if (c.el == El::kScriptData && may_open_comment) {
      error =
          "\"<!--\" inside a <script> that is not JS changes where it ends (the script data "
          "escaped states)";
      return;
    }
    out.append(body);
  } else {
    Inner(c, body, &out);
  }
}

// Text inside an <iframe srcdoc> value, from s[i] up to the value's end or the text's: written
// as it is, read once more, decoded, as the nested document it holds.
void TextMachine::RunDoc(Ctx& c, std::string_view s, std::size_t& i, std::string& out) {
  const Delim d = c.doc;
  std::size_t end = d == Delim::kDq   ? s.find('"', i)
                    : d == Delim::kSq ? s.find('\'', i)
                                      : s.find_first_of(" \t\n\f\r>", i);
  std::size_t stop = end == std::string_view::npos ? s.size() : end;
  std::string_view raw = s.substr(i, stop - i);
  for (char ch : raw) {
    if (ch == '"' && d == Delim::kSynth)
      out += "&#34;";
    else
      out += ch;
  }
  std::string doc = DecodeEntities(raw);
  if (end == std::string_view::npos && (OpenReference(raw) != std::string_view::npos ||
                                        OpenReference(doc) != std::string_view::npos)) {
    error = "a character reference in srcdoc is split by an action";
    return;
  }
  Ctx inner = c;
  inner.doc = Delim::kNone;
  inner.doc_fg = Fg::kNone;
  inner.doc_fg_depth = 0;
  inner.doc_noscript = 0;
  TextMachine m;
  m.verbatim_ = true;
  std::string thrown_away;
  m.Run(inner, doc, thrown_away);
  if (!m.error.empty()) {
    error = "in srcdoc: " + m.error;
    return;
  }
  if (inner.doc != Delim::kNone) {
    error = "a srcdoc inside a srcdoc";
    return;
  }
  inner.doc = d;
  inner.doc_fg = c.doc_fg;
  inner.doc_fg_depth = c.doc_fg_depth;
  inner.doc_noscript = c.doc_noscript;
  if (end == std::string_view::npos) {
    c = inner;
    i = s.size();
    return;
  }
  // Back in the iframe's tag.
  Ctx t;
  t.st = St::kBeforeAttrName;
  t.el = El::kIframe;
  t.fg = c.doc_fg;
  t.fg_depth = c.doc_fg_depth;
  t.noscript = c.doc_noscript;
  c = t;
  if (d == Delim::kDq || d == Delim::kSq) {
    out += s[end];
    i = end + 1;
  } else {
    if (d == Delim::kSynth) out += '"';
    i = end;
  }
}

}  // namespace htmltemplate::detail::escaping
