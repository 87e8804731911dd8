/*
 * Walks a template's statement tree and writes its output to a string. renderTemplate sets up the
 * scopes, renderBody and renderNode run statements, and eval computes expressions with the help of
 * evalCall, binaryOp, compare, getItem and slice. Break and continue travel up as Flow return
 * values until renderFor consumes them; errors travel as TemplateException. Macros, call blocks
 * and recursive loops become callables that hold plain pointers to this Renderer and to tree
 * nodes, so both must outlive them. Output size and loop counts are checked against opt_.limits
 * along the way.
 */
#include <jinja/Renderer.hpp>

#include <jinja/PyString.hpp>
#include <jinja/TemplateException.hpp>

#include <cmath>

namespace jinja {

namespace {

// The hint stored in the value wins, because it describes what was missing where the value arose.
// The fallback only knows the name at the place of use.
std::string undefinedMessage(const Value& v, const std::string& fallbackName) {
  if (!v.undefinedHint().empty()) return v.undefinedHint();
  return "'" + fallbackName + "' is undefined";
}

// Python's floor division and modulo for integers.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  // C++ division truncates toward zero, so an inexact quotient of operands with different signs is
  // lowered by one: -7 by 2 gives -3, then -4. The caller must have ruled out a zero divisor and
  // INT64_MIN by -1.
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t floorMod(std::int64_t a, std::int64_t b) {
  // The C++ remainder takes the sign of a. Adding b moves it to the sign of b: -7 and 3 give -1,
  // then 2.
  std::int64_t m = a % b;
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

// Booleans count as the integers 0 and 1 in arithmetic, indexes and ordering. Check with this
// before calling int64Of, which treats anything that is not a boolean as an integer.
bool isIntOrBool(const Value& v) { return v.isInt() || v.isBool(); }
std::int64_t int64Of(const Value& v) { return v.isBool() ? (v.asBool() ? 1 : 0) : v.asInt(); }

}  // namespace

// Throws in every case, so checks that call it need no return afterwards and a function may end
// with it.
void Renderer::fail(const std::string& message, int line) const { throw TemplateException(message, line); }

void Renderer::checkString(std::size_t bytes, int line) const {
  if (bytes > opt_.limits.maxStringBytes)
    fail("string of " + std::to_string(bytes) + " bytes exceeds the limit of " +
             std::to_string(opt_.limits.maxStringBytes),
         line);
}

// The count adds up over all loops run by this object, nested ones included: 100 outer passes with
// 50 inner passes each cost 5,100. An item that passes a loop filter counts twice, once for the
// test and once for the body.
void Renderer::countIterations(std::int64_t n, int line) {
  iterations_ += n;
  if (iterations_ > opt_.limits.maxLoopIterations)
    fail("loop iteration limit of " + std::to_string(opt_.limits.maxLoopIterations) + " exceeded", line);
}

void Renderer::append(std::string& out, const std::string& text, int line) {
  // The check comes before the text is added, so the buffer never grows past the limit. Each
  // buffer is measured on its own, and a macro or set block starts a new one.
  checkString(out.size() + text.size(), line);
  out += text;
}

std::string Renderer::renderTemplate(const Body& body, const Value& context) {
  auto root = std::make_shared<Scope>();
  // Globals sit above the root scope, so a context variable hides a global of the same name.
  root->parent = makeGlobals();
  root_ = root;
  if (context.isDict()) {
    // Keys are turned into text, so two keys with the same text share one variable and the later
    // entry wins. A context that is not a dictionary leaves the root scope empty.
    for (const auto& [k, v] : context.asDict().entries) root->vars[k.str()] = v;
  }
  std::string out;
  renderBody(body, root, out);
  return out;
}

Renderer::Flow Renderer::renderBody(const Body& body, const ScopePtr& scope, std::string& out) {
  for (const auto& node : body) {
    const Flow flow = renderNode(*node, scope, out);
    // Anything but Normal skips the rest of this body and is handed up, through if and with
    // blocks, to the enclosing loop.
    if (flow != Flow::Normal) return flow;
  }
  return Flow::Normal;
}

Renderer::Flow Renderer::renderNode(const Node& node, const ScopePtr& scope, std::string& out) {
  DepthGuard guard(*this, node.line);
  try {
    switch (node.kind) {
      case Node::Kind::Text: append(out, node.text, node.line); break;
      case Node::Kind::Output: {
        const Value v = eval(*node.expr, scope);
        if (v.isString())
          append(out, v.asString(), node.line);
        else
          append(out, v.str(), node.line);
        break;
      }
      case Node::Kind::If: {
        // conditions[i] belongs to bodies[i]. Conditions after the first true one are not
        // evaluated, and returning the body's Flow lets a break inside an if reach its loop.
        for (std::size_t i = 0; i < node.conditions.size(); ++i) {
          if (eval(*node.conditions[i], scope).truthy()) return renderBody(node.bodies[i], scope, out);
        }
        return renderBody(node.elseBody, scope, out);
      }
      // renderFor has already used up any break or continue of its own body, so the enclosing body
      // goes on as Normal.
      case Node::Kind::For: renderFor(node, scope, eval(*node.expr, scope), 0, out); break;
      case Node::Kind::Set: assign(node, scope, eval(*node.expr, scope)); break;
      case Node::Kind::SetBlock: {
        // The body gets a scope of its own, so what it sets stays inside. Only the finished text
        // is stored in the outer scope.
        auto inner = std::make_shared<Scope>();
        inner->parent = scope;
        std::string text;
        renderBody(node.body, inner, text);
        Value v(std::move(text));
        if (node.filter) {
          // The filter chain's innermost subject is the rendered text.
          std::vector<const Expr*> chain;
          // A filter's child 0 is its subject, and it is null for the innermost filter, which ends
          // the walk. For trim|upper the walk collects upper, then trim, and the reversed loop
          // applies trim first.
          for (const Expr* f = node.filter.get(); f; f = f->children[0].get()) chain.push_back(f);
          for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            // Child 0 is the subject and not an argument, so arguments start at 1.
            CallArgs args = evalArgs(**it, scope, 1);
            v = applyFilter((*it)->name, v, args, (*it)->line);
          }
        }
        scope->vars[node.targets[0]] = v;
        break;
      }
      // Reaching the definition only binds a callable in the current scope; the body runs when the
      // macro is called.
      case Node::Kind::Macro: scope->vars[node.text] = makeMacro(node, scope); break;
      case Node::Kind::CallBlock: {
        // caller() renders the block's body with the parameters given.
        const Node* self = &node;
        std::weak_ptr<Scope> closure = scope;
        Value caller = Value::callable("caller", [this, self, closure](CallArgs& args) {
          auto inner = std::make_shared<Scope>();
          inner->parent = closureOrRoot(closure);
          // The block is a macro of its own: no caller of its own.
          inner->vars["caller"] = Value::undefined("'caller' is undefined");
          // Defaults are evaluated in the inner scope after the earlier parameters are bound, so a
          // default may refer to a parameter before it.
          for (std::size_t i = 0; i < self->params.size(); ++i) {
            const Value* given = args.find(i, self->params[i].name);
            inner->vars[self->params[i].name] =
                given ? *given : (self->params[i].defaultValue ? eval(*self->params[i].defaultValue, inner) : Value());
          }
          std::string text;
          renderBody(self->body, inner, text);
          return Value(std::move(text));
        });
        // The callable reaches the macro as a keyword argument named "caller", which evalCall adds
        // and makeMacro binds.
        const Value v = evalCall(*node.expr, scope, &caller);
        append(out, v.str(), node.line);
        break;
      }
      case Node::Kind::FilterBlock: {
        // The body goes to its own buffer, because the filters need the whole text and out must
        // receive only the filtered result.
        std::string text;
        renderBody(node.body, scope, text);
        Value v(std::move(text));
        std::vector<const Expr*> chain;
        for (const Expr* f = node.filter.get(); f; f = f->children[0].get()) chain.push_back(f);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
          CallArgs args = evalArgs(**it, scope, 1);
          v = applyFilter((*it)->name, v, args, (*it)->line);
        }
        append(out, v.str(), node.line);
        break;
      }
      case Node::Kind::With: {
        auto inner = std::make_shared<Scope>();
        inner->parent = scope;
        // Values are evaluated in the outer scope, so with a=1, b=a gives b the outer a and not 1.
        for (std::size_t i = 0; i < node.targets.size(); ++i)
          inner->vars[node.targets[i]] = eval(*node.values[i], scope);
        return renderBody(node.body, inner, out);
      }
      case Node::Kind::Scope: return renderBody(node.body, scope, out);
      case Node::Kind::Break: return Flow::Break;
      case Node::Kind::Continue: return Flow::Continue;
    }
  } catch (const TemplateException& e) {
    if (e.line() == 0) throw TemplateException(e.message(), node.line);
    throw;
  }
  return Flow::Normal;
}

