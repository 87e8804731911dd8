// Builds the statement tree of a template from its tokens.
#pragma once

#include <jinja/Ast.hpp>
#include <jinja/Lexer.hpp>

#include <vector>

namespace jinja {

// Throws TemplateException on a syntax error, or when tags or expressions
// nest deeper than maxDepth.
Body parseTemplate(const std::vector<Token>& tokens, int maxDepth);

}  // namespace jinja
