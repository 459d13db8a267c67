// Contextual escaping analysis: walks a template's tree, moving the context over its literal
// text (detail/text_machine.h), gives every action the escapers of the context it stands in,
// and produces an executable copy of the tree per (template, start context).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/base/stack.h"
#include "lib/htmltemplate/detail/context.h"
#include "lib/htmltemplate/detail/stack_budget.h"
#include "lib/htmltemplate/detail/text_machine.h"
#include "lib/htmltemplate/escape.h"

namespace htmltemplate::detail {
namespace {

using namespace escaping;

class Analyzer {
 public:
  explicit Analyzer(EscapeState& st) : st_(st) {}

  // The analysis of `name` from context `start`, made once. Template calls nest through here:
  // the work before and after walking the template's tree is done in functions of their own,
  // so that a level of calls costs little more than the walk.
  CompiledEntry* Compile(const std::string& name, const Ctx& start, base::Error& err) {
    const std::uintptr_t frame = base::StackPointer();
    const Tree* tree = nullptr;
    CompiledEntry* e = Enter(name, start, frame, tree, err);
    if (tree == nullptr) return e;
    Ctx c = start;
    const std::uintptr_t lowest_before = lowest_;
    lowest_ = frame;
    ++depth_;
    base::Error werr = Walk(*tree, tree->root, c, e->tmpl.root);
    --depth_;
    e->needs = frame - lowest_;
    lowest_ = std::min(lowest_, lowest_before);
    Leave(*e, start, c, std::move(werr), err);
    return e;
  }

  // The entry of (name, start): one analysed or being analysed (`tree` stays null), or a new one
  // to analyse from `tree`; null with `err` when there is none.
  [[gnu::noinline]] CompiledEntry* Enter(const std::string& name, const Ctx& start,
                                         std::uintptr_t frame, const Tree*& tree,
                                         base::Error& err) {
    auto key = std::make_pair(name, start.Key());
    auto it = st_.entries.find(key);
    if (it != st_.entries.end()) {
      CompiledEntry* e = it->second.get();
      if (!e->done) {
        e->assumed = true;  // recursion: assume it ends where it started, checked below
      } else if (e->err) {
        err = e->err;
      } else {
        // Analysed before, perhaps for another page from a shallower call: what it took then,
        // from here, so that the verdict does not depend on which page came first.
        const std::uintptr_t deepest = frame - std::min(frame, e->needs);
        if (!budget_.Holds(deepest)) err = Exceeded();
        lowest_ = std::min(lowest_, deepest);
      }
      return e;
    }
    auto tit = st_.trees.find(name);
    if (tit == st_.trees.end()) {
      err = Fail("htmltemplate: no such template \"", name, "\"");
      return nullptr;
    }
    // The analysis follows template calls as execution does: bound them like execution.
    if (depth_ >= kMaxCallDepth) {
      err = TooManyCalls(name);
      return nullptr;
    }
    auto owned = std::make_unique<CompiledEntry>();
    CompiledEntry* e = owned.get();
    e->tmpl.name = name;
    e->start = e->end = start.Key();
    st_.entries.emplace(key, std::move(owned));
    created_.push_back(key);
    tree = tit->second.get();
    return e;
  }

  // Records the outcome of walking `e`'s template, which ended in context `c`.
  [[gnu::noinline]] void Leave(CompiledEntry& e, const Ctx& start, const Ctx& c, base::Error werr,
                               base::Error& err) {
    if (!werr && e.assumed && !(c == start))
      werr = Fail("htmltemplate: ", e.tmpl.name, ": recursive template ends in ", StName(c.st),
                  ", not where it starts");
    e.done = true;
    e.end = c.Key();
    if (!werr) endCtx_[&e] = c;  // a refusal drops the entries made on the way: nothing to keep
    e.err = werr;
    if (werr) err = std::move(werr);
  }

  // Whether a refusal came from the end of the stack this runs on rather than the budget.
  bool AtStackEnd() const { return at_stack_end_; }