void Renderer::assign(const Node& node, const ScopePtr& scope, const Value& value) {
  // Attribute assignment changes the namespace object that lookup finds. This lets a loop body
  // pass a value out, since plain assignment writes only to the current scope and each pass of a
  // loop has a new one.
  if (!node.attribute.empty()) {
    const Value* target = scope->lookup(node.targets[0]);
    if (!target || !target->isDict() || !target->asDict().isNamespace)
      fail("cannot assign attribute on non-namespace object", node.line);
    // A copy, so that a namespace can never end up containing itself.
    target->asDict().set(Value(node.attribute), value.deepCopy());
    return;
  }
  if (node.targets.size() == 1) {
    scope->vars[node.targets[0]] = value;
    return;
  }
  // The count is checked before anything is bound, so a mismatch leaves the scope as it was.
  const ValueList items = iterate(value, node.line);
  if (items.size() != node.targets.size())
    fail("cannot unpack " + std::to_string(items.size()) + " values into " + std::to_string(node.targets.size()),
         node.line);
  for (std::size_t i = 0; i < items.size(); ++i) scope->vars[node.targets[i]] = items[i];
}

void Renderer::renderFor(const Node& node, const ScopePtr& scope, const Value& iterable, int loopDepth,
                         std::string& out) {
  // The items are a list of this call's own, so the number of passes is settled before the body
  // runs, even if the body reassigns the variable looped over.
  ValueList items = iterate(iterable, node.line);
  // Binds one item in the given scope. With several targets the item is itself iterated, and the
  // counts must match exactly.
  auto bind = [&](const ScopePtr& s, const Value& item) {
    if (node.targets.size() == 1) {
      s->vars[node.targets[0]] = item;
      return;
    }
    const ValueList parts = iterate(item, node.line);
    if (parts.size() != node.targets.size())
      fail("cannot unpack " + std::to_string(parts.size()) + " values into " + std::to_string(node.targets.size()),
           node.line);
    for (std::size_t i = 0; i < parts.size(); ++i) s->vars[node.targets[i]] = parts[i];
  };
  // The filter runs over all items before the first pass, so loop.length, loop.index and the
  // neighbours count only kept items: [1, 2, 3, 4] filtered to even numbers has length 2. Each
  // test gets a throwaway scope in which this loop's own loop variable does not exist yet.
  if (node.filter) {
    ValueList kept;
    for (const auto& item : items) {
      countIterations(1, node.line);
      auto s = std::make_shared<Scope>();
      s->parent = scope;
      bind(s, item);
      if (eval(*node.filter, s).truthy()) kept.push_back(item);
    }
    items = std::move(kept);
  }
  // Also reached when the filter has dropped every item.
  if (items.empty()) {
    renderBody(node.elseBody, scope, out);
    return;
  }
  const auto length = static_cast<std::int64_t>(items.size());
  // The loop's callables are made once and read the current index.
  auto index = std::make_shared<std::int64_t>(0);
  // Starts undefined so that the first call to changed finds nothing to compare with and returns
  // true.
  auto lastChanged = std::make_shared<Value>(Value::undefined());
  const Value cycle = Value::callable("cycle", [index](CallArgs& args) {
    if (args.positional.empty()) throw TemplateException("no items for cycling given", args.line);
    // The index wraps around the arguments: the fifth pass has index 4, and with three arguments
    // it picks number 1, the second one.
    return args.positional[static_cast<std::size_t>(*index) % args.positional.size()];
  });
  const Value changed = Value::callable("changed", [lastChanged](CallArgs& args) {
    // All positional arguments are compared as one list, so changed(a, b) returns true when either
    // differs from the previous call.
    Value now(args.positional);
    if (!lastChanged->isUndefined() && *lastChanged == now) return Value(false);
    *lastChanged = now;
    return Value(true);
  });
  Value recurse;
  if (node.recursive) {
    const Node* self = &node;
    std::weak_ptr<Scope> outer = scope;
    recurse = Value::callable("loop", [this, self, outer, loopDepth](CallArgs& args) {
      DepthGuard guard(*this, args.line);
      // A recursive call runs the same loop node on a new iterable, one level deeper. Its output
      // is returned as text, so the template decides where it appears.
      std::string text;
      renderFor(*self, closureOrRoot(outer), args.get(0, "iterable"), loopDepth + 1, text);
      return Value(std::move(text));
    });
  }
  // Static, so the key values are built once and not again for every pass.
  static const Value kIndex("index"), kIndex0("index0"), kRevindex("revindex"), kRevindex0("revindex0"),
      kFirst("first"), kLast("last"), kLength("length"), kDepth("depth"), kDepth0("depth0"), kPrevitem("previtem"),
      kNextitem("nextitem"), kCycle("cycle"), kChanged("changed"), kCall("__call__");
  bool completedOne = false;
  for (std::int64_t i = 0; i < length; ++i) {
    countIterations(1, node.line);
    *index = i;
    // A new scope for each pass means that variables set in the body are gone in the next one.
    auto s = std::make_shared<Scope>();
    s->parent = scope;
    const Value& item = items[static_cast<std::size_t>(i)];
    bind(s, item);
    ValueDict loop;
    // The keys are all different, so entries are appended directly. 14 is their number when
    // previtem, nextitem and __call__ are all present.
    loop.entries.reserve(14);
    loop.entries.emplace_back(kIndex, Value(i + 1));
    loop.entries.emplace_back(kIndex0, Value(i));
    // Counts down to 1 on the last pass: with three items, the first pass has index 1, revindex 3
    // and revindex0 2.
    loop.entries.emplace_back(kRevindex, Value(length - i));
    loop.entries.emplace_back(kRevindex0, Value(length - i - 1));
    loop.entries.emplace_back(kFirst, Value(i == 0));
    loop.entries.emplace_back(kLast, Value(i == length - 1));
    loop.entries.emplace_back(kLength, Value(length));
    loop.entries.emplace_back(kDepth, Value(std::int64_t{loopDepth + 1}));
    loop.entries.emplace_back(kDepth0, Value(std::int64_t{loopDepth}));
    // The entry is left out on the first pass, as nextitem is on the last, so reading it there
    // gives an undefined value.
    if (i > 0) loop.entries.emplace_back(kPrevitem, items[static_cast<std::size_t>(i - 1)]);
    if (i + 1 < length) loop.entries.emplace_back(kNextitem, items[static_cast<std::size_t>(i + 1)]);
    loop.entries.emplace_back(kCycle, cycle);
    loop.entries.emplace_back(kChanged, changed);
    // callValue looks for this entry, which is what makes loop(...) work although loop is a
    // dictionary.
    if (node.recursive) loop.entries.emplace_back(kCall, recurse);
    // Set after bind, so loop means this dictionary even if a target has the same name.
    s->vars["loop"] = Value(std::move(loop));
    const Flow flow = renderBody(node.body, s, out);
    if (flow == Flow::Normal) completedOne = true;
    if (flow == Flow::Break) break;
  }
  // The reference engine marks the loop as iterated only when a body runs
  // to its end, so the else block also runs when every iteration was cut
  // short by break or continue.
  if (!completedOne) renderBody(node.elseBody, scope, out);
}

