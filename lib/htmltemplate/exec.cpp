// Execution of compiled templates: evaluation of pipelines, variables, control structures and
// template calls, each action's value then put through the escapers that the analysis
// attached to it. Output is gathered in a fixed buffer of a few KiB and handed to the writer
// whenever it fills, so pages stream without being built first. The same executor, walking
// every branch without evaluating anything, measures the stack a template's deepest path
// needs before the template is first run.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/quote.h"
#include "lib/base/stack.h"
#include "lib/htmltemplate/detail/builtins.h"
#include "lib/htmltemplate/detail/escapers.h"
#include "lib/htmltemplate/detail/out.h"
#include "lib/htmltemplate/detail/print.h"
#include "lib/htmltemplate/detail/stack_budget.h"
#include "lib/htmltemplate/internal.h"

namespace htmltemplate::detail {
namespace {

// Nested template calls allowed; deeper recursion is an execution error, not a stack overflow.
constexpr int kMaxDepth = 200;

enum class Flow { kNormal, kBreak, kContinue };

class Exec {
 public:
  explicit Exec(Out& out) : out_(out) { vars_.reserve(16); }

  // Walks `t` on execution's own frames, every branch of every block once and every template
  // it calls, evaluating and writing nothing: the deepest path a page can take through it
  // meets the stack budget here first. A template already on the path is not entered again:
  // how deep recursion goes depends on the data, and execution bounds it as it runs.
  base::Error Probe(const Compiled& t) {
    probe_ = true;
    lowest_ = base::StackPointer();
    path_.push_back({&t, lowest_});
    return Run(t, Value());
  }
  bool AtStackEnd() const { return budget_.AtStackEnd(); }

  base::Error Run(const Compiled& t, const Value& dot) {
    if (++depth_ > kMaxDepth) return TooManyCalls(t);
    std::size_t mark = vars_.size();
    vars_.emplace_back("$", dot);
    Flow flow = Flow::kNormal;
    const Compiled* saved = cur_;
    cur_ = &t;
    base::Error err = List(t.root, dot, flow);
    cur_ = saved;
    vars_.resize(mark);
    --depth_;
    return err;
  }

 private:
  base::Error Err(int line, const std::string& msg) const {
    return base::TemplateError("template: " + cur_->name + ":" + std::to_string(line) +
                               ": executing \"" + cur_->name + "\": " + msg);
  }
  [[gnu::cold, gnu::noinline]] static base::Error TooManyCalls(const Compiled& t) {
    return base::TemplateError("template: " + t.name + ": exceeded maximum template depth (" +
                               std::to_string(kMaxDepth) + ")");
  }

  // Every level of nesting, a block's or a called template's, comes through here. Each kind
  // of node is run by a function of its own, so that a level of nesting costs the stack of
  // this loop and of the one kind it nests through, not of every kind.
  base::Error List(const std::vector<Node>& nodes, const Value& dot, Flow& flow) {
    const std::uintptr_t frame = base::StackPointer();
    if (!budget_.Holds(frame)) return budget_.Exceeded();
    if (probe_) lowest_ = std::min(lowest_, frame);
    for (const Node& n : nodes) {
      if (out_.err) return out_.err;
      if (probe_ && !Nests(n)) continue;
      if (base::Error err = Step(n, dot, flow, frame)) return err;
      if (flow != Flow::kNormal) return {};  // a {{break}} or {{continue}}, here or in a block
    }
    return {};
  }

  base::Error Step(const Node& n, const Value& dot, Flow& flow, std::uintptr_t frame) {
    switch (n.kind) {
      case Node::Kind::kText:
        out_.Put(n.text);
        return {};
      case Node::Kind::kAction:
        return Action(n, dot);
      case Node::Kind::kIf:
      case Node::Kind::kWith:
        return Branch(n, dot, flow);
      case Node::Kind::kRange:
        return Range(n, dot);
      case Node::Kind::kTemplate:
        return Include(n, dot, frame);
      case Node::Kind::kBreak:
        flow = Flow::kBreak;
        return {};
      case Node::Kind::kContinue:
        flow = Flow::kContinue;
        return {};
    }
    return {};
  }

