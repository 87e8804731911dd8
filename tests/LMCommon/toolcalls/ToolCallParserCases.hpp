// Shared fixtures of the model-family tool-call parser tests: call and tool
// builders, and the check that runs one case whole and as a growing stream.
#pragma once

#include <LMCommon/toolcalls/ToolCallFormat.hpp>
#include <LMCommon/toolcalls/ToolCallParser.hpp>
#include <LMCommon/toolcalls/ToolCallProcessor.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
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
  // False where the processor is known to read the text differently when it
  // arrives in pieces.
  bool chunkingInvariant = true;
};

// The events a tool-call processor of the format gives for the text fed in
// these chunks: neighbouring texts joined, calls by name and arguments,
// rejections by reason.
inline std::vector<std::string> processedEvents(ToolCallFormat format, const ToolDeclarations& tools,
                                                const std::vector<std::string>& chunks) {
  ToolCallProcessor processor(format, tools, {});
  std::vector<std::string> lines;
  bool lastWasText = false;
  auto take = [&](const std::vector<ToolCallProcessor::Output>& outputs) {
    for (const auto& o : outputs) {
      const bool text = o.kind == ToolCallProcessor::Output::Kind::response;
      if (text && lastWasText)
        lines.back() += o.text;
      else if (text)
        lines.push_back("text:" + o.text);
      else if (o.toolCall)
        lines.push_back("call:" + o.toolCall->function.name + " " +
                        o.toolCall->toJSON()["function"]["arguments"].dump());
      else
        lines.push_back("rejected:" + std::string(rawValue(o.rejectedToolCall->reason)));
      lastWasText = text;
    }
  };
  for (const auto& chunk : chunks) take(processor.process(chunk));
  take(processor.finish());
  return lines;
}

// Runs the case whole, then cut in two at every character boundary: the
// parser reads each partial text without failing (it may give anything), and
// a tool-call processor of the format fed the two pieces gives the events it
// gives for the whole text.
inline void expectParserCase(ToolCallFormat format, const ToolCallParser& parser, const ParserCase& c) {
  SCOPED_TRACE(c.label);
  auto all = parser.parseAll(c.text, c.tools);
  EXPECT_EQ(all, c.all) << describe(all);
  if (c.one) {
    auto one = parser.parse(c.text, c.tools);
    EXPECT_EQ(one, *c.one) << (one ? one->toJSON().dump() : "nothing");
  }
  const auto whole = processedEvents(format, c.tools, {c.text});
  // "<|python_tag|>" is one token: a model never sends part of it.
  constexpr std::string_view pythonTag = "<|python_tag|>";
  auto insideToken = [&](std::size_t cut) {
    for (auto at = c.text.find(pythonTag); at != std::string::npos; at = c.text.find(pythonTag, at + 1))
      if (cut > at && cut < at + pythonTag.size()) return true;
    return false;
  };
  for (std::size_t cut = 1; cut < c.text.size(); ++cut) {
    if ((static_cast<unsigned char>(c.text[cut]) & 0xC0) == 0x80 || insideToken(cut)) continue;
    const std::string head = c.text.substr(0, cut);
    (void)parser.parse(head, c.tools);
    (void)parser.parseAll(head, c.tools);
    if (c.chunkingInvariant) {
      ASSERT_EQ(processedEvents(format, c.tools, {head, c.text.substr(cut)}), whole) << "cut at " << cut;
    }
  }
}

inline void expectParserCases(ToolCallFormat format, const std::vector<ParserCase>& cases) {
  auto parser = makeParser(format);
  for (const auto& c : cases) expectParserCase(format, *parser, c);
}

}  // namespace LMCommon::testing_support
