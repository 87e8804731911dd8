/*
 * Builds a tree of statement nodes and expressions from the token list by recursive descent, with
 * one cursor that moves forward and one token of lookahead. Bodies and statements call each other:
 * a body collects nodes until it meets an end keyword its caller asked for, and the statement then
 * finishes that tag, so template nesting becomes call nesting. Expressions pass through one method
 * per precedence level, from the conditional form down to names, literals and brackets. All of
 * this shares a depth counter that bounds recursion and a loop counter that decides where break
 * and continue are legal. Errors leave as TemplateException, which ends the parse.
 */
#include <jinja/Parser.hpp>

#include <jinja/TemplateException.hpp>

#include <charconv>
#include <cstdlib>
#include <initializer_list>

namespace jinja {

namespace {

using T = Token::Type;

class Parser {
 public:
  Parser(const std::vector<Token>& tokens, int maxDepth) : toks_(tokens), maxDepth_(maxDepth) {}

  Body parseAll() {
    std::string endTag;
    // With no end tags, just the End token finishes the body. A stray "{% endif %}" falls through
    // to parseStatement and is reported as an unknown tag.
    Body body = parseBody({}, endTag);
    return body;
  }

 private:
  // Bounds the parser's own recursion (nested tags, brackets, operators).
  struct DepthGuard {
    explicit DepthGuard(Parser& p) : p_(p) {
      // The limit counts live guards, not template levels. A plain "{{ x }}" holds four at its
      // deepest (body, expression, unary, primary), and each pair of parentheses around x adds
      // three.
      if (++p_.depth_ > p_.maxDepth_)
        throw TemplateException("template nests too deeply (limit " + std::to_string(p_.maxDepth_) + ")",
                                p_.cur().line);
    }
    ~DepthGuard() { --p_.depth_; }
    Parser& p_;
  };

  // Needs a non-empty token list; next() keeps pos_ within it.
  const Token& cur() const { return toks_[pos_]; }
  const Token& peek(std::size_t ahead = 1) const {
    const std::size_t i = pos_ + ahead;
    // Looking past the end gives the last token, which is End for a list made by tokenize.
    return i < toks_.size() ? toks_[i] : toks_.back();
  }
  void next() {
    // Stays on the last token, so code that keeps reading at the end of the template sees End
    // again and fails its own check.
    if (pos_ + 1 < toks_.size()) ++pos_;
  }
  // The type is compared as well as the text, so a string literal containing ")" is not taken for
  // a bracket.
  bool isOp(const char* op) const { return cur().type == T::Operator && cur().text == op; }
  bool isName(const char* name) const { return cur().type == T::Name && cur().text == name; }
  bool skipOp(const char* op) {
    if (!isOp(op)) return false;
    next();
    return true;
  }
  bool skipName(const char* name) {
    if (!isName(name)) return false;
    next();
    return true;
  }
  // Being noreturn lets methods that return a value end with this call.
  [[noreturn]] void fail(const std::string& message) const { throw TemplateException(message, cur().line); }

  std::string describe(const Token& t) const {
    switch (t.type) {
      case T::End: return "end of template";
      case T::BlockEnd: return "end of statement block";
      case T::VariableEnd: return "end of print statement";
      case T::Text: return "template data";
      default: return "'" + t.text + "'";
    }
  }
  void expectOp(const char* op) {
    if (!skipOp(op)) fail(std::string("expected token '") + op + "', got " + describe(cur()));
  }
  // Accepts any Name token; words such as "if" or "in" are not reserved here.
  std::string expectName() {
    if (cur().type != T::Name) fail("expected name, got " + describe(cur()));
    std::string n = cur().text;
    next();
    return n;
  }
  void expectBlockEnd() {
    if (cur().type != T::BlockEnd) fail("expected end of statement block, got " + describe(cur()));
    next();
  }

  ExprPtr make(Expr::Kind kind, int line) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->line = line;
    return e;
  }

  // ---- statements ----

