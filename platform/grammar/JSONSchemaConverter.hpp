// Turns JSON schemas and structural tags into EBNF text for Grammar::fromEBNF, and holds the
// built-in JSON grammar (an object or an array at the top level, any JSON value inside).
#pragma once
#include <string>
#include <string_view>

namespace grammar {

const std::string& builtinJSONGrammar();

// Throws InvalidJSONError for text that is not JSON and InvalidJSONSchemaError for a schema that
// cannot be used. Any whitespace is allowed between tokens; objects and arrays may hold only what
// the schema names (unless it allows more with additionalProperties or items).
std::string jsonSchemaToEBNF(std::string_view schema);

// A structural tag: {"structures": [{"begin": text, "schema": schema, "end": text}, ...],
// "triggers": [text, ...]}. Output is free text in which every occurrence of a trigger opens one of
// the structures whose begin starts with it: the rest of its begin, JSON following its schema, its
// end. Throws InvalidJSONError, InvalidJSONSchemaError or InvalidStructuralTagError.
std::string structuralTagToEBNF(std::string_view tag);

}  // namespace grammar
