// Errors raised while building grammars. Their dynamic type tells the caller what kind of input was
// refused: text that is not JSON, a JSON schema that cannot be used, a structural tag that is not
// well formed; anything else (EBNF syntax, left recursion, size) is a GrammarSyntaxError.
#pragma once
#include <stdexcept>
#include <string>

namespace grammar {

struct InvalidJSONError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct InvalidJSONSchemaError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct InvalidStructuralTagError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct GrammarSyntaxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The grammar would need more rules and elements (or deeper nesting) than one grammar may hold.
struct GrammarTooLargeError : GrammarSyntaxError {
  using GrammarSyntaxError::GrammarSyntaxError;
};

}  // namespace grammar