  // Parses until a block tag whose keyword is one of endTags; leaves the
  // parser after that keyword and reports it in endTag.
  Body parseBody(std::initializer_list<const char*> endTags, std::string& endTag) {
    DepthGuard guard(*this);
    Body body;
    while (true) {
      // The reference stays on this token after next(), since only the cursor moves and the list
      // is not changed.
      const Token& t = cur();
      if (t.type == T::End) {
        if (endTags.size() == 0) return body;
        std::string expected;
        // Gives, for an open if, "'elif' or 'else' or 'endif'".
        for (const char* e : endTags) expected += (expected.empty() ? "'" : " or '") + std::string(e) + "'";
        fail("unexpected end of template, expected " + expected);
      }
      if (t.type == T::Text) {
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::Text;
        n->line = t.line;
        n->text = t.text;
        body.push_back(std::move(n));
        next();
      } else if (t.type == T::VariableBegin) {
        next();
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::Output;
        n->line = cur().line;
        n->expr = parseTuple();
        if (cur().type != T::VariableEnd) fail("expected end of print statement, got " + describe(cur()));
        next();
        body.push_back(std::move(n));
      } else if (t.type == T::BlockBegin) {
        next();
        if (cur().type != T::Name) fail("tag name expected");
        // Checked before parseStatement so that the enclosing tag can claim its keyword. The rest
        // of the tag is left to the caller, because "elif" still has a condition to parse while
        // "endif" has just the close.
        for (const char* e : endTags) {
          if (cur().text == e) {
            endTag = e;
            next();
            return body;
          }
        }
        body.push_back(parseStatement());
      } else {
        fail("unexpected " + describe(t));
      }
    }
  }