  [[gnu::noinline]] base::Error Action(const Node& n, const Value& dot) {
    Value v;
    plainHTML_ = n.pipe->decl.empty() && HasHTMLEscaper(n) ? LastCall(*n.pipe, "html") : nullptr;
    base::Error err = Pipeline(*n.pipe, dot, v);
    plainHTML_ = nullptr;
    if (err) return err;
    if (!n.pipe->decl.empty()) return {};
    if (!Emit(n, v)) return NestedTooDeep(n);
    return {};
  }
  [[gnu::cold, gnu::noinline]] base::Error NestedTooDeep(const Node& n) const {
    return Err(n.line, "JS value nested more than " + std::to_string(kMaxJSDepth) + " levels deep");
  }

  // {{if}} and {{with}}; a probe walks both branches.
  [[gnu::noinline]] base::Error Branch(const Node& n, const Value& dot, Flow& flow) {
    if (probe_) {
      base::Error err = List(n.list, dot, flow);
      if (!err) err = List(n.else_list, dot, flow);
      flow = Flow::kNormal;
      return err;
    }
    std::size_t mark = vars_.size();
    Value v;
    base::Error err = Pipeline(*n.pipe, dot, v);
    if (!err) {
      if (v.Truth())
        err = List(n.list, n.kind == Node::Kind::kWith ? v : dot, flow);
      else
        err = List(n.else_list, dot, flow);
    }
    vars_.resize(mark);
    return err;
  }

  // {{template}}, called from the list whose frame is at `frame`.
  [[gnu::noinline]] base::Error Include(const Node& n, const Value& dot, std::uintptr_t frame) {
    Value v;
    if (probe_) {
      base::Error err;
      if (!ProbeEnter(*n.callee, frame, err)) return err;
    } else if (n.pipe) {
      base::Error err = Pipeline(*n.pipe, dot, v);
      if (err) return err;
    }
    base::Error err = Run(*n.callee, v);
    if (probe_) ProbeLeave(*n.callee, frame, !err);
    return err;
  }

  [[gnu::noinline]] base::Error Range(const Node& n, const Value& dot) {
    const Pipe& p = *n.pipe;
    std::size_t mark = vars_.size();
    Value v;
    // A probe goes through the body once, as one iteration does, then through the else.
    if (probe_) v = Value(std::int64_t{1});
    base::Error err = probe_ ? base::Error() : Eval(p, dot, v);
    if (err) return err;
    auto set_vars = [&](const Value& key, const Value& elem) {
      if (p.decl.size() == 1) {
        Set(p, 0, elem, mark);
      } else if (p.decl.size() == 2) {
        Set(p, 0, key, mark);
        Set(p, 1, elem, mark);
      }
    };
    if (!p.assign)
      for (const std::string& d : p.decl) vars_.emplace_back(d, Value());
    std::size_t inner = vars_.size();
    bool any = false;
    auto once = [&](const Value& key, const Value& elem, bool& stop) -> base::Error {
      any = true;
      set_vars(key, elem);
      Flow flow = Flow::kNormal;
      base::Error e = List(n.list, elem, flow);
      vars_.resize(inner);
      stop = flow == Flow::kBreak;
      return e;
    };
    switch (v.kind()) {
      case Value::Kind::kList: {
        std::size_t len = v.Len();
        for (std::size_t i = 0; i < len && !err; ++i) {
          bool stop = false;
          err = once(Value(static_cast<std::int64_t>(i)), v.Index(i), stop);
          if (stop) break;
        }
        break;
      }
      case Value::Kind::kMap:
        for (const auto& [k, e] : *v.AsMap()) {
          bool stop = false;
          err = once(Value::BorrowText(k), e, stop);
          if (err || stop) break;
        }
        break;
      case Value::Kind::kInt:
        for (std::int64_t i = 0; i < v.AsInt() && !err; ++i) {
          bool stop = false;
          err = once(Value(i), Value(i), stop);
          if (stop) break;
        }
        break;
      case Value::Kind::kEmpty:
        break;
      default:
        err = CannotIterate(p, v);
    }
    if (!err && (!any || probe_)) {
      Flow flow = Flow::kNormal;
      err = List(n.else_list, dot, flow);
    }
    vars_.resize(mark);
    return err;
  }

  // The nodes a probe walks into: the ones that nest.
  static bool Nests(const Node& n) {
    return n.kind == Node::Kind::kIf || n.kind == Node::Kind::kWith ||
           n.kind == Node::Kind::kRange || n.kind == Node::Kind::kTemplate;
  }

