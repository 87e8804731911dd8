/*
 * Checks how a tool-call format is named, chosen and built: by its raw value in JSON, by marker
 * text in a chat template, by the parser type in a tokenizer configuration, and by all of these
 * together for a model folder. Most tests run a table of inputs and expected results through one
 * function. The folder tests write tokenizer_config.json and chat_template.jinja into a new
 * temporary directory for each case, so no case sees the files of another. The precedence checked
 * last builds on the template and parser-type lookups checked before it.
 */
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/toolcalls/JSONToolCallParser.hpp>
#include <LMCommon/toolcalls/TokenizerToolCallConfiguration.hpp>
#include <LMCommon/toolcalls/ToolCallFormat.hpp>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include "support/TempDirectory.hpp"

using namespace LMCommon;

namespace {

using F = ToolCallFormat;

// A model folder with only the files a case writes.
struct ModelFolder {
  // Must stay above `path`: members are initialised in the order they are declared, and `path` is
  // read from this one.
  TestSupport::TempDirectory folder;
  std::filesystem::path path = folder.path();
  // Binary mode keeps the bytes as given, so line feeds and the invalid UTF-8 of one case reach
  // the loader unchanged. The unnamed stream is destroyed at the end of the statement, which
  // flushes and closes the file before anything reads it.
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name, std::ios::binary) << text;
  }
};

// Turns an optional format into text so that a failed comparison prints a readable name, with
// "nothing" for no format.
std::string describe(std::optional<F> format) { return format ? std::string(rawValue(*format)) : "nothing"; }

}  // namespace

TEST(ToolCallFormat, EncodesAsItsRawValueAndRefusesUnknownOnes) {
  // Walks the full list of formats both ways, to JSON and back, so a format added to the list is
  // covered without touching this test.
  for (auto format : allToolCallFormats) {
    PlainValue json = format;
    EXPECT_EQ(json, PlainValue(std::string(rawValue(format))));
    EXPECT_EQ(json.get<F>(), format);
  }
  // Matching is exact. A capital letter, the enumerator's own spelling "qwen35" and a number each
  // throw instead of falling back to some default.
  EXPECT_THROW(PlainValue("Json").get<F>(), DecodingError);
  EXPECT_THROW(PlainValue("qwen35").get<F>(), DecodingError);
  EXPECT_THROW(PlainValue(3).get<F>(), DecodingError);
}

TEST(ToolCallFormat, MakesTheJSONParsersWithTheirTags) {
  struct Case {
    F format;
    bool bareJSON;
  };
  // Both formats share one parser class and the same tags. They differ in whether JSON without
  // tags counts as a call, which only json accepts.
  for (auto c : {Case{F::json, true}, Case{F::gptOSS, false}}) {
    auto parser = makeParser(c.format);
    // Also fails for a null parser, since casting a null pointer gives null, and stops the test
    // before the parser is dereferenced below.
    ASSERT_NE(dynamic_cast<JSONToolCallParser*>(parser.get()), nullptr);
    EXPECT_EQ(parser->startTag(), "<tool_call>");
    EXPECT_EQ(parser->endTag(), "</tool_call>");
    EXPECT_EQ(parser->supportsBareJSON(), c.bareJSON);
    auto calls = parser->parseAll(R"(<tool_call>{"name": "f", "arguments": {}}</tool_call>)", std::nullopt);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function.name, "f");
  }
}