Value Renderer::makeMacro(const Node& node, const ScopePtr& scope) {
  const Node* self = &node;
  // The macro is stored in the very scope it closes over, so a strong pointer here would form a
  // cycle that is never freed.
  std::weak_ptr<Scope> weakClosure = scope;
  return Value::callable(node.text, [this, self, weakClosure](CallArgs& args) {
    DepthGuard guard(*this, args.line);
    auto inner = std::make_shared<Scope>();
    inner->parent = closureOrRoot(weakClosure);
    const auto& params = self->params;
    for (std::size_t i = 0; i < params.size(); ++i) {
      // A parameter takes its value by position, then by keyword, then from its default. If none
      // applies it becomes an undefined value whose message names the parameter. Defaults see the
      // parameters bound before them.
      const Value* given = i < args.positional.size() ? &args.positional[i] : nullptr;
      if (!given)
        for (const auto& [k, v] : args.keywords)
          if (k == params[i].name) given = &v;
      if (given)
        inner->vars[params[i].name] = *given;
      else if (params[i].defaultValue)
        inner->vars[params[i].name] = eval(*params[i].defaultValue, inner);
      else
        inner->vars[params[i].name] = Value::undefined("'" + params[i].name + "' is undefined");
    }
    ValueList varargs;
    // Positional arguments beyond the parameters are collected: a macro with one parameter called
    // with 1, 2, 3 gets varargs (2, 3).
    for (std::size_t i = params.size(); i < args.positional.size(); ++i) varargs.push_back(args.positional[i]);
    ValueDict kwargs;
    for (const auto& [k, v] : args.keywords) {
      // The caller is bound under its own name below, so it must not show up among the extra
      // keywords.
      if (k == "caller") continue;
      bool isParam = false;
      for (const auto& p : params) isParam = isParam || p.name == k;
      if (!isParam) kwargs.set(Value(k), v);
    }
    inner->vars["varargs"] = Value::tuple(std::move(varargs));
    inner->vars["kwargs"] = Value(std::move(kwargs));
    // A macro sees only the caller it was given, never one of an
    // enclosing call block.
    inner->vars["caller"] = Value::undefined("'caller' is undefined");
    for (const auto& [k, v] : args.keywords)
      if (k == "caller") inner->vars["caller"] = v;
    std::string text;
    renderBody(self->body, inner, text);
    return Value(std::move(text));
  });
}