  base::Error Top(std::string_view name, const Compiled*& out) {
    lowest_ = base::StackPointer();
    budget_.Holds(lowest_);  // the budget counts from here, where every analysis begins
    base::Error err;
    CompiledEntry* e = Compile(std::string(name), Ctx{}, err);
    if (err) {
      // What was escaped on the way may rest on an assumption that just failed: drop it, so
      // that no other page executes it.
      for (const auto& key : created_) st_.entries.erase(key);
      return err;
    }
    Ctx end = EndOf(e);
    if (end.doc != Delim::kNone)
      return base::TemplateError("htmltemplate: " + std::string(name) +
                                 ": ends in an attribute value (srcdoc)");
    if (end.st != St::kData)
      return base::TemplateError(
          "htmltemplate: " + std::string(name) + ": ends in " + StName(end.st) +
          (end.st == St::kBeforeAttrName || end.st == St::kTagName || end.st == St::kAfterCondAttr
               ? " (an unclosed tag)"
               : ""));
    out = &e->tmpl;
    return {};
  }

 private:
  Ctx EndOf(CompiledEntry* e) {
    auto it = endCtx_.find(e);
    if (it != endCtx_.end()) return it->second;
    return Decode(e->end);
  }
  static Ctx Decode(const std::string& k) {
    Ctx c;
    if (k.size() == sizeof(Ctx)) std::memcpy(&c, k.data(), sizeof(Ctx));
    return c;
  }

  // A refusal with its message in pieces, made out of the frames that nest.
  [[gnu::cold, gnu::noinline]] static base::Error Fail(std::string_view a, std::string_view b,
                                                       std::string_view c, std::string_view d = {},
                                                       std::string_view e = {}) {
    std::string msg;
    for (std::string_view piece : {a, b, c, d, e}) msg += piece;
    return base::TemplateError(std::move(msg));
  }
  [[gnu::cold, gnu::noinline]] static base::Error TooManyCalls(const std::string& name) {
    return base::TemplateError("htmltemplate: " + name + ": template calls nested more than " +
                               std::to_string(kMaxCallDepth) + " deep");
  }

  [[gnu::cold, gnu::noinline]] static base::Error Err(const Tree& t, int line,
                                                      const std::string& msg) {
    return base::TemplateError("htmltemplate: " + t.name + ":" + std::to_string(line) + ": " + msg);
  }

  static Node Shallow(const Node& n) {
    Node c;
    c.kind = n.kind;
    c.line = n.line;
    c.text = n.text;
    c.pipe = n.pipe;
    return c;
  }

  // An import map decides which code every module import loads: a value there is code.
  static bool InImportMap(const Ctx& c) {
    return (c.flag & kImportMap) && c.delim == Delim::kNone && c.el == El::kScript;
  }
  static constexpr const char* kImportMapWhy =
      "an action stands in an import map, which decides what code modules load";

  // The escapers of an action in context `c`, and the context after it.
  //
  // URLs: only the first action at a URL's start gets the full scheme filter (http, https,
  // mailto or relative). While an action may have left the scheme open (an empty value, or
  // "java"), every later action gets the continuation filter, which refuses any value whose
  // first ':' comes before a '/', '?' or '#': whatever came before it, no value can then
  // finish a scheme, nor can one be split over several values. A ':' in template text at
  // such a point refuses the template (see UpdateURLPart).
  bool ActionEsc(Ctx& c, Esc esc[3], std::string& why) {
    // Inside a srcdoc (or at its start): escaped for where it stands in the nested document,
    // then for the attribute that holds the document.
    if (c.doc != Delim::kNone && c.st == St::kBeforeAttrValue) {
      why = "an action stands right after '=' inside srcdoc";
      return false;
    }
    if (!ActionEscIn(c, esc, why)) return false;
    if (c.doc == Delim::kNone) return true;
    if (c.doc == Delim::kSpace) {
      why = "an action stands in an unquoted srcdoc";
      return false;
    }
    if (esc[0] == Esc::kStrip) return true;
    if (esc[1] == Esc::kNone) {
      esc[1] = Esc::kAttr;
    } else if (esc[1] == Esc::kAttr) {
      esc[1] = Esc::kDocAttr;
    } else if (esc[1] == Esc::kAttrUnquoted) {
      esc[1] = Esc::kDocAttrUnquoted;
    } else {
      why = "an action stands where srcdoc cannot escape it";
      return false;
    }
    return true;
  }

