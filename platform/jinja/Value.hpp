// The values that templates compute with: undefined, none, bool, int, float,
// string, list, dict (insertion-ordered) and callables, with Python's rules for
// truth, equality and printing, and conversion from and to ordered JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace jinja {

class Value;
struct CallArgs;

using ValueList = std::vector<Value>;

// A dict keeps its keys in insertion order, as Python's does. Lookups are
// linear: template dicts (messages, tool schemas) are small.
struct ValueDict {
  std::vector<std::pair<Value, Value>> entries;
  bool isNamespace = false;  // made by namespace(): its attributes can be set

  const Value* find(const Value& key) const;
  Value* find(const Value& key);
  void set(Value key, Value value);
};

using Function = std::function<Value(CallArgs&)>;

struct Callable {
  std::string name;
  Function fn;
};

class Value {
 public:
  enum class Kind { Undefined, None, Bool, Int, Float, String, List, Dict, Callable };

  Value() = default;  // undefined
  Value(std::nullptr_t) : kind_(Kind::None) {}
  Value(bool b) : kind_(Kind::Bool), data_(b) {}
  Value(int i) : kind_(Kind::Int), data_(std::int64_t{i}) {}
  Value(std::int64_t i) : kind_(Kind::Int), data_(i) {}
  Value(double d) : kind_(Kind::Float), data_(d) {}
  Value(std::string s) : kind_(Kind::String), data_(std::make_shared<const std::string>(std::move(s))) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(ValueList list) : kind_(Kind::List), data_(std::make_shared<ValueList>(std::move(list))) {}
  Value(ValueDict dict) : kind_(Kind::Dict), data_(std::make_shared<ValueDict>(std::move(dict))) {}

  // A list that prints as a Python tuple: "(1, 2)".
  static Value tuple(ValueList items);
  static Value undefined(std::string hint = {});
  static Value callable(std::string name, Function fn);
  static Value fromJson(const nlohmann::ordered_json& json);

  Kind kind() const { return kind_; }
  bool isUndefined() const { return kind_ == Kind::Undefined; }
  bool isNone() const { return kind_ == Kind::None; }
  bool isBool() const { return kind_ == Kind::Bool; }
  bool isInt() const { return kind_ == Kind::Int; }
  bool isFloat() const { return kind_ == Kind::Float; }
  bool isNumber() const { return kind_ == Kind::Int || kind_ == Kind::Float; }
  bool isString() const { return kind_ == Kind::String; }
  bool isList() const { return kind_ == Kind::List; }
  bool isTuple() const { return kind_ == Kind::List && tuple_; }
  bool isDict() const { return kind_ == Kind::Dict; }
  bool isCallable() const { return kind_ == Kind::Callable; }

  bool asBool() const { return std::get<bool>(data_); }
  std::int64_t asInt() const { return std::get<std::int64_t>(data_); }
  double asFloat() const { return std::get<double>(data_); }
  // Int and bool widen to double, as Python's arithmetic does.
  double toDouble() const;
  const std::string& asString() const { return *std::get<std::shared_ptr<const std::string>>(data_); }
  ValueList& asList() const { return *std::get<std::shared_ptr<ValueList>>(data_); }
  ValueDict& asDict() const { return *std::get<std::shared_ptr<ValueDict>>(data_); }
  const Callable& asCallable() const { return *std::get<std::shared_ptr<Callable>>(data_); }
  // Where an undefined value came from, for error messages.
  const std::string& undefinedHint() const;

  // Identity of a list, dict or callable (Python's "is"); null for others.
  const void* identity() const;

  bool truthy() const;
  // Python's ==: numbers across int/float/bool, containers deeply.
  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

  // What {{ value }} prints: Python's str().
  std::string str() const;
  // Python's repr(): strings quoted, as inside a printed list.
  std::string repr() const;
  // Python's json.dumps(value, ensure_ascii=False, ...) with key order kept.
  // indent < 0 means no indentation.
  std::string toJson(int indent = -1, bool sortKeys = false, const std::string* itemSeparator = nullptr,
                     const std::string* keySeparator = nullptr) const;
  nlohmann::ordered_json toOrderedJson() const;

  // A copy that shares no list or dict with this one.
  Value deepCopy() const;

  // "list", "dict", "str"...: Python's type name, for error messages.
  std::string typeName() const;

 private:
  Kind kind_ = Kind::Undefined;
  bool tuple_ = false;
  // Strings are immutable and shared, so copying a value never copies text.
  std::variant<std::monostate, bool, std::int64_t, double, std::shared_ptr<const std::string>,
               std::shared_ptr<ValueList>, std::shared_ptr<ValueDict>, std::shared_ptr<Callable>>
      data_;
};

// Arguments of a call: positional values, then keyword values in the order given.
struct CallArgs {
  ValueList positional;
  std::vector<std::pair<std::string, Value>> keywords;
  int line = 0;

  // The argument at position i or named name, else the fallback.
  const Value* find(std::size_t i, const std::string& name) const;
  Value get(std::size_t i, const std::string& name, Value fallback = Value()) const;
};

// Python's repr() of a float: the shortest text that reads back the same.
std::string formatPythonFloat(double d);

}  // namespace jinja
