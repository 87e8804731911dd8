// Evaluates a parsed template: scopes, statements, expressions, and the
// filters, tests, methods and globals that templates call.
#pragma once

#include <jinja/Ast.hpp>
#include <jinja/Template.hpp>
#include <jinja/Value.hpp>

#include <memory>
#include <string>
#include <unordered_map>

namespace jinja {

struct Scope {
  std::unordered_map<std::string, Value> vars;
  std::shared_ptr<Scope> parent;

  const Value* lookup(const std::string& name) const {
    for (const Scope* s = this; s; s = s->parent.get()) {
      auto it = s->vars.find(name);
      if (it != s->vars.end()) return &it->second;
    }
    return nullptr;
  }
};
using ScopePtr = std::shared_ptr<Scope>;

class Renderer {
 public:
  Renderer(const Options& options) : opt_(options) {}

  std::string renderTemplate(const Body& body, const Value& context);

  // Used by the built-ins.
  [[noreturn]] void fail(const std::string& message, int line) const;
  void checkString(std::size_t bytes, int line) const;
  void countIterations(std::int64_t n, int line);
  Value callValue(const Value& callee, CallArgs& args, int line);
  Value applyFilter(const std::string& name, const Value& subject, CallArgs& args, int line);
  bool applyTest(const std::string& name, const Value& subject, CallArgs& args, int line);
  Value getAttr(const Value& obj, const std::string& name, int line);
  Value getItem(const Value& obj, const Value& key, int line);
  Value binaryOp(const std::string& op, const Value& a, const Value& b, int line);
  bool compare(const std::string& op, const Value& a, const Value& b, int line);
  // The items a for loop walks: list items, dict keys, string characters.
  ValueList iterate(const Value& v, int line) const;

 private:
  enum class Flow { Normal, Break, Continue };

  struct DepthGuard {
    DepthGuard(Renderer& r, int line) : r_(r) {
      if (++r_.depth_ > r_.opt_.limits.maxDepth)
        r_.fail("maximum nesting depth of " + std::to_string(r_.opt_.limits.maxDepth) + " exceeded", line);
    }
    ~DepthGuard() { --r_.depth_; }
    Renderer& r_;
  };

  Flow renderBody(const Body& body, const ScopePtr& scope, std::string& out);
  Flow renderNode(const Node& node, const ScopePtr& scope, std::string& out);
  void renderFor(const Node& node, const ScopePtr& scope, const Value& iterable, int loopDepth, std::string& out);
  void assign(const Node& node, const ScopePtr& scope, const Value& value);
  Value makeMacro(const Node& node, const ScopePtr& scope);
  void append(std::string& out, const std::string& text, int line);

  Value eval(const Expr& e, const ScopePtr& scope);
  Value evalCall(const Expr& e, const ScopePtr& scope, const Value* caller);
  CallArgs evalArgs(const Expr& e, const ScopePtr& scope, std::size_t firstArg);
  Value callMethod(const Value& obj, const std::string& name, CallArgs& args, int line);
  bool hasMethod(const Value& obj, const std::string& name) const;
  Value slice(const Value& obj, const Value& start, const Value& stop, const Value& step, int line);

  ScopePtr makeGlobals();
  // Closures (macros, caller, recursive loops) hold their defining scope
  // weakly: a macro is stored in that very scope, and a strong reference
  // would make a cycle that is never freed. A closure that outlived its
  // scope falls back to the template's top level.
  ScopePtr closureOrRoot(const std::weak_ptr<Scope>& s) const {
    ScopePtr p = s.lock();
    return p ? p : root_;
  }

  const Options& opt_;
  int depth_ = 0;
  std::int64_t iterations_ = 0;
  ScopePtr root_;
};

}  // namespace jinja