TEST(ToolCallFormat, SignatureTestFollowsTheTableOrder) {
  struct Case {
    std::string chatTemplate;
    std::optional<F> expected;
  };
  // The first signature that matches wins, so overlapping templates depend on the order. The first
  // case holds "<tool_call>" and "tool_call.name", which together mean json, yet gives minimaxM2
  // because that signature is tried earlier. Either json string alone gives nothing. The
  // xml_function signature accepts a real line feed or a written \n between its two tags, but not
  // a space.
  std::vector<Case> cases = {
      {"{{ '<minimax:tool_call>' }}<tool_call>tool_call.name", F::minimaxM2},
      {"<|tool_call>call<tool_call|>", F::gemma4},
      {"<|tool_call> without its closing marker", std::nullopt},
      {"<start_function_call><|tool_call>", F::gemma},
      {"<tool_call>{{ tool_call.name }}<arg_key>k</arg_key>", F::glm4},
      {"<|tool_list_start|>[]<|tool_list_end|>", F::lfm2},
      {"<tool_call>\n<function=get>", F::xmlFunction},
      {"{{- '<tool_call>\\n<function=' + tool_call.name }}", F::xmlFunction},
      {"<tool_call> <function=get>", std::nullopt},
      {"<|tool_calls_section_begin|>", F::kimiK2},
      {"[TOOL_CALLS][", F::mistral},
      {"<tool_call>\n{\"name\": \"{{ tool_call.name }}\"}", F::json},
      {"<tool_call> only", std::nullopt},
      {"tool_call.name only", std::nullopt},
      {"", std::nullopt},
      {"{{ messages }}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detectToolCallFormat(c.chatTemplate), c.expected) << c.chatTemplate;

  // Pins the whole order as data, since the cases above exercise only some overlaps. json has to
  // come after glm4 and xmlFunction: their templates can contain both of its strings, and it would
  // otherwise claim them.
  std::vector<F> order;
  for (const auto& signature : toolCallFormatSignatures()) order.push_back(signature.format);
  EXPECT_EQ(order, (std::vector<F>{F::minimaxM2, F::gemma4, F::gemma, F::glm4, F::lfm2, F::xmlFunction, F::kimiK2,
                                   F::mistral, F::json}));
}

TEST(ToolCallFormat, ToolParserTypeNamesAreReadInLowerCase) {
  struct Case {
    std::string name;
    std::optional<F> expected;
  };
  // Several names lead to one format, and case is ignored, so "GLM47" gives glm4. Blanks are not
  // trimmed: " json" gives nothing.
  std::vector<Case> cases = {
      {"minimax_m2", F::minimaxM2},
      {"gemma4", F::gemma4},
      {"function_gemma", F::gemma},
      {"gemma", F::gemma},
      {"glm4", F::glm4},
      {"GLM47", F::glm4},
      {"pythonic", F::lfm2},
      {"lfm2", F::lfm2},
      {"Qwen3_Coder", F::xmlFunction},
      {"qwen3_xml", F::xmlFunction},
      {"xml_function", F::xmlFunction},
      {"kimi_k2", F::kimiK2},
      {"Mistral", F::mistral},
      {"json_tools", F::json},
      {"JSON", F::json},
      // These formats come only from the caller's fallback.
      {"qwen3_5", std::nullopt},
      {"atem", std::nullopt},
      {"llama3", std::nullopt},
      {"gpt_oss", std::nullopt},
      {"", std::nullopt},
      {" json", std::nullopt},
      {"hermes", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(toolCallFormatFromToolParserType(c.name), c.expected) << c.name;
}

TEST(TokenizerToolCallConfiguration, LoadsTheTemplateAndParserTypeOfAFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> configFile;
    std::optional<std::string> jinjaFile;
    TokenizerToolCallConfiguration expected;
  };
  // Each expected pair is the template, then the parser type. A template in the configuration
  // beats the jinja file, which only fills the gap when the configuration gives none. In a list of
  // named templates "tool_use" beats "default" even when it stands later, and the first of two
  // equal names is taken, hence "U" and not "U2".
  std::vector<Case> cases = {
      {"neither file", std::nullopt, std::nullopt, {std::nullopt, std::nullopt}},
      {"only the jinja file", std::nullopt, "J", {"J", std::nullopt}},
      {"single template wins over jinja", R"({"chat_template": "T", "tool_parser_type": "glm4"})", "J", {"T", "glm4"}},
      {"no template in the file", R"({"tool_parser_type": "x", "model_max_length": 5})", "J", {"J", "x"}},
      {"null entries are absent", R"({"chat_template": null, "tool_parser_type": null})", "J", {"J", std::nullopt}},
      {"tool_use first",
       R"({"chat_template": [{"name": "default", "template": "D"}, {"name": "tool_use", "template": "U"},
           {"name": "tool_use", "template": "U2"}]})",
       "J",
       {"U", std::nullopt}},
      {"default without tool_use",
       R"({"chat_template": [{"name": "rag", "template": "R"},
           {"name": "default", "template": "D"}]})",
       "J",
       {"D", std::nullopt}},
      {"neither named: jinja", R"({"chat_template": [{"name": "rag", "template": "R"}]})", "J", {"J", std::nullopt}},
      {"neither named, no jinja", R"({"chat_template": []})", std::nullopt, {std::nullopt, std::nullopt}},
      // A file that does not decode counts as absent, its parser type included.
      {"malformed JSON", R"({"tool_parser_type": "glm4", )", "J", {"J", std::nullopt}},
      {"template of another shape", R"({"chat_template": 5, "tool_parser_type": "glm4"})", "J", {"J", std::nullopt}},
      {"named entry without template",
       R"({"chat_template": [{"name": "default"}], "tool_parser_type": "glm4"})",
       "J",
       {"J", std::nullopt}},
      {"parser type not a string", R"({"chat_template": "T", "tool_parser_type": 1})", "J", {"J", std::nullopt}},
      {"not an object", R"(["chat_template"])", "J", {"J", std::nullopt}},
      {"jinja not UTF-8", std::nullopt, "\xff\xfe", {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    ModelFolder folder;
    // A file the case leaves out is not created at all, so absence is tested rather than an empty
    // file.
    if (c.configFile) folder.write("tokenizer_config.json", *c.configFile);
    if (c.jinjaFile) folder.write("chat_template.jinja", *c.jinjaFile);
    auto loaded = TokenizerToolCallConfiguration::load(folder.path);
    EXPECT_EQ(loaded.chatTemplate, c.expected.chatTemplate) << c.name;
    EXPECT_EQ(loaded.toolParserType, c.expected.toolParserType) << c.name;
  }
  // A folder that does not exist is just as empty.
  EXPECT_EQ(TokenizerToolCallConfiguration::load("/nonexistent/model"), TokenizerToolCallConfiguration{});
}