  // Enters with the cursor on the tag's keyword and returns past the close of the whole statement,
  // including its end tag if it has one.
  NodePtr parseStatement() {
    const std::string keyword = cur().text;
    const int line = cur().line;
    auto n = std::make_unique<Node>();
    n->line = line;
    next();
    std::string endTag;
    if (keyword == "if") {
      n->kind = Node::Kind::If;
      n->conditions.push_back(parseTuple());
      expectBlockEnd();
      while (true) {
        // conditions[i] belongs to bodies[i], so "if a", "elif b", "else" gives two conditions,
        // two bodies and an elseBody.
        n->bodies.push_back(parseBody({"elif", "else", "endif"}, endTag));
        if (endTag == "elif") {
          n->conditions.push_back(parseTuple());
          expectBlockEnd();
          continue;
        }
        if (endTag == "else") {
          expectBlockEnd();
          // After "else" only "endif" is asked for, so a later "elif" is an unknown tag.
          n->elseBody = parseBody({"endif"}, endTag);
        }
        // Closes the "endif" tag on both paths, with or without an "else" before it.
        expectBlockEnd();
        break;
      }
    } else if (keyword == "for") {
      n->kind = Node::Kind::For;
      n->targets = parseTargets();
      if (!skipName("in")) fail("expected 'in', got " + describe(cur()));
      // A full expression would read the "if" of "for x in xs if x.ok" as a conditional and leave
      // no loop filter, so the iterable is parsed one level lower.
      n->expr = parseTuple(/*withCondExpr=*/false);
      if (skipName("if")) n->filter = parseExpression();
      if (skipName("recursive")) n->recursive = true;
      expectBlockEnd();
      ++loopDepth_;
      n->body = parseBody({"endfor", "else"}, endTag);
      // Lowered before the else body: a break there belongs to an outer loop, or is an error if
      // there is none.
      --loopDepth_;
      if (endTag == "else") {
        expectBlockEnd();
        n->elseBody = parseBody({"endfor"}, endTag);
      }
      expectBlockEnd();
    } else if (keyword == "set") {
      std::string first = expectName();
      if (skipOp(".")) {
        // For "set a.b = 1", targets holds "a" and attribute holds "b"; this form takes no further
        // targets.
        n->attribute = expectName();
        n->targets.push_back(first);
      } else {
        n->targets.push_back(first);
        while (skipOp(",")) {
          // Lets a trailing comma through, as in "set a, = x".
          if (cur().type != T::Name) break;
          n->targets.push_back(expectName());
        }
      }
      if (skipOp("=")) {
        n->kind = Node::Kind::Set;
        n->expr = parseTuple();
        expectBlockEnd();
      } else {
        // Without "=" this is the block form, which captures into a single plain name.
        if (!n->attribute.empty() || n->targets.size() != 1) fail("expected token '='");
        n->kind = Node::Kind::SetBlock;
        // The chain starts from a null subject, so its innermost filter has a null first child
        // where a value would otherwise stand.
        if (isOp("|")) n->filter = parseFilterChain(nullptr);
        expectBlockEnd();
        n->body = parseBody({"endset"}, endTag);
        expectBlockEnd();
      }
    } else if (keyword == "macro") {
      n->kind = Node::Kind::Macro;
      n->text = expectName();
      n->params = parseParams();
      expectBlockEnd();
      const int outerLoops = loopDepth_;
      // A macro body does not belong to the loop around its definition, so break and continue
      // inside it need a loop of their own. The outer count is restored afterwards.
      loopDepth_ = 0;
      n->body = parseBody({"endmacro"}, endTag);
      loopDepth_ = outerLoops;
      expectBlockEnd();
    } else if (keyword == "call") {
      n->kind = Node::Kind::CallBlock;
      if (isOp("(")) n->params = parseParams();
      n->expr = parseExpression();
      // The whole expression must be a call: "foo(1)" passes, but "foo(1)|upper" is a Filter node
      // and fails.
      if (n->expr->kind != Expr::Kind::Call) fail("expected call");
      expectBlockEnd();
      n->body = parseBody({"endcall"}, endTag);
      expectBlockEnd();
    } else if (keyword == "filter") {
      n->kind = Node::Kind::FilterBlock;
      // The first filter follows the keyword directly, as in "filter upper|trim", so no pipe is
      // expected before it.
      n->filter = parseFilterChain(nullptr, /*leadingPipe=*/false);
      expectBlockEnd();
      n->body = parseBody({"endfilter"}, endTag);
      expectBlockEnd();
    } else if (keyword == "with") {
      n->kind = Node::Kind::With;
      // Names and values are stored in parallel, targets[i] with values[i]. An empty list is
      // accepted, but after a comma another name is required.
      while (cur().type != T::BlockEnd) {
        if (!n->targets.empty()) expectOp(",");
        n->targets.push_back(expectName());
        expectOp("=");
        n->values.push_back(parseExpression());
      }
      expectBlockEnd();
      n->body = parseBody({"endwith"}, endTag);
      expectBlockEnd();
    } else if (keyword == "generation") {
      // Marks the assistant's own text for training masks; renders as is.
      n->kind = Node::Kind::Scope;
      expectBlockEnd();
      n->body = parseBody({"endgeneration"}, endTag);
      expectBlockEnd();
    } else if (keyword == "break" || keyword == "continue") {
      if (loopDepth_ == 0) fail("'" + keyword + "' outside of a loop");
      n->kind = keyword == "break" ? Node::Kind::Break : Node::Kind::Continue;
      expectBlockEnd();
    } else {
      // Uses the line saved before next(), so the error points at the keyword rather than at the
      // token after it.
      throw TemplateException("Encountered unknown tag '" + keyword + "'.", line);
    }
    return n;
  }

  // Reads a flat list of names, with optional parentheses around the whole; nested groups do not
  // parse.
  std::vector<std::string> parseTargets() {
    std::vector<std::string> targets;
    const bool paren = skipOp("(");
    targets.push_back(expectName());
    while (skipOp(",")) {
      if (cur().type != T::Name) break;
      targets.push_back(expectName());
    }
    if (paren) expectOp(")");
    return targets;
  }

