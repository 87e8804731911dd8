// A Jinja2 template engine for the chat templates that model folders carry:
// parse once, render many times with a context of values. Output matches
// Python's jinja2 with trim_blocks and lstrip_blocks on, tojson keeping key
// order and non-ASCII text, raise_exception and strftime_now defined.
#pragma once

#include <jinja/TemplateException.hpp>
#include <jinja/Value.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace jinja {

struct Node;

// Bounds that make a hostile template fail with a TemplateException instead
// of exhausting the stack, the memory or the time of the process.
struct Limits {
  // Nesting of tags and expressions while parsing, and of blocks,
  // expressions and macro or recursive-loop calls while rendering.
  int maxDepth = 500;
  // Iterations of all for loops of one render together; also the largest
  // range() and list repetition.
  std::int64_t maxLoopIterations = 1'000'000;
  // The largest string made while rendering, the output included.
  std::size_t maxStringBytes = 32u << 20;
};

struct Options {
  bool trimBlocks = true;
  bool lstripBlocks = true;
  bool keepTrailingNewline = false;
  Limits limits;
  // The local time that strftime_now formats; the system clock when empty.
  std::function<std::tm()> now;
};

class Template {
 public:
  // Parses the source; throws TemplateException on a syntax error.
  explicit Template(const std::string& source, Options options = {});
  ~Template();
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;
  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;

  // Renders with the top-level variables of the context (a JSON object or
  // null). Throws TemplateException on any render error, raise_exception
  // from the template included.
  std::string render(const nlohmann::ordered_json& context) const;
  std::string render(const Value& context) const;

 private:
  struct Parsed;
  std::unique_ptr<Parsed> parsed_;
  Options options_;
};

}  // namespace jinja
