// Finds the JSON object a text begins with by counting braces outside strings,
// without reading its values.
#pragma once

#include <optional>
#include <string_view>

namespace LMCommon {

struct JSONLeadingObjectScanner {
  char startCharacter = '{';

  struct Match {
    std::string_view object;  // from the opening through the closing brace
    std::string_view rest;    // what follows; empty when the object ends the text
  };

  // Nothing when the first non-whitespace character is not the start
  // character or the object is not closed yet.
  std::optional<Match> scan(std::string_view text) const;
};

}  // namespace LMCommon
