// A small raw vocabulary: every single byte, common JSON pieces, multi-byte UTF-8 split across
// tokens, and a stop token, so masks exercise shared prefixes and tokens that cross rule ends.
#pragma once
#include "grammar/TokenizerInfo.hpp"

#include <memory>
#include <string>
#include <vector>

inline std::vector<std::string> testVocabTexts() {
  std::vector<std::string> v;
  for (int b = 0; b < 256; ++b) v.push_back(std::string(1, char(b)));
  for (const char* t :
       {"{\"",  "\":",   "\",",  "\"}",    "\"]",    "true", "false", "null", "name",          "age",    "tags", "  ",
        "\n  ", "12",    "0.",   "e+",     "-1",     "[{",   "}]",    "},",   "\"a\"",         "\\u00",  "\\n",  "é",
        "\xC3", "\xA9x", "日本", "\": \"", "\", \"", "}\n",  "<f>",   "</f>", "{\"name\": \"", "\"x\"}", "ab",   "abc"})
    v.push_back(t);
  v.push_back("</s>");
  return v;
}

inline std::shared_ptr<const grammar::TokenizerInfo> testTokenizer() {
  auto v = testVocabTexts();
  int32_t stop = int32_t(v.size() - 1);
  return std::make_shared<const grammar::TokenizerInfo>(v, grammar::VocabType::raw, std::vector<int32_t>{stop});
}