  std::vector<MacroParam> parseParams() {
    std::vector<MacroParam> params;
    expectOp("(");
    while (!isOp(")")) {
      if (!params.empty()) expectOp(",");
      // Allows a comma before the closing parenthesis.
      if (isOp(")")) break;
      MacroParam p;
      p.name = expectName();
      if (skipOp("=")) p.defaultValue = parseExpression();
      params.push_back(std::move(p));
    }
    expectOp(")");
    return params;
  }

  // ---- expressions ----

  // "a, b" makes a tuple where a statement takes one.
  ExprPtr parseTuple(bool withCondExpr = true) {
    const int line = cur().line;
    ExprPtr first = withCondExpr ? parseExpression() : parseOr();
    // Without a comma the expression is returned unwrapped; "a," becomes a tuple of one.
    if (!isOp(",")) return first;
    auto tuple = make(Expr::Kind::Tuple, line);
    tuple->children.push_back(std::move(first));
    while (skipOp(",")) {
      if (cur().type == T::BlockEnd || cur().type == T::VariableEnd || isOp(")")) break;
      // After a comma in a loop's iterable, "recursive" is the loop's modifier, not another
      // element.
      if (!withCondExpr && isName("recursive")) break;
      tuple->children.push_back(withCondExpr ? parseExpression() : parseOr());
    }
    return tuple;
  }

  ExprPtr parseExpression() {
    DepthGuard guard(*this);
    ExprPtr expr = parseOr();
    while (isName("if")) {
      const int line = cur().line;
      next();
      auto cond = make(Expr::Kind::Cond, line);
      // Children are stored as condition, value, alternative: "a if b else c" gives b, a, c.
      // Without "else" the third child is null, so users of the node must allow for that.
      cond->children.push_back(parseOr());
      cond->children.push_back(std::move(expr));
      // Recursing for the alternative makes chains group to the right: "a if b else c if d else e"
      // has "c if d else e" as its last child.
      cond->children.push_back(skipName("else") ? parseExpression() : nullptr);
      expr = std::move(cond);
    }
    return expr;
  }

  ExprPtr binary(const std::string& op, ExprPtr l, ExprPtr r, int line) {
    auto e = make(Expr::Kind::Binary, line);
    e->name = op;
    e->children.push_back(std::move(l));
    e->children.push_back(std::move(r));
    return e;
  }

  // The binary levels from here down loop and wrap what they have so far, so operators group to
  // the left: "a or b or c" is "(a or b) or c".
  ExprPtr parseOr() {
    ExprPtr left = parseAnd();
    while (isName("or")) {
      const int line = cur().line;
      next();
      left = binary("or", std::move(left), parseAnd(), line);
    }
    return left;
  }

  ExprPtr parseAnd() {
    ExprPtr left = parseNot();
    while (isName("and")) {
      const int line = cur().line;
      next();
      left = binary("and", std::move(left), parseNot(), line);
    }
    return left;
  }

  // Sits above comparison, so "not a == b" negates the whole comparison. It calls itself for "not
  // not a" and therefore needs its own depth guard.
  ExprPtr parseNot() {
    if (isName("not")) {
      DepthGuard guard(*this);
      auto e = make(Expr::Kind::Unary, cur().line);
      next();
      e->name = "not";
      e->children.push_back(parseNot());
      return e;
    }
    return parseCompare();
  }

  // A chain becomes one node: "a < b <= c" has ops "<", "<=" and children a, b, c, so there is one
  // more child than there are operators. Without an operator the operand is returned as it is.
  ExprPtr parseCompare() {
    const int line = cur().line;
    ExprPtr first = parseMath1();
    ExprPtr cmp;
    while (true) {
      std::string op;
      if (cur().type == T::Operator && (cur().text == "==" || cur().text == "!=" || cur().text == "<" ||
                                        cur().text == ">" || cur().text == "<=" || cur().text == ">=")) {
        op = cur().text;
        next();
      } else if (isName("in")) {
        op = "in";
        next();
      } else if (isName("not") && peek().type == T::Name && peek().text == "in") {
        // "not" is taken here only when "in" follows, and both tokens are consumed.
        op = "notin";
        next();
        next();
      } else {
        break;
      }
      if (!cmp) {
        cmp = make(Expr::Kind::Compare, line);
        cmp->children.push_back(std::move(first));
      }
      cmp->ops.push_back(op);
      cmp->children.push_back(parseMath1());
    }
    return cmp ? std::move(cmp) : std::move(first);
  }

