/*
 * Checks the built-in table of model configurations: what listed ids resolve to, how an unlisted
 * id is answered, and that the full list has no repeats. Lookups use the shared registry object,
 * while the size and order checks read the static all().
 */
#include <LMText/registry/LLMRegistry.hpp>

#include <gtest/gtest.h>

#include <set>

using namespace LMText;
using LMCommon::ModelConfiguration;
using LMCommon::ToolCallFormat;

namespace {

TEST(LLMRegistry, KnownRepositoriesResolveToTheirConventions) {
  struct Case {
    const char* id;
    const char* prompt;
    std::set<std::string> extraEOSTokens;
    std::optional<ToolCallFormat> toolCallFormat;
  };
  const std::vector<Case> cases = {
      {"mlx-community/Qwen3-4B-4bit", "Why is the sky blue?", {"<|im_end|>"}, std::nullopt},
      {"mlx-community/GLM-4-9B-0414-4bit", "Why is the sky blue?", {}, ToolCallFormat::glm4},
      {"mlx-community/LFM2-8B-A1B-3bit-MLX", "", {}, ToolCallFormat::lfm2},
      {"jinaai/jina-reranker-v3-mlx", "", {}, std::nullopt},
      {"mlx-community/gemma-4-e2b-it-4bit",
       "What is the difference between a fruit and a vegetable?",
       {"<turn|>"},
       std::nullopt},
      {"mlx-community/Llama-3.2-1B-Instruct-4bit",
       "What is the difference between a fruit and a vegetable?",
       {"<|eot_id|>"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Checked first because configuration() also answers for unlisted ids, with a bare
    // configuration, so a missing row would otherwise show up only as wrong fields.
    ASSERT_TRUE(LLMRegistry::shared().contains(c.id));
    const ModelConfiguration configuration = LLMRegistry::shared().configuration(c.id);
    // The table is asked by repository id alone; the revision comes out as "main".
    EXPECT_EQ(configuration.id, ModelConfiguration::Identifier::id(c.id, "main"));
    EXPECT_EQ(configuration.defaultPrompt, c.prompt);
    EXPECT_EQ(configuration.extraEOSTokens, c.extraEOSTokens);
    EXPECT_EQ(configuration.toolCallFormat, c.toolCallFormat);
    EXPECT_FALSE(configuration.tokenizerSource.has_value());
    EXPECT_FALSE(configuration.stopStrings.has_value());
    EXPECT_TRUE(configuration.eosTokenIds.empty());
    EXPECT_FALSE(configuration.reasoningConfig.has_value());
  }
}

TEST(LLMRegistry, LookupsMatchTheIdExactly) {
  // Differs from the listed Qwen3-4B-4bit only in letter case, which is enough to miss; the lookup
  // then returns a configuration made from the id instead of throwing.
  const std::string id = "mlx-community/qwen3-4b-4bit";
  EXPECT_FALSE(LLMRegistry::shared().contains(id));
  EXPECT_EQ(LLMRegistry::shared().configuration(id), ModelConfiguration(id));
}

TEST(LLMRegistry, AllHoldsSixtySevenDistinctRepositoriesWithThePromptsDescribedInWords) {
  const auto all = LLMRegistry::all();
  ASSERT_EQ(all.size(), 67u);
  std::set<std::string> names;
  for (const auto& configuration : all) names.insert(configuration.name());
  // The set drops repeated names, so one duplicate among 67 entries would leave 66 here.
  EXPECT_EQ(names.size(), 67u);
  EXPECT_EQ(all.front().name(), "mlx-community/CodeLlama-13b-Instruct-hf-4bit-MLX");
  EXPECT_NE(all.front().defaultPrompt.find("<FILL_ME>"), std::string::npos);
  EXPECT_FALSE(
      LLMRegistry::shared().configuration("mlx-community/Mistral-7B-Instruct-v0.3-4bit").defaultPrompt.empty());
}

}  // namespace