ValueList Renderer::iterate(const Value& v, int line) const {
  switch (v.kind()) {
    // An undefined value counts as empty, so looping over a missing variable renders the else
    // block and raises no error.
    case Value::Kind::Undefined: return {};
    case Value::Kind::List: return v.asList();
    case Value::Kind::Dict: {
      ValueList keys;
      for (const auto& e : v.asDict().entries) keys.push_back(e.first);
      return keys;
    }
    case Value::Kind::String: {
      const auto& s = v.asString();
      // Strings yield whole characters: "aé" has three bytes but gives two items.
      const auto off = py::codePointOffsets(s);
      ValueList chars;
      for (std::size_t i = 0; i + 1 < off.size(); ++i) chars.emplace_back(s.substr(off[i], off[i + 1] - off[i]));
      return chars;
    }
    // All other kinds, None and numbers among them, are an error.
    default: fail("'" + v.typeName() + "' object is not iterable", line);
  }
}

// firstArg skips leading children that are not arguments, such as the callee of a call or the
// subject of a filter. Positional arguments are evaluated before keywords.
CallArgs Renderer::evalArgs(const Expr& e, const ScopePtr& scope, std::size_t firstArg) {
  CallArgs args;
  args.line = e.line;
  for (std::size_t i = firstArg; i < e.children.size(); ++i) args.positional.push_back(eval(*e.children[i], scope));
  for (const auto& [k, v] : e.keywords) args.keywords.emplace_back(k, eval(*v, scope));
  return args;
}

Value Renderer::callValue(const Value& callee, CallArgs& args, int line) {
  if (callee.isCallable()) return callee.asCallable().fn(args);
  // A dictionary can be called if it holds a callable under "__call__"; renderFor relies on this
  // for recursive loops.
  if (callee.isDict()) {
    if (const Value* call = callee.asDict().find(Value("__call__")); call && call->isCallable())
      return call->asCallable().fn(args);
  }
  if (callee.isUndefined()) fail(undefinedMessage(callee, "object"), line);
  fail("'" + callee.typeName() + "' object is not callable", line);
}

Value Renderer::evalCall(const Expr& e, const ScopePtr& scope, const Value* caller) {
  const Expr& calleeExpr = *e.children[0];
  CallArgs args;
  Value callee;
  if (calleeExpr.kind == Expr::Kind::GetAttr) {
    // obj.method(...): the method acts on obj itself.
    const Value obj = eval(*calleeExpr.children[0], scope);
    // A method is preferred to a dictionary entry of the same name, and calling it here avoids
    // building the bound callable that getAttr would return.
    if (hasMethod(obj, calleeExpr.name)) {
      args = evalArgs(e, scope, 1);
      return callMethod(obj, calleeExpr.name, args, e.line);
    }
    callee = getAttr(obj, calleeExpr.name, calleeExpr.line);
    if (callee.isUndefined())
      fail(undefinedMessage(callee, calleeExpr.name).empty() ? "undefined" : undefinedMessage(callee, calleeExpr.name),
           e.line);
  } else {
    // An undefined callee is reported before the arguments are evaluated, so the error names the
    // missing function and not a fault in its arguments.
    callee = eval(calleeExpr, scope);
    if (callee.isUndefined() && calleeExpr.kind == Expr::Kind::Name)
      fail("'" + calleeExpr.name + "' is undefined", e.line);
  }
  args = evalArgs(e, scope, 1);
  if (caller) args.keywords.emplace_back("caller", *caller);
  return callValue(callee, args, e.line);
}