  ExprPtr parseMath1() {
    ExprPtr left = parseConcat();
    while (isOp("+") || isOp("-")) {
      const std::string op = cur().text;
      const int line = cur().line;
      next();
      left = binary(op, std::move(left), parseConcat(), line);
    }
    return left;
  }

  // "~" binds tighter than "+" and "-" but looser than "*": "a ~ b + c" is "(a ~ b) + c".
  ExprPtr parseConcat() {
    ExprPtr left = parseMath2();
    while (isOp("~")) {
      const int line = cur().line;
      next();
      left = binary("~", std::move(left), parseMath2(), line);
    }
    return left;
  }

  ExprPtr parseMath2() {
    ExprPtr left = parsePow();
    while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
      const std::string op = cur().text;
      const int line = cur().line;
      next();
      left = binary(op, std::move(left), parsePow(), line);
    }
    return left;
  }

  // Groups to the left, unlike Python: "2 ** 3 ** 2" is "(2 ** 3) ** 2", or 64. A sign binds
  // tighter still, so "-2 ** 2" squares -2.
  ExprPtr parsePow() {
    ExprPtr left = parseUnary(true);
    while (isOp("**")) {
      const int line = cur().line;
      next();
      left = binary("**", std::move(left), parseUnary(true), line);
    }
    return left;
  }

  ExprPtr parseUnary(bool withFilter) {
    DepthGuard guard(*this);
    ExprPtr node;
    if (isOp("-") || isOp("+")) {
      node = make(Expr::Kind::Unary, cur().line);
      node->name = cur().text;
      next();
      // Filters are held back from the signed operand and applied to the result, so "-1|abs"
      // filters -1. Postfix parts do bind first: "-a.b" negates a.b.
      node->children.push_back(parseUnary(false));
    } else {
      node = parsePrimary();
    }
    node = parsePostfix(std::move(node));
    if (withFilter) node = parseFilterExpr(std::move(node));
    return node;
  }