  bool ActionEscIn(Ctx& c, Esc esc[3], std::string& why) {
    Esc a = c.delim == Delim::kNone    ? Esc::kNone
            : c.delim == Delim::kSpace ? Esc::kAttrUnquoted
                                       : Esc::kAttr;
    auto set = [&](Esc first) {
      esc[0] = first;
      esc[1] = a;
      if (first == Esc::kNone) {
        esc[0] = a;
        esc[1] = Esc::kNone;
      }
    };
    switch (c.st) {
      case St::kData:
        set(Esc::kHTML);
        return true;
      case St::kRCDATA:
        set(Esc::kRCDATA);
        return true;
      case St::kForeignRaw:
        if (c.foreign_text) {
          set(Esc::kRCDATA);
          return true;
        }
        why = std::string("an action stands in <") + std::string(ElemName(c.el)) +
              "> inside <svg>, <math> or <select>, which browsers read as markup there";
        return false;
      case St::kTagName:
      case St::kBeforeAttrName:
      case St::kAttrName:
      case St::kAfterAttrName:
      case St::kAfterCondAttr:
        why = "an action stands in a tag or attribute name";
        return false;
      case St::kBogusComment:
        // A value's '>' would end it early; the comment's text is written as it stands.
        why = std::string("an action stands in ") + StName(c.st) + ", which ends at the first '>'";
        return false;
      case St::kBeforeAttrValue:
        // The caller has written the opening quote.
        c = ValueStart(c, Delim::kSynth);
        return ActionEscIn(c, esc, why);
      case St::kComment:
      case St::kJSBlockCmt:
      case St::kJSLineCmt:
      case St::kCSSBlockCmt:
        esc[0] = Esc::kStrip;
        return true;
      case St::kAttr:
        if (c.attr == At::kScriptType) {
          // Data would decide whether the content runs, and as what (a module, an import
          // map, a data block).
          why = "an action stands in a <script>'s type";
          return false;
        }
        if (c.attr == At::kHttpEquiv)
          c.flag = static_cast<std::uint8_t>((c.flag & ~kMetaKind) | kMetaRefresh);
        set(Esc::kNone);
        return true;
      case St::kURL:
        if (c.nest & kNoActions) {
          why =
              "an action stands in a data: or vbscript: URL (or a javascript: one in an "
              "animation list) that the template wrote, where no value can be made safe";
          return false;
        }
        {
          // A value in a list of URLs takes the list's escapers: its ';' would begin another.
          const bool list = c.attr == At::kURLList;
          switch (c.url) {
            case Url::kNone:
              set(list ? Esc::kURLListFilter : Esc::kURLFilter);
              c.url = Url::kOpen;
              return true;
            case Url::kSchemeText:
            case Url::kOpen:
              set(list ? Esc::kURLListCont : Esc::kURLFilterCont);
              c.url = Url::kOpen;
              return true;
            case Url::kPre:
              set(list ? Esc::kURLListPart : Esc::kURLNormalize);
              return true;
            case Url::kQuery:
              set(Esc::kURLQuery);
              return true;
            case Url::kUnknown:
              why = "an action stands in an ambiguous URL context";
              return false;
          }
        }
        return false;
      case St::kSrcset:
        if (c.srcset == SrcsetAt::kBefore) {
          set(Esc::kSrcset);
          c.srcset = SrcsetAt::kAfterValueOpen;
        } else if (c.srcset == SrcsetAt::kAfterValueOpen || c.srcset == SrcsetAt::kAfterValue) {
          set(Esc::kSrcsetCont);
          c.srcset = SrcsetAt::kAfterValueOpen;
        } else if (c.srcset == SrcsetAt::kURL) {
          switch (c.url) {
            case Url::kUnknown:
              why = "an action stands in an ambiguous URL context";
              return false;
            case Url::kQuery:
              set(Esc::kURLQuery);
              break;
            case Url::kPre:
              set(Esc::kSrcsetURL);
              break;
            default:
              set(Esc::kSrcsetCont);
              c.srcset = SrcsetAt::kAfterValueOpen;
              break;
          }
        } else {
          set(Esc::kSrcsetDesc);
        }
        return true;
      case St::kRefresh:
        if (c.refresh == RefreshAt::kBeforeDelay || c.refresh == RefreshAt::kDelay) {
          set(Esc::kURLQuery);
          c.refresh = RefreshAt::kDelay;
        } else {
          set(Esc::kURLFilter);
          c.st = St::kURL;
          c.url = Url::kOpen;
        }
        return true;
      case St::kJS:
        if (InImportMap(c)) {
          why = kImportMapWhy;
          return false;
        }
        set(c.nest & kInJSURL ? Esc::kJSValURL : Esc::kJSVal);
        c.js = Js::kDiv;
        c.js_at = JsAt::kMid;
        c.kw_last = JsLast::kOther;
        return true;
      case St::kJSDq:
      case St::kJSSq:
        if (InImportMap(c)) {
          why = kImportMapWhy;
          return false;
        }
        set(c.nest & kInJSURL ? Esc::kJSStrURL : Esc::kJSStr);
        return true;
      case St::kJSTmpl:
        if (InImportMap(c)) {
          why = kImportMapWhy;
          return false;
        }
        if (c.nest & kInJSURL) {
          why = "an action stands inside a JS template literal in a javascript: URL";
          return false;
        }
        set(Esc::kJSTmplStr);
        return true;
      case St::kJSRegexp:
        why = "an action stands inside a JS regexp";
        return false;
      case St::kCSS:
        set(Esc::kCSSVal);
        return true;
      case St::kCSSDq:
      case St::kCSSSq:
        // A string may be a URL: filtered like one while its scheme is open, CSS-escaped
        // always. Branches that disagree get the continuation filter, which lets no scheme
        // through at all.
        switch (c.url) {
          case Url::kNone:
            set(Esc::kCSSStrURL);
            c.url = Url::kOpen;
            return true;
          case Url::kSchemeText:
          case Url::kOpen:
          case Url::kUnknown:
            set(Esc::kCSSStrURLCont);
            c.url = Url::kOpen;
            return true;
          default:
            set(Esc::kCSSStr);
            return true;
        }
      case St::kCSSURL:
      case St::kCSSDqURL:
      case St::kCSSSqURL:
        switch (c.url) {
          case Url::kUnknown:
            why = "an action stands in an ambiguous URL context";
            return false;
          case Url::kNone:
            set(Esc::kCSSURL);
            c.url = Url::kOpen;
            return true;
          case Url::kSchemeText:
          case Url::kOpen:
            set(Esc::kCSSURLCont);
            c.url = Url::kOpen;
            return true;
          default:
            set(Esc::kCSSURLPart);
            return true;
        }
    }
    return false;
  }