TEST(ToolCallFormat, InferenceFromAModelFolder) {
  // The xml and glm templates also contain both strings of the json signature, so the expected
  // formats below hold only while those two signatures are tried before json.
  const std::string jsonTemplate = "<tool_call>\n{\"name\": \"{{ tool_call.name }}\"}";
  const std::string xmlTemplate = "<tool_call>\n<function={{ tool_call.name }}>";
  const std::string glmTemplate = "<tool_call>{{ tool_call.name }}<arg_key>";
  // Builds the configuration as a value and serialises it, so quotes and line feeds in the
  // template are escaped properly. Without a parser type the key is left out, not written as null.
  auto config = [](const std::string& chatTemplate, std::optional<std::string> parserType = std::nullopt) {
    PlainValue json = {{"chat_template", chatTemplate}};
    if (parserType) json["tool_parser_type"] = *parserType;
    return json.dump();
  };
  struct Case {
    const char* name;
    std::optional<std::string> configFile;
    std::optional<std::string> jinjaFile;
    std::optional<F> fallback;
    std::optional<F> expected;
  };
  // A known parser type comes first, then the template, then the fallback. In these cases gptOSS
  // and atem as fallbacks hold against a matching template, and qwen35 holds against xml_function
  // and json but not against glm4. The first case shows that a parser type beats even such a
  // fallback: "Qwen3_Coder" gives xmlFunction although gptOSS would have held against the json
  // template.
  std::vector<Case> cases = {
      {"parser type beats template and fallback", config(jsonTemplate, "Qwen3_Coder"), std::nullopt, F::gptOSS,
       F::xmlFunction},
      {"unknown parser type falls to the template", config(glmTemplate, "hermes"), std::nullopt, std::nullopt, F::glm4},
      {"template without fallback", config(jsonTemplate), std::nullopt, std::nullopt, F::json},
      {"template from the jinja file", std::nullopt, xmlTemplate, std::nullopt, F::xmlFunction},
      {"gpt_oss keeps its format", config(jsonTemplate), std::nullopt, F::gptOSS, F::gptOSS},
      {"atem keeps its format", config(glmTemplate), std::nullopt, F::atem, F::atem},
      {"qwen3_5 keeps its format over xml", config(xmlTemplate), std::nullopt, F::qwen35, F::qwen35},
      {"qwen3_5 keeps its format over json", config(jsonTemplate), std::nullopt, F::qwen35, F::qwen35},
      {"qwen3_5 yields to glm4", config(glmTemplate), std::nullopt, F::qwen35, F::glm4},
      {"another fallback yields to the template", config(glmTemplate), std::nullopt, F::json, F::glm4},
      {"no match gives the fallback", config("{{ messages }}"), std::nullopt, F::llama3, F::llama3},
      {"no match and no fallback", config("{{ messages }}"), std::nullopt, std::nullopt, std::nullopt},
      {"no files gives the fallback", std::nullopt, std::nullopt, F::mistral, F::mistral},
      {"no files and no fallback", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"malformed configuration uses the jinja file", "{not json", xmlTemplate, F::llama3, F::xmlFunction},
      {"escaped line feed in template source", std::nullopt, "'<tool_call>\\n<function=' ~ name", std::nullopt,
       F::xmlFunction},
  };
  for (const auto& c : cases) {
    ModelFolder folder;
    if (c.configFile) folder.write("tokenizer_config.json", *c.configFile);
    if (c.jinjaFile) folder.write("chat_template.jinja", *c.jinjaFile);
    EXPECT_EQ(describe(inferToolCallFormat(folder.path, c.fallback)), describe(c.expected)) << c.name;
  }
}