  ExprPtr parsePrimary() {
    DepthGuard guard(*this);
    const Token& t = cur();
    const int line = t.line;
    if (t.type == T::Name) {
      const std::string& n = t.text;
      auto lit = make(Expr::Kind::Literal, line);
      if (n == "true" || n == "True")
        lit->value = Value(true);
      else if (n == "false" || n == "False")
        lit->value = Value(false);
      else if (n == "none" || n == "None")
        lit->value = Value(nullptr);
      else {
        auto name = make(Expr::Kind::Name, line);
        name->name = n;
        next();
        return name;
      }
      next();
      return lit;
    }
    if (t.type == T::String) {
      std::string s = t.text;
      next();
      // Adjacent string literals merge into one: 'a' 'b' is "ab".
      while (cur().type == T::String) {
        s += cur().text;
        next();
      }
      auto lit = make(Expr::Kind::Literal, line);
      lit->value = Value(std::move(s));
      return lit;
    }
    if (t.type == T::Integer) {
      auto lit = make(Expr::Kind::Literal, line);
      std::int64_t v = 0;
      const auto res = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
      // from_chars reports an integer beyond 64 bits as out of range; the value is then kept as a
      // double. 9223372036854775808, one past the maximum, takes this path.
      if (res.ec != std::errc())
        lit->value = Value(std::strtod(t.text.c_str(), nullptr));
      else
        lit->value = Value(v);
      next();
      return lit;
    }
    if (t.type == T::Float) {
      auto lit = make(Expr::Kind::Literal, line);
      lit->value = Value(std::strtod(t.text.c_str(), nullptr));
      next();
      return lit;
    }
    if (isOp("(")) {
      next();
      if (skipOp(")")) return make(Expr::Kind::Tuple, line);
      ExprPtr first = parseExpression();
      // Parentheses alone only group: "(x)" is x itself, "(x,)" is a tuple of one, and "()" above
      // is an empty tuple.
      if (skipOp(")")) return first;
      auto tuple = make(Expr::Kind::Tuple, line);
      tuple->children.push_back(std::move(first));
      while (skipOp(",")) {
        if (isOp(")")) break;
        tuple->children.push_back(parseExpression());
      }
      expectOp(")");
      return tuple;
    }
    if (isOp("[")) {
      next();
      auto list = make(Expr::Kind::List, line);
      while (!isOp("]")) {
        if (!list->children.empty()) expectOp(",");
        // Reached after a comma, so "[1, 2,]" has two elements.
        if (isOp("]")) break;
        list->children.push_back(parseExpression());
      }
      expectOp("]");
      return list;
    }
    if (isOp("{")) {
      next();
      auto dict = make(Expr::Kind::Dict, line);
      while (!isOp("}")) {
        if (!dict->children.empty()) expectOp(",");
        if (isOp("}")) break;
        // Keys and values alternate in children, so a dict with two entries has four.
        dict->children.push_back(parseExpression());
        expectOp(":");
        dict->children.push_back(parseExpression());
      }
      expectOp("}");
      return dict;
    }
    fail("unexpected " + describe(t));
  }

  // Each round wraps the node so far, so "a.b[0](x)" becomes a call whose callee is the item
  // lookup on the attribute of a.
  ExprPtr parsePostfix(ExprPtr node) {
    while (true) {
      const int line = cur().line;
      if (isOp(".")) {
        next();
        auto e = make(Expr::Kind::GetAttr, line);
        if (cur().type == T::Name) {
          e->name = cur().text;
          next();
        } else if (cur().type == T::Integer) {
          // foo.0 indexes like foo[0]
          e->kind = Expr::Kind::GetItem;
          auto idx = make(Expr::Kind::Literal, line);
          idx->value = Value(static_cast<std::int64_t>(std::strtoll(cur().text.c_str(), nullptr, 10)));
          next();
          e->children.push_back(std::move(node));
          e->children.push_back(std::move(idx));
          node = std::move(e);
          continue;
        } else {
          fail("expected name or number");
        }
        e->children.push_back(std::move(node));
        node = std::move(e);
      } else if (isOp("[")) {
        next();
        node = parseSubscript(std::move(node), line);
      } else if (isOp("(")) {
        node = parseCall(std::move(node));
      } else {
        return node;
      }
    }
  }

  // Starts just after "[". Each colon moves to the next of three slots, and a slot with no
  // expression stays null: "x[1:]" gives children x, 1, null, null, and "x[::2]" gives x, null,
  // null, 2.
  ExprPtr parseSubscript(ExprPtr node, int line) {
    ExprPtr parts[3];
    int part = 0;
    bool isSlice = false;
    while (!isOp("]")) {
      if (isOp(":")) {
        isSlice = true;
        if (++part > 2) fail("invalid slice");
        next();
        continue;
      }
      // A second expression without a colon in between, as in "x[1 2]" or "x[1, 2]", ends here.
      if (parts[part]) fail("expected ']'");
      parts[part] = parseExpression();
    }
    next();
    if (!isSlice) {
      if (!parts[0]) fail("expected subscript expression");
      auto e = make(Expr::Kind::GetItem, line);
      e->children.push_back(std::move(node));
      e->children.push_back(std::move(parts[0]));
      return e;
    }
    auto e = make(Expr::Kind::Slice, line);
    e->children.push_back(std::move(node));
    for (auto& p : parts) e->children.push_back(std::move(p));
    return e;
  }