  base::Error Exceeded() {
    at_stack_end_ = budget_.AtStackEnd();
    return budget_.Exceeded();
  }

  // Every level of nesting, a block's or a called template's, comes through here.
  base::Error Walk(const Tree& t, const std::vector<Node>& in, Ctx& c, std::vector<Node>& out) {
    const std::uintptr_t frame = base::StackPointer();
    if (!budget_.Holds(frame)) return Exceeded();
    lowest_ = std::min(lowest_, frame);
    for (const Node& n : in)
      if (base::Error err = Step(t, n, c, out)) return err;
    return {};
  }

  base::Error Step(const Tree& t, const Node& n, Ctx& c, std::vector<Node>& out) {
    switch (n.kind) {
      case Node::Kind::kText:
        return WalkText(t, n, c, out);
      case Node::Kind::kAction:
        return WalkAction(t, n, c, out);
      case Node::Kind::kIf:
      case Node::Kind::kWith:
        return WalkBranches(t, n, c, out);
      case Node::Kind::kRange:
        return WalkRange(t, n, c, out);
      case Node::Kind::kBreak:
      case Node::Kind::kContinue:
        WalkLoopExit(n, c, out);
        return {};
      case Node::Kind::kTemplate:
        return WalkCall(t, n, c, out);
    }
    return {};
  }

