// Shared fixtures of the model-family tool-call parser tests: call and tool
// builders, and the check that runs one case whole and as a growing stream.
#pragma once

#include <LMCommon/toolcalls/ToolCallFormat.hpp>
#include <LMCommon/toolcalls/ToolCallParser.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace LMCommon::testing_support {

inline ToolCall call(std::string name, JSONObject arguments = {}, std::optional<std::string> id = std::nullopt) {
  return ToolCall{ToolCall::Function(std::move(name), std::move(arguments)), std::move(id)};
}

// A function tool whose "parameters" schema is the given JSON text.
inline ToolDeclaration tool(const std::string& name, const std::string& parametersJSON) {
  return {{"type", "function"}, {"function", {{"name", name}, {"parameters", PlainValue::parse(parametersJSON)}}}};
}

inline std::string describe(const std::vector<ToolCall>& calls) {
  std::string out = "[";
  for (const auto& c : calls) out += c.toJSON().dump() + " ";
  return out + "]";
}

struct ParserCase {
  std::string label;
  std::string text;
  std::vector<ToolCall> all;                                  // parseAll of the whole text
  std::optional<std::optional<ToolCall>> one = std::nullopt;  // parse of the whole text, when checked
  ToolDeclarations tools = std::nullopt;
};

// Runs the case whole, then as a stream cut at every position: the text is
// collected chunk by chunk, every partial text is read (it may give anything
// but must not fail), and the collected text gives the same calls.
inline void expectParserCase(const ToolCallParser& parser, const ParserCase& c) {
  SCOPED_TRACE(c.label);
  auto all = parser.parseAll(c.text, c.tools);
  EXPECT_EQ(all, c.all) << describe(all);
  if (c.one) {
    auto one = parser.parse(c.text, c.tools);
    EXPECT_EQ(one, *c.one) << (one ? one->toJSON().dump() : "nothing");
  }
  for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
    std::string collected;
    for (auto chunk : {c.text.substr(0, cut), c.text.substr(cut)}) {
      collected += chunk;
      (void)parser.parse(collected, c.tools);
      (void)parser.parseAll(collected, c.tools);
    }
    ASSERT_EQ(parser.parseAll(collected, c.tools), c.all) << "cut at " << cut;
  }
}

inline void expectParserCases(ToolCallFormat format, const std::vector<ParserCase>& cases) {
  auto parser = makeParser(format);
  for (const auto& c : cases) expectParserCase(*parser, c);
}

}  // namespace LMCommon::testing_support