  // Appends to a node whose first child is already the callee, filter subject or tested value, so
  // positional arguments start at children[1].
  void parseArgs(Expr& call) {
    expectOp("(");
    bool first = true;
    while (!isOp(")")) {
      if (!first) expectOp(",");
      first = false;
      if (isOp(")")) break;
      // One token of lookahead tells a keyword argument from a positional one. "==" is a token of
      // its own, so "f(a == b)" stays positional.
      if (cur().type == T::Name && peek().type == T::Operator && peek().text == "=") {
        std::string key = cur().text;
        next();
        next();
        call.keywords.emplace_back(std::move(key), parseExpression());
      } else {
        if (!call.keywords.empty()) fail("positional argument follows keyword argument");
        call.children.push_back(parseExpression());
      }
    }
    expectOp(")");
  }

  ExprPtr parseCall(ExprPtr callee) {
    auto e = make(Expr::Kind::Call, cur().line);
    e->children.push_back(std::move(callee));
    parseArgs(*e);
    return e;
  }

  // Each filter wraps the one before it, so "x|a|b" returns the node for b with the node for a as
  // its first child. A null subject is passed through to the innermost filter.
  ExprPtr parseFilterChain(ExprPtr subject, bool leadingPipe = true) {
    bool firstFilter = true;
    while ((firstFilter && !leadingPipe) || isOp("|")) {
      // Skips the pipe, except before the first filter when the caller said there is none.
      if (!(firstFilter && !leadingPipe)) next();
      firstFilter = false;
      auto e = make(Expr::Kind::Filter, cur().line);
      e->name = expectName();
      while (skipOp(".")) e->name += "." + expectName();
      e->children.push_back(std::move(subject));
      if (isOp("(")) parseArgs(*e);
      subject = std::move(e);
    }
    return subject;
  }

  ExprPtr parseFilterExpr(ExprPtr node) {
    while (true) {
      if (isOp("|")) {
        node = parseFilterChain(std::move(node));
      } else if (isName("is")) {
        const int line = cur().line;
        next();
        auto e = make(Expr::Kind::Test, line);
        // "is not" is recorded as a flag on the test rather than as a separate "not" node.
        if (skipName("not")) e->negated = true;
        e->name = expectName();
        while (skipOp(".")) e->name += "." + expectName();
        e->children.push_back(std::move(node));
        if (isOp("(")) {
          parseArgs(*e);
        } else if ((cur().type == T::Name && cur().text != "else" && cur().text != "or" && cur().text != "and" &&
                    cur().text != "if" && cur().text != "in" && cur().text != "not" && cur().text != "is" &&
                    cur().text != "recursive") ||
                   cur().type == T::String || cur().type == T::Integer || cur().type == T::Float || isOp("[") ||
                   isOp("{") || isOp("-")) {
          // A test may take one argument without parentheses: "n is divisibleby 3" gives children
          // n and 3. Words such as "and" or "else" are excluded above so that they continue the
          // outer expression. Operators are not absorbed: "n is divisibleby 3 + 1" adds 1 to the
          // result of the test.
          ExprPtr arg = parsePrimary();
          e->children.push_back(parsePostfix(std::move(arg)));
        }
        node = std::move(e);
      } else if (isOp("(")) {
        // A call may follow a filter or test; it applies to the result so far.
        node = parseCall(std::move(node));
      } else {
        return node;
      }
    }
  }

  // Held by reference, so the caller's list must outlive the parser.
  const std::vector<Token>& toks_;
  std::size_t pos_ = 0;
  // Number of DepthGuard objects currently alive.
  int depth_ = 0;
  int maxDepth_;
  int loopDepth_ = 0;  // for bodies around the current tag, within the current macro
};

}  // namespace

// The list must hold at least one token, since the parser reads the first without checking;
// tokenize meets this by ending each list with End.
Body parseTemplate(const std::vector<Token>& tokens, int maxDepth) { return Parser(tokens, maxDepth).parseAll(); }

}  // namespace jinja