Value Renderer::eval(const Expr& e, const ScopePtr& scope) {
  DepthGuard guard(*this, e.line);
  switch (e.kind) {
    case Expr::Kind::Literal: return e.value;
    case Expr::Kind::Name: {
      // A missing name is no error by itself. It gives an undefined value carrying its message,
      // which is raised later if an attribute is read from it or an operator needs it.
      if (const Value* v = scope->lookup(e.name)) return *v;
      return Value::undefined("'" + e.name + "' is undefined");
    }
    case Expr::Kind::List:
    case Expr::Kind::Tuple: {
      ValueList items;
      items.reserve(e.children.size());
      for (const auto& c : e.children) items.push_back(eval(*c, scope));
      return e.kind == Expr::Kind::Tuple ? Value::tuple(std::move(items)) : Value(std::move(items));
    }
    case Expr::Kind::Dict: {
      ValueDict dict;
      for (std::size_t i = 0; i + 1 < e.children.size(); i += 2) {
        // Children alternate between key and value. The key is evaluated in a statement of its own
        // because C++ does not fix the order in which function arguments are evaluated.
        Value k = eval(*e.children[i], scope);
        dict.set(std::move(k), eval(*e.children[i + 1], scope));
      }
      return Value(std::move(dict));
    }
    case Expr::Kind::GetAttr: {
      const Value obj = eval(*e.children[0], scope);
      // Reading through an undefined value fails at once: with a missing, a alone is an undefined
      // value, but a.b raises the error for a.
      if (obj.isUndefined()) fail(undefinedMessage(obj, e.children[0]->name), e.line);
      return getAttr(obj, e.name, e.line);
    }
    case Expr::Kind::GetItem: {
      const Value obj = eval(*e.children[0], scope);
      if (obj.isUndefined()) fail(undefinedMessage(obj, e.children[0]->name), e.line);
      return getItem(obj, eval(*e.children[1], scope), e.line);
    }
    case Expr::Kind::Slice: {
      const Value obj = eval(*e.children[0], scope);
      if (obj.isUndefined()) fail(undefinedMessage(obj, e.children[0]->name), e.line);
      // Parts left out are null children. They become None, so slice can pick defaults that suit
      // the direction of the step.
      auto part = [&](int i) { return e.children[i] ? eval(*e.children[i], scope) : Value(nullptr); };
      return slice(obj, part(1), part(2), part(3), e.line);
    }
    case Expr::Kind::Call: return evalCall(e, scope, nullptr);
    case Expr::Kind::Filter: {
      // The subject may be undefined and is passed on unchecked, so that the filter can decide
      // what to do with it. Tests below work the same way.
      const Value subject = eval(*e.children[0], scope);
      CallArgs args = evalArgs(e, scope, 1);
      return applyFilter(e.name, subject, args, e.line);
    }
    case Expr::Kind::Test: {
      const Value subject = eval(*e.children[0], scope);
      CallArgs args = evalArgs(e, scope, 1);
      const bool result = applyTest(e.name, subject, args, e.line);
      return Value(e.negated ? !result : result);
    }
    case Expr::Kind::Unary: {
      const Value v = eval(*e.children[0], scope);
      // This comes before the undefined check because negating truthiness works for any value.
      if (e.name == "not") return Value(!v.truthy());
      if (v.isUndefined()) fail(undefinedMessage(v, e.children[0]->name), e.line);
      if (e.name == "-") {
        if (isIntOrBool(v)) {
          // INT64_MIN has no positive counterpart in 64 bits, so negating it would overflow.
          if (int64Of(v) == INT64_MIN) fail("integer overflow", e.line);
          return Value(-int64Of(v));
        }
        if (v.isFloat()) return Value(-v.asFloat());
        fail("bad operand type for unary -: '" + v.typeName() + "'", e.line);
      }
      // Plus turns a boolean into an integer: +true gives 1.
      if (isIntOrBool(v)) return Value(int64Of(v));
      if (v.isFloat()) return v;
      fail("bad operand type for unary +: '" + v.typeName() + "'", e.line);
    }
    case Expr::Kind::Binary: {
      // Both and and or return an operand, not a boolean, and evaluate the right side only if
      // needed: "" or "x" gives "x", and 0 and f() gives 0 without calling f.
      if (e.name == "and") {
        Value l = eval(*e.children[0], scope);
        return l.truthy() ? eval(*e.children[1], scope) : l;
      }
      if (e.name == "or") {
        Value l = eval(*e.children[0], scope);
        return l.truthy() ? l : eval(*e.children[1], scope);
      }
      const Value l = eval(*e.children[0], scope);
      const Value r = eval(*e.children[1], scope);
      // The ~ operator joins the text of its operands, so undefined values are let through to
      // str(). Every other operator here rejects them.
      if (e.name != "~") {
        if (l.isUndefined()) fail(undefinedMessage(l, e.children[0]->name), e.line);
        if (r.isUndefined()) fail(undefinedMessage(r, e.children[1]->name), e.line);
      }
      return binaryOp(e.name, l, r, e.line);
    }
    case Expr::Kind::Compare: {
      // Chained comparisons share their middle operands: 1 < x < 5 evaluates x once and tests 1 <
      // x, then x < 5. The first false result ends the chain, and later operands are not
      // evaluated.
      Value left = eval(*e.children[0], scope);
      for (std::size_t i = 0; i < e.ops.size(); ++i) {
        Value right = eval(*e.children[i + 1], scope);
        if (!compare(e.ops[i], left, right, e.line)) return Value(false);
        left = std::move(right);
      }
      return Value(true);
    }
    case Expr::Kind::Cond: {
      // Only the chosen branch is evaluated. Child 2 is null when there is no else part.
      if (eval(*e.children[0], scope).truthy()) return eval(*e.children[1], scope);
      if (e.children[2]) return eval(*e.children[2], scope);
      return Value::undefined("the inline if-expression evaluated to false and no else section was defined.");
    }
  }
  return Value();
}