  // A probe reaching a call of `callee` from the list whose frame is at `frame`: false when it
  // is not to be walked (again), with `err` set when what it is known to need from here goes
  // past the budget. Each template is walked once; later calls add what it needed then.
  bool ProbeEnter(const Compiled& callee, std::uintptr_t frame, base::Error& err) {
    auto known = needs_.find(&callee);
    if (known != needs_.end()) {
      const std::uintptr_t deepest = frame - std::min(frame, known->second);
      if (!budget_.Holds(deepest)) err = budget_.Exceeded();
      lowest_ = std::min(lowest_, deepest);
      return false;
    }
    for (const auto& [walking, lowest] : path_)
      if (walking == &callee) return false;
    path_.push_back({&callee, lowest_});
    lowest_ = frame;
    return true;
  }
  // Once `callee` was walked; what it needs is kept only when it fits (a failed walk ends the
  // probe, and the way back from it allocates nothing).
  void ProbeLeave(const Compiled& callee, std::uintptr_t frame, bool fits) {
    if (fits) needs_[&callee] = frame - lowest_;
    lowest_ = std::min(lowest_, path_.back().second);
    path_.pop_back();
  }

  [[gnu::cold, gnu::noinline]] base::Error CannotIterate(const Pipe& p, const Value& v) const {
    return Err(p.line, "range can't iterate over " + TypeName(v));
  }

  // Assigns declaration `i` of `p`: a new variable was pushed right after `mark`, or an
  // existing one is overwritten for "=".
  void Set(const Pipe& p, std::size_t i, const Value& v, std::size_t mark) {
    if (!p.assign) {
      vars_[mark + i].second = v;
      return;
    }
    Assign(p.decl[i], v);
  }

  void Assign(std::string_view name, const Value& v) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
      if (it->first == name) {
        it->second = v;
        return;
      }
  }

  // A pipeline with its declaration (if, with, actions).
  base::Error Pipeline(const Pipe& p, const Value& dot, Value& v) {
    base::Error err = Eval(p, dot, v);
    if (err) return err;
    for (const std::string& d : p.decl) {
      if (p.assign)
        Assign(d, v);
      else
        vars_.emplace_back(d, v);
    }
    return {};
  }

  base::Error Eval(const Pipe& p, const Value& dot, Value& v) {
    if (p.cmds.size() == 1) {
      // Most actions are a lone field of dot: {{.Title}}.
      const Cmd& c = p.cmds[0];
      if (c.args.size() == 1 && c.args[0].kind == Arg::Kind::kField)
        return Chain(p, dot, c.args[0].chain, v);
      return Command(p, c, dot, nullptr, v);
    }
    for (std::size_t i = 0; i < p.cmds.size(); ++i) {
      Value next;
      base::Error err = Command(p, p.cmds[i], dot, i == 0 ? nullptr : &v, next);
      if (err) return err;
      v = std::move(next);
    }
    return {};
  }

  base::Error Command(const Pipe& p, const Cmd& c, const Value& dot, const Value* prev,
                      Value& out) {
    const Arg& first = c.args[0];
    if (first.kind == Arg::Kind::kFunc) return Call(p, first.name, c, dot, prev, out);
    if (prev != nullptr || c.args.size() > 1)
      return Err(p.line, "can't give argument to non-function");
    return Operand(p, first, dot, out);
  }

  base::Error Operand(const Pipe& p, const Arg& a, const Value& dot, Value& out) {
    Value base;
    switch (a.kind) {
      case Arg::Kind::kDot:
        out = dot;
        return {};
      case Arg::Kind::kField:
        return Chain(p, dot, a.chain, out);
      case Arg::Kind::kVar: {
        const Value* found = nullptr;
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
          if (it->first == a.name) {
            found = &it->second;
            break;
          }
        if (found == nullptr) return Err(p.line, "undefined variable: " + a.name);
        if (a.chain.empty()) {
          out = *found;
          return {};
        }
        base = *found;
        return Chain(p, base, a.chain, out);
      }
      case Arg::Kind::kLiteral:
        out = a.literal;
        return {};
      case Arg::Kind::kPipe: {
        base::Error err = Eval(*a.pipe, dot, base);
        if (err) return err;
        if (a.chain.empty()) {
          out = std::move(base);
          return {};
        }
        return Chain(p, base, a.chain, out);
      }
      case Arg::Kind::kFunc: {
        Cmd c;
        c.args.push_back(a);
        return Call(p, a.name, c, dot, nullptr, out);
      }
    }
    return {};
  }

