// The parsed form of a template: expressions and statements, each with the
// source line it came from.
#pragma once

#include <jinja/Value.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace jinja {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  enum class Kind {
    Literal,  // value
    Name,     // name
    List,     // children: items
    Tuple,    // children: items
    Dict,     // children: key, value, key, value...
    GetAttr,  // children[0] . name
    GetItem,  // children[0] [ children[1] ]
    Slice,    // children[0] [ children[1] : children[2] : children[3] ], any of 1..3 may be null
    Call,     // children[0] ( children[1..] , keywords )
    Filter,   // children[0] | name ( children[1..] , keywords ); children[0] null in a filter block
    Test,     // children[0] is [not] name ( children[1..] )
    Unary,    // name ("-", "+", "not") children[0]
    Binary,   // children[0] name children[1]; name is an operator, "and" or "or"
    Compare,  // children[0] ops[0] children[1] ops[1] children[2]...
    Cond,     // children[1] if children[0] else children[2] (may be null)
  };
  Kind kind;
  int line = 0;
  Value value;
  std::string name;
  std::vector<ExprPtr> children;
  std::vector<std::pair<std::string, ExprPtr>> keywords;
  std::vector<std::string> ops;
  bool negated = false;
};

struct Node;
using NodePtr = std::unique_ptr<Node>;
using Body = std::vector<NodePtr>;

struct MacroParam {
  std::string name;
  ExprPtr defaultValue;  // null when the parameter has none
};

struct Node {
  enum class Kind {
    Text,         // text
    Output,       // {{ expr }}
    If,           // conditions[i] -> bodies[i]; elseBody
    For,          // targets in expr [if filter] body else elseBody
    Set,          // targets (or target.attribute) = expr
    SetBlock,     // target = rendered body, through filter when given
    Macro,        // name(params) body
    CallBlock,    // call(params) expr body
    FilterBlock,  // filter expr (its subject null) over body
    With,         // assignments (targets[i] = values[i]) body
    Break,
    Continue,
    Scope,  // body in a nested scope (generation blocks)
  };
  Kind kind;
  int line = 0;
  std::string text;
  ExprPtr expr;
  ExprPtr filter;
  std::vector<std::string> targets;
  std::string attribute;
  std::vector<ExprPtr> conditions;
  std::vector<Body> bodies;
  std::vector<ExprPtr> values;
  Body body;
  Body elseBody;
  std::vector<MacroParam> params;
  bool recursive = false;
};

}  // namespace jinja