Value Renderer::binaryOp(const std::string& op, const Value& a, const Value& b, int line) {
  // ints implies nums, so each operator must try the integer branch first. That branch is exact
  // and reports overflow; the other one computes in double.
  const bool ints = isIntOrBool(a) && isIntOrBool(b);
  const bool nums = (a.isNumber() || a.isBool()) && (b.isNumber() || b.isBool());
  // Declared to return a Value only so that callers can write return unsupported(); it always
  // throws.
  auto unsupported = [&]() -> Value {
    fail("unsupported operand type(s) for " + op + ": '" + a.typeName() + "' and '" + b.typeName() + "'", line);
  };
  if (op == "~") {
    std::string s = a.str();
    const std::string t = b.str();
    checkString(s.size() + t.size(), line);
    return Value(s + t);
  }
  if (op == "+") {
    if (ints) {
      std::int64_t r;
      if (__builtin_add_overflow(int64Of(a), int64Of(b), &r)) fail("integer overflow", line);
      return Value(r);
    }
    if (nums) return Value(a.toDouble() + b.toDouble());
    if (a.isString() && b.isString()) {
      checkString(a.asString().size() + b.asString().size(), line);
      return Value(a.asString() + b.asString());
    }
    if (a.isList() && b.isList()) {
      ValueList r = a.asList();
      // The loop iteration limit also serves as the limit on list length.
      if (static_cast<std::int64_t>(r.size() + b.asList().size()) > opt_.limits.maxLoopIterations)
        fail("list exceeds the limit of " + std::to_string(opt_.limits.maxLoopIterations) + " items", line);
      r.insert(r.end(), b.asList().begin(), b.asList().end());
      return a.isTuple() && b.isTuple() ? Value::tuple(std::move(r)) : Value(std::move(r));
    }
    return unsupported();
  }
  if (op == "-") {
    if (ints) {
      std::int64_t r;
      if (__builtin_sub_overflow(int64Of(a), int64Of(b), &r)) fail("integer overflow", line);
      return Value(r);
    }
    if (nums) return Value(a.toDouble() - b.toDouble());
    return unsupported();
  }
  if (op == "*") {
    if (ints) {
      std::int64_t r;
      if (__builtin_mul_overflow(int64Of(a), int64Of(b), &r)) fail("integer overflow", line);
      return Value(r);
    }
    if (nums) return Value(a.toDouble() * b.toDouble());
    // The sequence may stand on either side: "ab" * 3 and 3 * "ab" give the same result.
    const Value* seq = (a.isString() || a.isList()) && isIntOrBool(b)   ? &a
                       : (b.isString() || b.isList()) && isIntOrBool(a) ? &b
                                                                        : nullptr;
    if (!seq) return unsupported();
    // A negative count acts as zero and gives an empty result.
    const std::int64_t n = std::max<std::int64_t>(0, int64Of(seq == &a ? b : a));
    if (seq->isString()) {
      const auto& s = seq->asString();
      // Dividing the limit avoids computing a product that might overflow. With a limit of 10 and
      // a 3-byte string, 10 / 3 is 3, so 3 copies pass and 4 are refused. The test for an empty
      // string prevents a division by zero.
      if (!s.empty() && static_cast<std::uint64_t>(n) > opt_.limits.maxStringBytes / s.size())
        checkString(opt_.limits.maxStringBytes + 1, line);
      std::string r;
      r.reserve(s.size() * static_cast<std::size_t>(n));
      for (std::int64_t i = 0; i < n; ++i) r += s;
      return Value(std::move(r));
    }
    const auto& l = seq->asList();
    // Uses the same division form as for strings, checked before any item is copied.
    if (!l.empty() && n > opt_.limits.maxLoopIterations / static_cast<std::int64_t>(l.size()))
      fail("list repetition exceeds the limit of " + std::to_string(opt_.limits.maxLoopIterations) + " items", line);
    ValueList r;
    for (std::int64_t i = 0; i < n; ++i) r.insert(r.end(), l.begin(), l.end());
    return Value(std::move(r));
  }
  if (op == "/") {
    if (!nums) return unsupported();
    if (b.toDouble() == 0) fail("division by zero", line);
    // True division gives a float even for two integers: 4 / 2 is 2.0.
    return Value(a.toDouble() / b.toDouble());
  }
  if (op == "//" || op == "%") {
    // With a string on the left, % means formatting, so it is handed to the format filter before
    // the numeric checks.
    if (op == "%" && a.isString()) {
      CallArgs args;
      args.line = line;
      if (b.isList())
        args.positional = b.asList();
      else
        args.positional.push_back(b);
      return applyFilter("format", a, args, line);
    }
    if (!nums) return unsupported();
    if (ints) {
      // A zero divisor, and INT64_MIN with -1, are undefined for both integer operators in C++, so
      // both cases must be refused before floorDiv or floorMod runs.
      if (int64Of(b) == 0) fail(op == "//" ? "integer division or modulo by zero" : "integer modulo by zero", line);
      if (int64Of(a) == INT64_MIN && int64Of(b) == -1) fail("integer overflow", line);
      return Value(op == "//" ? floorDiv(int64Of(a), int64Of(b)) : floorMod(int64Of(a), int64Of(b)));
    }
    const double x = a.toDouble(), y = b.toDouble();
    if (y == 0) fail(op == "//" ? "float floor division by zero" : "float modulo", line);
    // CPython's float divmod, step by step, so results match to the bit.
    double mod = std::fmod(x, y);
    double div = (x - mod) / y;
    // fmod takes the sign of x. If that differs from the sign of y, one step is moved from the
    // quotient to the remainder: -7.5 and 2 give -1.5 and -3, then 0.5 and -4.
    if (mod != 0) {
      if ((y < 0) != (mod < 0)) {
        mod += y;
        div -= 1.0;
      }
    } else {
      // A zero remainder takes the sign of the divisor, so 4.0 % -2.0 is -0.0.
      mod = std::copysign(0.0, y);
    }
    if (op == "%") return Value(mod);
    double floorDiv = 0;
    if (div != 0) {
      floorDiv = std::floor(div);
      // div should be whole, but rounding can leave it just below the true value. 2.9999 floors to
      // 2, and the gap of 0.9999 lifts it back to 3.
      if (div - floorDiv > 0.5) floorDiv += 1.0;
    } else {
      floorDiv = std::copysign(0.0, x / y);
    }
    return Value(floorDiv);
  }
  if (op == "**") {
    // Raises by repeated squaring, multiplying r by base for each set bit of the exponent. For 3
    // ** 5, r becomes 3, base goes to 9 and 81, and the last bit gives 3 * 81 = 243.
    if (ints && int64Of(b) >= 0) {
      std::int64_t r = 1, base = int64Of(a), exp = int64Of(b);
      while (exp > 0) {
        if (exp & 1)
          if (__builtin_mul_overflow(r, base, &r)) fail("integer overflow", line);
        exp >>= 1;
        // Squares only while bits remain, since an unneeded square could report a false overflow:
        // 2 ** 62 ends with a base of 2^32, whose square does not fit.
        if (exp > 0 && __builtin_mul_overflow(base, base, &base)) fail("integer overflow", line);
      }
      return Value(r);
    }
    // Negative integer exponents land here as well, so 2 ** -1 is 0.5.
    if (nums) return Value(std::pow(a.toDouble(), b.toDouble()));
    return unsupported();
  }
  return unsupported();
}

