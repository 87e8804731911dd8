/*
 * Checks how a registry of resolvers turns a model name and model type into an optional tool-call
 * format and an optional reasoning configuration. One helper resolver gives the same answers to
 * everything; the other answers a single type and logs its queries, which lets a test see the
 * lookup pass from one resolver to the next. The tests cover the shared registry's answers,
 * newest-first order with fall-through on empty answers, a registry without resolvers, and lookups
 * that re-enter the registry or race with registration.
 */
#include <LMCommon/models/ChatConventions.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace LMCommon;

namespace {

// Answers every model with the same conventions.
struct FixedResolver : ChatConventionsResolving {
  std::optional<ToolCallFormat> format;
  std::optional<ReasoningConfig> reasoning;
  FixedResolver(std::optional<ToolCallFormat> f, std::optional<ReasoningConfig> r)
      : format(f), reasoning(std::move(r)) {}
  std::optional<ToolCallFormat> toolCallFormat(std::string_view, std::string_view) const override { return format; }
  std::optional<ReasoningConfig> reasoningConfig(std::string_view, std::string_view) const override {
    return reasoning;
  }
};

// Answers only the model type it knows, remembering what it was asked.
struct TypeResolver : ChatConventionsResolving {
  std::string modelType;
  ToolCallFormat format;
  // Mutable because the lookup is const yet appends here. Nothing guards the vector, so this
  // resolver belongs in single-threaded tests.
  mutable std::vector<std::pair<std::string, std::string>> asked;
  TypeResolver(std::string t, ToolCallFormat f) : modelType(std::move(t)), format(f) {}
  std::optional<ToolCallFormat> toolCallFormat(std::string_view name, std::string_view type) const override {
    // Logged before the type is compared, so a query answered with nullopt leaves its trace too.
    // The pair holds string copies, so the views need not outlive the call.
    asked.emplace_back(name, type);
    return type == modelType ? std::optional(format) : std::nullopt;
  }
};

// Its delimiters differ from the DeepSeek ones, so an equality check shows which resolver
// answered.
ReasoningConfig otherThinking() {
  ReasoningConfig config;
  config.startDelimiter = "<reason>";
  config.endDelimiter = "</reason>";
  return config;
}

}  // namespace

TEST(ChatConventionsRegistry, SharedRegistryKnowsDeepSeekR1ByNameOnly) {
  struct Case {
    const char* name;
    const char* modelType;
    bool thinks;
  };
  std::vector<Case> cases = {
      {"deepseek-ai/DeepSeek-R1", "deepseek_v3", true},
      {"mlx-community/DEEPSEEK-R1-0528-4bit", "", true},
      {"someone/Qwen-7B-R1-Distill", "qwen2", true},
      {"r1-distill", "llama", true},
      {"deepseek-ai/DeepSeek-V3", "deepseek_v3", false},
      {"deepseek-r 1", "deepseek_v3", false},
      {"my-model", "deepseek-r1", false},  // the model type is not looked at
      {"", "", false},
  };
  auto& shared = ChatConventionsRegistry::shared();
  for (const auto& c : cases) {
    auto config = shared.reasoningConfig(c.name, c.modelType);
    EXPECT_EQ(config.has_value(), c.thinks) << c.name;
    if (config) {
      EXPECT_EQ(config->startDelimiter, "<think>");
      EXPECT_EQ(config->endDelimiter, "</think>");
      EXPECT_EQ(config->promptStrategy, ReasoningPromptStrategy::alwaysOn());
      EXPECT_TRUE(config->implicitEndDelimiters.empty());
      EXPECT_FALSE(config->budgetTransition);
      EXPECT_FALSE(config->isSpecialToken);
    }
    // Holds for the thinking rows as well: a reasoning answer does not imply a tool-call format.
    EXPECT_EQ(shared.toolCallFormat(c.name, c.modelType), std::nullopt) << c.name;
  }
}

