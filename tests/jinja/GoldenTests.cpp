// Byte-for-byte agreement with Python's jinja2: real chat templates over a
// table of conversations, and small templates for each language feature. The
// expected outputs were made by tools/jinja-golden/make_golden.py.
#include <jinja/Template.hpp>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using json = nlohmann::ordered_json;

std::string dataPath(const std::string& relative) { return std::string(JINJA_TEST_DATA_DIR) + "/" + relative; }

std::string readFile(const std::string& relative) {
  // Binary mode stops the platform from translating line endings, which would break the
  // byte-for-byte comparison.
  std::ifstream in(dataPath(relative), std::ios::binary);
  // Without this check a missing file would read as an empty string and could be taken for an
  // empty template.
  if (!in) throw std::runtime_error("cannot read " + relative);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

json readJson(const std::string& relative) { return json::parse(readFile(relative)); }

// The moment the golden files were made with: 2025-07-26 10:30:05.
jinja::Options goldenOptions() {
  jinja::Options options;
  options.now = [] {
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so 6 is July. Nothing normalises the struct, so
    // the weekday (6, Saturday) and the zero-based day of the year (181 days before July + 25 =
    // 206) are filled in by hand.
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 6;
    tm.tm_mday = 26;
    tm.tm_hour = 10;
    tm.tm_min = 30;
    tm.tm_sec = 5;
    tm.tm_wday = 6;
    tm.tm_yday = 206;
    return tm;
  };
  return options;
}

// Compares one rendering with its golden record: the same text, or an error
// where jinja2 failed (with the same text when the template raised it).
void expectMatches(const jinja::Template& tpl, const json& context, const json& expected, const std::string& label) {
  SCOPED_TRACE(label);
  if (expected.contains("output")) {
    try {
      EXPECT_EQ(tpl.render(context), expected["output"].get<std::string>());
    } catch (const jinja::TemplateException& e) {
      ADD_FAILURE() << "unexpected error: " << e.what();
    }
    return;
  }
  try {
    const std::string out = tpl.render(context);
    ADD_FAILURE() << "expected an error (" << expected["message"].get<std::string>() << "), got: " << out;
  } catch (const jinja::TemplateException& e) {
    // Only text passed to raise_exception comes from the template itself and must match. For other
    // errors it is enough that rendering fails.
    if (expected["error"] == "raise") {
      EXPECT_EQ(e.message(), expected["message"].get<std::string>());
    }
  }
}

class JinjaChatTemplateGolden : public testing::TestWithParam<std::string> {};

TEST_P(JinjaChatTemplateGolden, RendersEveryConversationLikeJinja2) {
  const std::string name = GetParam();
  const json golden = readJson("golden/" + name + ".json");
  const json conversations = readJson("golden/conversations.json");
  const jinja::Template tpl(readFile("templates/" + name + ".jinja"), goldenOptions());
  // With no results the loop would check nothing and the test would pass.
  ASSERT_FALSE(golden["results"].empty());
  for (const auto& result : golden["results"]) {
    // Built afresh for each result, so the special values and the prompt flag set below cannot
    // leak into the next case. It stays null if no conversation has the case's name, which the
    // assertion catches.
    json context;
    for (const auto& c : conversations)
      if (c["name"] == result["case"]) context = c["context"];
    ASSERT_TRUE(context.is_object()) << result["case"];
    for (const auto& [k, v] : golden["special"].items()) context[k] = v;
    context["add_generation_prompt"] = result["add_generation_prompt"];
    expectMatches(
        tpl, context, result,
        result["case"].get<std::string>() + (result["add_generation_prompt"].get<bool>() ? " +generation prompt" : ""));
  }
}

INSTANTIATE_TEST_SUITE_P(Jinja, JinjaChatTemplateGolden,
                         testing::Values("llama3", "llama3_1", "qwen3", "gemma3", "gemma", "deepseek_v3"));

TEST(JinjaFeatureGolden, EveryFeatureTemplateRendersLikeJinja2) {
  const json features = readJson("golden/features.json");
  // Guards against a truncated or nearly empty golden file passing unnoticed.
  ASSERT_GT(features.size(), 50u);
  for (const auto& f : features) {
    const std::string name = f["name"].get<std::string>();
    std::unique_ptr<jinja::Template> tpl;
    try {
      tpl = std::make_unique<jinja::Template>(f["template"].get<std::string>(), goldenOptions());
    } catch (const jinja::TemplateException& e) {
      // A template that fails to compile is accepted only where the golden record also holds an
      // error. The message is not compared here.
      EXPECT_TRUE(f.contains("error")) << name << ": unexpected syntax error: " << e.what();
      continue;
    }
    expectMatches(*tpl, f["context"], f, name);
  }
}

}  // namespace
