// Turns template source into tokens: text runs with the whitespace rules of
// trim_blocks / lstrip_blocks and the "-" / "+" markers already applied, and
// the tokens inside {{ }} and {% %} tags. Comments are dropped here.
#pragma once

#include <string>
#include <vector>

namespace jinja {

struct Token {
  enum class Type {
    Text,
    VariableBegin,
    VariableEnd,
    BlockBegin,
    BlockEnd,
    Name,
    String,
    Integer,
    Float,
    Operator,
    End
  };
  Type type;
  std::string text;  // text run, name, operator, decoded string or number spelling
  int line;
};

struct LexerOptions {
  bool trimBlocks = true;
  bool lstripBlocks = true;
  bool keepTrailingNewline = false;
};

// Throws TemplateException on an unterminated tag, comment or string.
std::vector<Token> tokenize(const std::string& source, const LexerOptions& options);

}  // namespace jinja
