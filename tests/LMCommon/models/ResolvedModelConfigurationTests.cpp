/*
 * Checks what a resolved model configuration derives from its constructor arguments (tokenizer
 * folder, name, stop strings) and when two tokenizer sources count as equal.
 */
#include <LMCommon/models/ResolvedModelConfiguration.hpp>
#include <LMCommon/loading/TokenizerSource.hpp>

#include <gtest/gtest.h>

using namespace LMCommon;

TEST(ResolvedModelConfiguration, FromADirectory) {
  ResolvedModelConfiguration c(std::filesystem::path("/data/models/Example"));
  EXPECT_EQ(c.modelDirectory, "/data/models/Example");
  EXPECT_EQ(c.tokenizerDirectory, c.modelDirectory);
  // The name is the last two path components, so /data/models/Example gives models/Example.
  EXPECT_EQ(c.name, "models/Example");
  EXPECT_TRUE(c.defaultPrompt.empty() && c.extraEOSTokens.empty() && c.stopStrings.empty() && c.eosTokenIds.empty());
  EXPECT_FALSE(c.toolCallFormat || c.reasoningConfig || c.messageGenerator);
  EXPECT_EQ(c.weightFileSelection, WeightFileSelection::automatic);

  // A trailing slash adds no empty component, and a path with just two components is its own name.
  for (const char* path : {"/data/models/Example/", "models/Example", "x/models/Example"})
    EXPECT_EQ(ResolvedModelConfiguration::nameOfDirectory(path), "models/Example") << path;
}

TEST(ResolvedModelConfiguration, StopStringsDefaultToTheExtraEndTokensOnlyWhenAbsent) {
  auto make = [](std::optional<std::set<std::string>> stops) {
    return ResolvedModelConfiguration("/m", "/t", "m", "", {"<|end|>"}, std::move(stops), {7}, ToolCallFormat::json,
                                      std::nullopt, nullptr, WeightFileSelection::allFilesPresent);
  };
  EXPECT_EQ(make(std::nullopt).stopStrings, (std::set<std::string>{"<|end|>"}));
  // An empty set is a given value, not an absent one: it stays empty instead of taking over the
  // extra end tokens.
  EXPECT_TRUE(make(std::set<std::string>{}).stopStrings.empty());
  auto c = make(std::set<std::string>{"STOP"});
  EXPECT_EQ(c.stopStrings, (std::set<std::string>{"STOP"}));
  EXPECT_EQ(c.extraEOSTokens, (std::set<std::string>{"<|end|>"}));
  EXPECT_EQ(c.tokenizerDirectory, "/t");
  EXPECT_EQ(c.weightFileSelection, WeightFileSelection::allFilesPresent);
}

TEST(TokenizerSource, Equality) {
  // A source without a revision is not the same as one naming "main", while leaving the revision
  // out equals passing nullopt.
  EXPECT_NE(TokenizerSource::id("org/model", "main"), TokenizerSource::id("org/model"));
  EXPECT_EQ(TokenizerSource::id("org/model"), TokenizerSource::id("org/model", std::nullopt));
  EXPECT_EQ(TokenizerSource::id("org/model", "v1"), TokenizerSource::id("org/model", "v1"));
  EXPECT_EQ(TokenizerSource::directory("/a/b"), TokenizerSource::directory("/a/b"));
  EXPECT_NE(TokenizerSource::directory("/a/b"), TokenizerSource::directory("/a/c"));
  // The kind is part of the identity: the same text as a folder and as an id gives two different
  // sources.
  EXPECT_NE(TokenizerSource::directory("org/model"), TokenizerSource::id("org/model"));
}