  base::Error Chain(const Pipe& p, const Value& start, const std::vector<FieldName>& chain,
                    Value& out) {
    if (chain.size() == 1) return Field(p, start, chain[0], out);
    Value cur = start;
    for (const FieldName& f : chain) {
      Value next;
      base::Error err = Field(p, cur, f, next);
      if (err) return err;
      cur = std::move(next);
    }
    out = std::move(cur);
    return {};
  }

  base::Error Field(const Pipe& p, const Value& v, const FieldName& f, Value& out) {
    switch (v.kind()) {
      case Value::Kind::kMap: {
        const Value::Map* m = v.AsMap();
        auto it = m->find(f.name);
        out = it == m->end() ? Value() : it->second;
        return {};
      }
      case Value::Kind::kRecord: {
        const RecordType* t = v.RecordTypeIfAny();
        const std::string_view* names = t->fields.data();
        // Addresses compared as integers (and below `names` wraps to huge): `seen` may point
        // into another record type's list, or be null.
        std::uintptr_t off =
            reinterpret_cast<std::uintptr_t>(f.seen.load(std::memory_order_relaxed)) -
            reinterpret_cast<std::uintptr_t>(names);
        std::size_t i = off / sizeof *names;
        if (i >= t->fields.size()) {
          for (i = 0; i < t->fields.size() && names[i] != f.name; ++i) {
          }
          if (i == t->fields.size())
            return Err(p.line,
                       "can't evaluate field " + f.name + " in type " + std::string(t->name));
          f.seen.store(names + i, std::memory_order_relaxed);
        }
        out = t->field(v.RecordData(), i);
        return {};
      }
      case Value::Kind::kEmpty:
        out = Value();
        return {};
      default:
        return Err(p.line, "can't evaluate field " + f.name + " in type " + TypeName(v));
    }
  }

  // Evaluates argument i (1-based among c.args, then the piped value).
  struct Args {
    Exec& ex;
    const Pipe& p;
    const Cmd& c;
    const Value& dot;
    const Value* prev;
    std::size_t Count() const { return c.args.size() - 1 + (prev ? 1 : 0); }
    base::Error Get(std::size_t i, Value& out) const {
      if (i + 1 < c.args.size()) return ex.Operand(p, c.args[i + 1], dot, out);
      out = *prev;
      return {};
    }
  };

  base::Error Call(const Pipe& p, const std::string& fn, const Cmd& c, const Value& dot,
                   const Value* prev, Value& out) {
    Args args{*this, p, c, dot, prev};
    std::size_t n = args.Count();
    base::Error err;
    if (fn == "and" || fn == "or") {
      if (n < 1) return Err(p.line, "wrong number of args for " + fn + ": want at least 1 got 0");
      for (std::size_t i = 0; i < n; ++i) {
        err = args.Get(i, out);
        if (err) return err;
        if ((fn == "and") != out.Truth()) return {};
      }
      return {};
    }
    // The arguments' list is kept from call to call, one per depth of calls nested in
    // arguments, so that a call in a range allocates nothing once the first has run.
    if (arg_depth_ == arg_lists_.size()) arg_lists_.emplace_back();
    std::vector<Value>& vals = arg_lists_[arg_depth_];
    struct Nested {
      std::size_t& depth;
      std::vector<Value>& vals;
      ~Nested() {
        vals.clear();
        --depth;
      }
    } nested{++arg_depth_, vals};
    vals.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      err = args.Get(i, vals[i]);
      if (err) return err;
    }
    CallSite site;
    site.plain_html = &c == plainHTML_;
    std::string callee;
    if (fn == "call" && c.args.size() > 1) callee = ArgText(c.args[1]);
    site.callee = callee;
    if ((err = CallBuiltin(fn, vals, site, out))) return Err(p.line, err.Text());
    return {};
  }

  // An operand as the template spelled it, for error texts.
  static std::string ArgText(const Arg& a) {
    std::string s;
    switch (a.kind) {
      case Arg::Kind::kDot:
        if (a.chain.empty()) s = ".";
        break;
      case Arg::Kind::kVar:
      case Arg::Kind::kFunc:
        s = a.name;
        break;
      case Arg::Kind::kLiteral:
        if (a.literal.kind() == Value::Kind::kText)
          base::AppendQuoted(s, a.literal.AsText());
        else
          AppendPrintNil(s, a.literal, true);
        break;
      case Arg::Kind::kPipe:
        s = "(...)";
        break;
      case Arg::Kind::kField:
        break;
    }
    for (const FieldName& f : a.chain) s += "." + f.name;
    return s;
  }

