/*
 * Parses the source once in the constructor and keeps the tree behind a pointer that both const
 * render overloads reuse. Each render builds its own Renderer, so nesting depth and loop counts
 * start from zero every time.
 */
#include <jinja/Template.hpp>

#include <jinja/Ast.hpp>
#include <jinja/Lexer.hpp>
#include <jinja/Parser.hpp>
#include <jinja/Renderer.hpp>

namespace jinja {

struct Template::Parsed {
  Body body;
};

Template::Template(const std::string& source, Options options)
    : parsed_(std::make_unique<Parsed>()), options_(std::move(options)) {
  LexerOptions lex{options_.trimBlocks, options_.lstripBlocks, options_.keepTrailingNewline};
  parsed_->body = parseTemplate(tokenize(source, lex), options_.limits.maxDepth);
}

// Defaulted here because unique_ptr needs Parsed to be complete before it can delete it. A
// moved-from Template has a null parsed_ and must not be rendered.
Template::~Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

std::string Template::render(const nlohmann::ordered_json& context) const {
  if (!context.is_null() && !context.is_object()) throw TemplateException("the context must be a JSON object", 0);
  Renderer renderer(options_);
  return renderer.renderTemplate(parsed_->body, Value::fromJson(context));
}

std::string Template::render(const Value& context) const {
  if (!context.isDict() && !context.isNone() && !context.isUndefined())
    throw TemplateException("the context must be a dict", 0);
  // A copy, so that a template's list or dict methods never change the caller's values.
  Renderer renderer(options_);
  return renderer.renderTemplate(parsed_->body, context.deepCopy());
}

}  // namespace jinja