  // Each kind of node in a function of its own: a level of nesting then costs the stack of
  // Walk and of the one kind it nests through, not of every kind. The refusals of the kinds
  // that nest are made in cold functions, out of the frames that nest.
  [[gnu::noinline]] base::Error WalkText(const Tree& t, const Node& n, Ctx& c,
                                         std::vector<Node>& out) {
    std::string o;
    TextMachine m;
    m.Run(c, n.text, o);
    if (!m.error.empty()) return Err(t, n.line, m.error);
    AppendText(out, std::move(o), n.line);
    return {};
  }

  [[gnu::noinline]] base::Error WalkAction(const Tree& t, const Node& n, Ctx& c,
                                           std::vector<Node>& out) {
    Node a = Shallow(n);
    if (n.pipe->decl.empty()) {
      if (c.st == St::kBeforeAttrValue) AppendText(out, "\"", n.line);
      std::string why;
      if (!ActionEsc(c, a.esc, why)) return Err(t, n.line, why);
    }
    out.push_back(std::move(a));
    return {};
  }

  [[gnu::noinline]] void WalkLoopExit(const Node& n, const Ctx& c, std::vector<Node>& out) {
    if (!loops_.empty()) loops_.back().push_back(c);
    out.push_back(Shallow(n));
  }

  [[gnu::noinline]] base::Error WalkBranches(const Tree& t, const Node& n, Ctx& c,
                                             std::vector<Node>& out) {
    Node a = Shallow(n);
    Ctx x = c, y = c;
    base::Error err = Walk(t, n.list, x, a.list);
    if (err) return err;
    err = Walk(t, n.else_list, y, a.else_list);
    if (err) return err;
    if (!Join(x, y, c)) return BranchesDisagree(t, n, x, y);
    out.push_back(std::move(a));
    return {};
  }
  [[gnu::cold, gnu::noinline]] static base::Error BranchesDisagree(const Tree& t, const Node& n,
                                                                   const Ctx& x, const Ctx& y) {
    return Refuse(t, n.line, n.kind == Node::Kind::kIf ? "{{if}}" : "{{with}}",
                  " branches end in different contexts: ", Difference(x, y));
  }

  [[gnu::noinline]] base::Error WalkRange(const Tree& t, const Node& n, Ctx& c,
                                          std::vector<Node>& out) {
    Node a = Shallow(n);
    Ctx body = c;
    loops_.emplace_back();
    base::Error err = Walk(t, n.list, body, a.list);
    if (!err) {
      for (const Ctx& b : loops_.back())
        if (!Join(body, b, body)) err = RangeRefused(t, n, kLoopExitElsewhere, body, body);
    }
    loops_.pop_back();
    if (err) return err;
    Ctx joined;
    if (!Join(c, body, joined)) return RangeRefused(t, n, kBodyEndsElsewhere, body, c);
    if (!(joined == c)) {
      // Later iterations start where earlier ones ended: escape again from the join.
      a.list.clear();
      Ctx again = joined;
      loops_.emplace_back();
      err = Walk(t, n.list, again, a.list);
      if (!err)
        for (const Ctx& b : loops_.back())
          if (!Join(again, b, again)) err = RangeRefused(t, n, kLoopExitElsewhere, again, again);
      loops_.pop_back();
      if (err) return err;
      Ctx j2;
      if (!Join(joined, again, j2) || !(j2 == joined))
        return RangeRefused(t, n, kBodyDiffers, again, joined);
    }
    Ctx e = c;
    err = Walk(t, n.else_list, e, a.else_list);
    if (err) return err;
    if (!Join(joined, e, c)) return RangeRefused(t, n, kElseEndsElsewhere, joined, e);
    out.push_back(std::move(a));
    return {};
  }