bool Renderer::compare(const std::string& op, const Value& a, const Value& b, int line) {
  if (op == "==") return a == b;
  if (op == "!=") return a != b;
  if (op == "in" || op == "notin") {
    bool found = false;
    // What in means depends on the container: a substring for strings, an equal item for lists and
    // a key for dictionaries.
    if (b.isString()) {
      if (!a.isString()) fail("'in <string>' requires string as left operand, not " + a.typeName(), line);
      found = b.asString().find(a.asString()) != std::string::npos;
    } else if (b.isList()) {
      for (const auto& item : b.asList()) found = found || item == a;
    } else if (b.isDict()) {
      found = b.asDict().find(a) != nullptr;
    } else if (b.isUndefined()) {
      // Nothing is in an undefined value, so in gives false and notin gives true without an error.
      found = false;
    } else {
      fail("argument of type '" + b.typeName() + "' is not iterable", line);
    }
    return op == "in" ? found : !found;
  }
  int c = 0;
  if ((a.isNumber() || a.isBool()) && (b.isNumber() || b.isBool())) {
    // Integers are compared as integers because a double cannot tell all of them apart above 2^53:
    // 9007199254740993 would equal 9007199254740992.
    if (isIntOrBool(a) && isIntOrBool(b))
      c = int64Of(a) < int64Of(b) ? -1 : int64Of(a) > int64Of(b) ? 1 : 0;
    else
      c = a.toDouble() < b.toDouble() ? -1 : a.toDouble() > b.toDouble() ? 1 : 0;
  } else if (a.isString() && b.isString()) {
    // Comparing UTF-8 byte by byte gives the same order as comparing code points.
    c = a.asString().compare(b.asString());
  } else if (a.isList() && b.isList()) {
    const auto& x = a.asList();
    const auto& y = b.asList();
    // Skips the equal prefix and lets the first differing pair decide: [1, 2] < [1, 3] compares 2
    // with 3. If one list is a prefix of the other, the shorter one is smaller.
    std::size_t i = 0;
    while (i < x.size() && i < y.size() && x[i] == y[i]) ++i;
    if (i < x.size() && i < y.size()) return compare(op, x[i], y[i], line);
    c = x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  } else {
    // An undefined operand is reported by its own message, which says more than the type error
    // below.
    if (a.isUndefined()) fail(undefinedMessage(a, "value"), line);
    if (b.isUndefined()) fail(undefinedMessage(b, "value"), line);
    fail("'" + op + "' not supported between instances of '" + a.typeName() + "' and '" + b.typeName() + "'", line);
  }
  if (op == "<") return c < 0;
  if (op == ">") return c > 0;
  if (op == "<=") return c <= 0;
  return c >= 0;
}