TEST(ChatConventionsRegistry, NewestResolverAnswersFirstAndEmptyAnswersFallThrough) {
  // Given at construction, this resolver is the oldest and is asked last.
  ChatConventionsRegistry registry({std::make_shared<DeepSeekR1ConventionsResolver>()});
  auto older = std::make_shared<TypeResolver>("glm4", ToolCallFormat::glm4);
  auto newer = std::make_shared<TypeResolver>("glm4", ToolCallFormat::json);
  registry.registerResolver(older);
  EXPECT_EQ(registry.toolCallFormat("Org/GLM", "glm4"), ToolCallFormat::glm4);
  registry.registerResolver(newer);
  EXPECT_EQ(registry.toolCallFormat("Org/GLM", "glm4"), ToolCallFormat::json);
  // Names and types reach the resolvers unchanged; no case is folded.
  EXPECT_EQ(registry.toolCallFormat("Org/GLM", "GLM4"), std::nullopt);
  // Both logs end with the same query because newer answered nullopt and the lookup then went on
  // to older.
  EXPECT_EQ(newer->asked.back(), (std::pair<std::string, std::string>{"Org/GLM", "GLM4"}));
  EXPECT_EQ(older->asked.back(), (std::pair<std::string, std::string>{"Org/GLM", "GLM4"}));

  // A resolver without a reasoning answer lets the older DeepSeek one answer;
  // one that answers every model overrides it.
  EXPECT_EQ(registry.reasoningConfig("DeepSeek-R1", "x"), ReasoningConfig::alwaysOnThinking());
  registry.registerResolver(std::make_shared<FixedResolver>(std::nullopt, otherThinking()));
  EXPECT_EQ(registry.reasoningConfig("DeepSeek-R1", "x"), otherThinking());
  EXPECT_EQ(registry.reasoningConfig("anything", "x"), otherThinking());
}

TEST(ChatConventionsRegistry, EmptyRegistryAnswersNothing) {
  ChatConventionsRegistry registry;
  EXPECT_EQ(registry.toolCallFormat("deepseek-r1", "glm4"), std::nullopt);
  EXPECT_EQ(registry.reasoningConfig("deepseek-r1", "glm4"), std::nullopt);
  // Neither member is overridden, so this exercises the defaults a model gets when it states no
  // conventions.
  ChatConventionsProviding plainModel;
  EXPECT_EQ(plainModel.toolCallFormat(), std::nullopt);
  EXPECT_EQ(plainModel.reasoningConfig(), std::nullopt);
}

// A resolver that registers another resolver while it is being asked: the
// lookup holds no lock while resolvers run, so this must not deadlock.
TEST(ChatConventionsRegistry, ResolversMayUseTheRegistryAndRegistrationIsThreadSafe) {
  ChatConventionsRegistry registry;
  struct Reentrant : ChatConventionsResolving {
    // A plain pointer, since the registry already shares ownership of this resolver; the local
    // registry outlives the calls made through it.
    ChatConventionsRegistry* registry;
    explicit Reentrant(ChatConventionsRegistry* r) : registry(r) {}
    std::optional<ToolCallFormat> toolCallFormat(std::string_view name, std::string_view) const override {
      // Ends the recursion: asking for outer makes this resolver ask the registry for nested,
      // which comes back here and yields mistral.
      if (name == "nested") return ToolCallFormat::mistral;
      return registry->toolCallFormat("nested", "");
    }
  };
  registry.registerResolver(std::make_shared<Reentrant>(&registry));
  EXPECT_EQ(registry.toolCallFormat("outer", ""), ToolCallFormat::mistral);

  std::atomic<int> answered = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Threads 0 and 2 register 200 silent resolvers each. Being newer, they are asked before
        // the Reentrant one, so lookups must fall through a growing list while it changes.
        if (t % 2 == 0) registry.registerResolver(std::make_shared<FixedResolver>(std::nullopt, std::nullopt));
        if (registry.toolCallFormat("outer", "")) ++answered;
      }
    });
  for (auto& thread : threads) thread.join();
  // Four threads times 200 lookups; a single lookup that missed the Reentrant resolver during a
  // registration would lower the total.
  EXPECT_EQ(answered.load(), 800);
}