  [[gnu::noinline]] base::Error WalkCall(const Tree& t, const Node& n, Ctx& c,
                                         std::vector<Node>& out) {
    base::Error err;
    CompiledEntry* e = Compile(n.text, c, err);
    if (e == nullptr || err) return CallRefused(t, n, e, std::move(err));
    AddCall(n, *e, c, out);
    return {};
  }
  [[gnu::noinline]] base::Error CallRefused(const Tree& t, const Node& n, const CompiledEntry* e,
                                            base::Error err) {
    if (e == nullptr && err && !st_.trees.count(n.text))
      return Refuse(t, n.line, "no such template \"", n.text, "\"");
    return err;
  }
  [[gnu::noinline]] void AddCall(const Node& n, CompiledEntry& e, Ctx& c, std::vector<Node>& out) {
    Node a = Shallow(n);
    a.callee = &e.tmpl;
    if (e.done) c = EndOf(&e);
    out.push_back(std::move(a));
  }

  enum RangeFault { kLoopExitElsewhere, kBodyEndsElsewhere, kBodyDiffers, kElseEndsElsewhere };
  [[gnu::cold, gnu::noinline]] static base::Error RangeRefused(const Tree& t, const Node& n,
                                                               RangeFault f, const Ctx& x,
                                                               const Ctx& y) {
    switch (f) {
      case kLoopExitElsewhere:
        return Refuse(t, n.line, "{{break}} or {{continue}} ends in a different context");
      case kBodyEndsElsewhere:
        return Refuse(t, n.line, "{{range}} body ends in a different context than it starts: ",
                      Difference(x, y));
      case kBodyDiffers:
        return Refuse(t, n.line, "{{range}} body ends in a different context on each iteration");
      case kElseEndsElsewhere:
        return Refuse(t, n.line,
                      "{{range}} and its {{else}} end in different contexts: ", Difference(x, y));
    }
    return {};
  }

  // Err with the message in pieces.
  [[gnu::cold, gnu::noinline]] static base::Error Refuse(
      const Tree& t, int line, std::string_view a, std::string_view b = {}, std::string_view c = {},
      std::string_view d = {}, std::string_view e = {}) {
    std::string msg;
    for (std::string_view piece : {a, b, c, d, e}) msg += piece;
    return Err(t, line, msg);
  }

  // Execution's limit on nested template calls, which no page that can run goes past.
  static constexpr int kMaxCallDepth = 200;

  EscapeState& st_;
  StackBudget budget_;
  std::uintptr_t lowest_ = 0;  // the deepest frame of the template being analysed
  bool at_stack_end_ = false;
  int depth_ = 0;
  std::vector<std::pair<std::string, std::string>> created_;
  std::vector<std::vector<Ctx>> loops_;
  std::map<const CompiledEntry*, Ctx> endCtx_;
};

}  // namespace

base::Error EscapeTop(EscapeState& st, std::string_view name, const Compiled*& out) {
  auto it = st.top.find(name);
  if (it != st.top.end()) {
    out = it->second.first;
    return it->second.second;
  }
  Analyzer a(st);
  const Compiled* c = nullptr;
  base::Error err = a.Top(name, c);
  bool at_stack_end = a.AtStackEnd();
  // Execution's frames are not the analysis's: what its deepest path needs is measured too,
  // so that a template either runs within the budget or is refused before any output.
  if (!err) err = MeasureStack(*c, at_stack_end);
  if (err && at_stack_end) {
    out = nullptr;
    return err;  // not kept: another rendering, on a larger stack, may do
  }
  st.top.emplace(std::string(name), std::make_pair(err ? nullptr : c, err));
  out = err ? nullptr : c;
  return err;
}

}  // namespace htmltemplate::detail