Value Renderer::getItem(const Value& obj, const Value& key, int line) {
  if (obj.isDict()) {
    // An entry wins over a method here, while getAttr looks for methods first: d["items"] reads
    // the key if it exists, and d.items gives the method.
    if (const Value* v = obj.asDict().find(key)) return *v;
    if (key.isString() && hasMethod(obj, key.asString())) return getAttr(obj, key.asString(), line);
    return Value::undefined("'" + obj.typeName() + " object' has no attribute " + key.repr());
  }
  if (obj.isList() || obj.isString()) {
    if (!isIntOrBool(key)) {
      if (key.isString()) return getAttr(obj, key.asString(), line);
      return Value::undefined("'" + obj.typeName() + " object' has no attribute " + key.repr());
    }
    std::int64_t i = int64Of(key);
    if (obj.isList()) {
      const auto n = static_cast<std::int64_t>(obj.asList().size());
      // Negative indexes count from the end: with three items, -1 becomes 2, while -4 becomes -1
      // and is out of range. Out of range gives an undefined value, not an error.
      if (i < 0) i += n;
      if (i < 0 || i >= n) return Value::undefined("'" + obj.typeName() + " object' has no element " + key.str());
      return obj.asList()[static_cast<std::size_t>(i)];
    }
    const auto& s = obj.asString();
    // Indexes count characters, so the string is cut at code point offsets. The extra end offset
    // is why n is one less than their number.
    const auto off = py::codePointOffsets(s);
    const auto n = static_cast<std::int64_t>(off.size() - 1);
    if (i < 0) i += n;
    if (i < 0 || i >= n) return Value::undefined("'str object' has no element " + key.str());
    const auto u = static_cast<std::size_t>(i);
    return Value(s.substr(off[u], off[u + 1] - off[u]));
  }
  if (obj.isUndefined()) fail(undefinedMessage(obj, "value"), line);
  if (key.isString()) return getAttr(obj, key.asString(), line);
  return Value::undefined("'" + obj.typeName() + " object' has no attribute " + key.repr());
}

Value Renderer::getAttr(const Value& obj, const std::string& name, int line) {
  if (obj.isUndefined()) fail(undefinedMessage(obj, "value"), line);
  // A method read without a call becomes a callable that holds the object, so it can be stored and
  // called later. Namespaces skip this step, so a method name cannot hide an attribute the
  // template has set.
  if (hasMethod(obj, name) && !(obj.isDict() && obj.asDict().isNamespace)) {
    Value self = obj;
    return Value::callable(name,
                           [this, self, name](CallArgs& args) { return callMethod(self, name, args, args.line); });
  }
  if (obj.isDict()) {
    if (const Value* v = obj.asDict().find(Value(name))) return *v;
    return Value::undefined("'" + obj.typeName() + " object' has no attribute '" + name + "'");
  }
  if (obj.isNone()) return Value::undefined("'None' has no attribute '" + name + "'");
  return Value::undefined("'" + obj.typeName() + " object' has no attribute '" + name + "'");
}

Value Renderer::slice(const Value& obj, const Value& startV, const Value& stopV, const Value& stepV, int line) {
  auto asIndex = [&](const Value& v, const char* what) -> std::optional<std::int64_t> {
    // No value means that the default applies, and that default depends on the sign of the step.
    if (v.isNone()) return std::nullopt;
    if (!isIntOrBool(v)) fail(std::string("slice ") + what + " must be an integer or None", line);
    return int64Of(v);
  };
  const auto startOpt = asIndex(startV, "start");
  const auto stopOpt = asIndex(stopV, "stop");
  const std::int64_t step = asIndex(stepV, "step").value_or(1);
  // A zero step would never move the loop below forward.
  if (step == 0) fail("slice step cannot be zero", line);
  std::vector<std::size_t> offsets;
  std::int64_t n = 0;
  if (obj.isList())
    n = static_cast<std::int64_t>(obj.asList().size());
  else if (obj.isString()) {
    offsets = py::codePointOffsets(obj.asString());
    n = static_cast<std::int64_t>(offsets.size() - 1);
  } else {
    fail("'" + obj.typeName() + "' object is not subscriptable", line);
  }
  // Python's slice.indices().
  auto adjust = [&](std::optional<std::int64_t> v, std::int64_t dflt, std::int64_t lo, std::int64_t hi) {
    if (!v) return dflt;
    std::int64_t x = *v;
    // Negative positions count from the end first and are then clamped to the range, so positions
    // outside the sequence shorten the result and raise no error.
    if (x < 0) x += n;
    if (x < lo) x = lo;
    if (x > hi) x = hi;
    return x;
  };
  std::int64_t start, stop;
  if (step > 0) {
    // With five items, [-3:10:2] starts at 2 and stops at 5, picking 2 and 4.
    start = adjust(startOpt, 0, 0, n);
    stop = adjust(stopOpt, n, 0, n);
  } else {
    // Going backwards, the default stop of -1 means the place before the first item. It bypasses
    // the adjustment, which would read a given -1 as the last item. Three items with step -1 run
    // from 2 down to 0.
    start = adjust(startOpt, n - 1, -1, n - 1);
    stop = adjust(stopOpt, -1, -1, n - 1);
  }
  std::vector<std::int64_t> picks;
  for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) picks.push_back(i);
  if (obj.isList()) {
    ValueList r;
    r.reserve(picks.size());
    for (auto i : picks) r.push_back(obj.asList()[static_cast<std::size_t>(i)]);
    // A slice keeps the kind of its source: a tuple gives a tuple, a list gives a list.
    return obj.isTuple() ? Value::tuple(std::move(r)) : Value(std::move(r));
  }
  std::string r;
  const auto& s = obj.asString();
  for (auto i : picks) {
    const auto u = static_cast<std::size_t>(i);
    // Copies whole code points, so reversing "aéb" gives "béa" with the two bytes of é still in
    // order.
    r.append(s, offsets[u], offsets[u + 1] - offsets[u]);
  }
  return Value(std::move(r));
}

}  // namespace jinja
