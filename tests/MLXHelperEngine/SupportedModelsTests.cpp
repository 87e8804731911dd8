/*
 * Checks what SupportedModels reports, from the model types a build can load to its fixed version
 * strings and word lists. Each listing test fills a ModelFamilies with registry questions and runs
 * modelTypes over it. The expected result joins the fixed text, vision and embedding lists, each
 * cut down to what its own registry knows, then sorted and without repeats. Two tests answer from
 * plain sets, and another asks real registries through TestFrameworks.
 */
#include <MLXHelperEngine/SupportedModels.hpp>

#include "EngineTestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

using namespace EngineTesting;
using namespace MLXHelperEngine;

namespace {

// A registry question answered from a fixed set.
ModelTypeCheck knowing(std::set<std::string> types) {
  // The coroutine reads the set through the closure, not from its own frame, so the ModelTypeCheck
  // must outlive the tasks it returns. The type comes by value and is kept in the frame.
  return [types = std::move(types)](std::string type) -> conc::Task<bool> { co_return types.count(type) > 0; };
}

}  // namespace

TEST(SupportedModels, ReportsListedTypesThatARegistryKnowsSortedAndOnce) {
  ModelFamilies families;
  families.textTypes = knowing({"llama", "qwen3_5", "not_listed", "gemma3"});
  families.visionTypes = knowing({"qwen3_5", "lfm2_vl", "lfm2-vl", "gemma3", "llama"});
  families.embedderTypes = knowing({"bert", "qwen3_5"});
  // "llama" is a text type: the vision registry knowing it does not list it
  // twice; "not_listed" is in no list; "qwen3_5" is not an embedding type.
  EXPECT_EQ(run(SupportedModels::modelTypes(families)),
            (std::vector<std::string>{"bert", "gemma3", "lfm2-vl", "lfm2_vl", "llama", "qwen3_5"}));
}

TEST(SupportedModels, AFrameworkThatIsNotBuiltReportsNothing) {
  ModelFamilies families;
  EXPECT_EQ(run(SupportedModels::modelTypes(families)), std::vector<std::string>{});
  // With no text registry set, "llama" stays out although the vision registry knows it: it is not
  // a vision type.
  families.visionTypes = knowing({"pixtral", "llama"});
  EXPECT_EQ(run(SupportedModels::modelTypes(families)), std::vector<std::string>{"pixtral"});
}

TEST(SupportedModels, AsksTheTypeRegistriesThemselves) {
  TestFrameworks frameworks;
  // The creator may return null because only the name is asked for here and no model is built.
  run(frameworks.textTypes.registerModelType("mistral", [](const std::string&) { return nullptr; }));
  EXPECT_EQ(run(SupportedModels::modelTypes(frameworks.families())), std::vector<std::string>{"mistral"});
}

TEST(SupportedModels, VersionsAndTheTenCapabilityWordsAreFixed) {
  EXPECT_EQ(SupportedModels::helperVersion, "3.32.3+9");
  EXPECT_EQ(SupportedModels::runtimeVersion, "3.32.3");
  EXPECT_THAT(SupportedModels::capabilities,
              testing::ElementsAre("tools", "vision", "json_schema", "completions", "tokenize", "prompt_cache_dir",
                                   "sampling", "embeddings", "draft_model", "prompt_progress"));
  EXPECT_EQ(SupportedModels::textModelTypes.front(), "mistral");
  EXPECT_EQ(SupportedModels::textModelTypes.back(), "nemotron_labs_diffusion");
  EXPECT_EQ(SupportedModels::visionModelTypes.back(), "muse_glimmer");
  EXPECT_EQ(SupportedModels::embeddingModelTypes.back(), "nomic_bert");
}