  // The pipeline's last command when it is a call of `fn`, else null.
  static const Cmd* LastCall(const Pipe& p, std::string_view fn) {
    if (p.cmds.empty()) return nullptr;
    const Arg& a = p.cmds.back().args[0];
    return a.kind == Arg::Kind::kFunc && a.name == fn ? &p.cmds.back() : nullptr;
  }

  // Whether one of the action's escapers is an HTML escaper, which does all that html does.
  static bool HasHTMLEscaper(const Node& n) {
    for (Esc e : n.esc)
      if (e == Esc::kHTML || e == Esc::kRCDATA || e == Esc::kAttr) return true;
    return false;
  }

  // False when the value cannot be written (a JS value nested too deep).
  bool Emit(const Node& n, const Value& v) {
    Esc e0 = n.esc[0];
    if (e0 == Esc::kStrip || e0 == Esc::kNone) return true;
    if (e0 == Esc::kURLQuery && LastCall(*n.pipe, "urlquery") != nullptr) {
      // urlquery's output (unreserved bytes, '+' and %XX) is what a query component needs
      // already; the query escaper would only encode its '%' a second time.
      std::string_view s = TextOf(v, scratch_);
      if (n.esc[1] == Esc::kNone)
        out_.Put(s);
      else
        ApplyText(n.esc[1], s, out_);
      return true;
    }
    if (n.esc[1] == Esc::kNone) return ApplyValue(e0, v, out_, scratch_);
    // A URL in an attribute value: both escapers work byte by byte, so they run as one.
    Esc e1 = n.esc[1];
    if (IsURLEsc(e0) &&
        (e1 == Esc::kAttr || e1 == Esc::kAttrUnquoted || e1 == Esc::kAttrUnquotedStart)) {
      std::string_view s = TextOf(v, scratch_);
      // A URL escaper writes at least a byte per input byte: only an empty value leaves the
      // unquoted attribute empty.
      if (e1 == Esc::kAttrUnquotedStart && s.empty())
        out_.Put("\"\"");
      else
        ApplyURL(e0, s, e1 == Esc::kAttr ? AttrAfter::kQuoted : AttrAfter::kUnquoted, out_);
      return true;
    }
    mid_.clear();
    StrDst d{mid_};
    if (!ApplyValue(e0, v, d, scratch_)) return false;
    ApplyText(e1, mid_, out_);
    return true;
  }

  Out& out_;
  StackBudget budget_;
  bool probe_ = false;
  std::uintptr_t lowest_ = 0;  // a probe's deepest list frame
  // A probe's templates being walked (with the deepest frame before each), and those walked,
  // with the stack each needs below the frame of the list that calls it.
  std::vector<std::pair<const Compiled*, std::uintptr_t>> path_;
  std::unordered_map<const Compiled*, std::uintptr_t> needs_;
  const Cmd* plainHTML_ = nullptr;  // a final html command whose escaping the context does
  const Compiled* cur_ = nullptr;
  int depth_ = 0;
  std::vector<std::pair<std::string_view, Value>> vars_;
  std::string scratch_, mid_;
  std::deque<std::vector<Value>> arg_lists_;  // Call's, by depth (a deque: they stay put)
  std::size_t arg_depth_ = 0;
};

}  // namespace

base::Error MeasureStack(const Compiled& tmpl, bool& at_stack_end) {
  struct Nowhere final : base::Writer {
    base::Error Write(std::string_view) override { return {}; }
  } nowhere;
  auto out = std::make_unique<Out>(nowhere);
  Exec ex(*out);
  base::Error err = ex.Probe(tmpl);
  at_stack_end = err && ex.AtStackEnd();
  return err;
}

base::Error Execute(const Compiled& tmpl, base::Writer& w, const Value& data) {
  auto out = std::make_unique<Out>(w);
  Exec ex(*out);
  base::Error err = ex.Run(tmpl, data);
  out->Flush();
  if (err) return err;
  return out->err;
}

}  // namespace htmltemplate::detail
