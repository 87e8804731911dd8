/*
 * Checks the tests a model folder must pass before it is loaded or paired with a draft: its files,
 * its model type, whether it reads images, its room for a context, and whether a draft fits the
 * main model. Most tests write small folders from a table of cases and call one function on each.
 * validateModelDirectory and validateContextRoom refuse by throwing LoadError, while
 * checkDraftCompatibility returns the reason as text, or nothing when the draft may be used. Only
 * the tokenizer probe needs loaded models; the other checks work from config text and file names.
 */
#include <MLXHelperEngine/ModelFolderChecks.hpp>

#include "EngineTestSupport.hpp"

#include <MLXHelperEngine/TransformersTokenizerLoader.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using namespace EngineTesting;
using namespace MLXHelperEngine;
using TestSupport::TempDirectory;
namespace fs = std::filesystem;

namespace {

// Returns the refusal as text, or "no error" when the folder passes, so that a table can compare
// both outcomes the same way. It also holds message() and what() to the same text.
std::string loadErrorOf(const fs::path& folder) {
  try {
    validateModelDirectory(folder);
  } catch (const LoadError& error) {
    EXPECT_EQ(error.message(), error.what());
    return error.message();
  }
  return "no error";
}

}  // namespace

TEST(ModelFolderChecks, ValidateModelDirectoryNamesWhatIsMissing) {
  TempDirectory dir;
  const fs::path root = dir.path();
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string expected;  // the message before the path, or "" for none
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, "Model directory not found: "},
      {"a-file", [](const fs::path& p) { write(p, "{}"); }, "Model directory not found: "},
      {"empty", [](const fs::path& p) { fs::create_directories(p); }, "Missing config.json in "},
      {"weights-only", [](const fs::path& p) { write(p / "model.safetensors", ""); }, "Missing config.json in "},
      {"gguf-only",
       [](const fs::path& p) {
         write(p / "config.json", "{}");
         write(p / "model.gguf", "");
       },
       "Missing weights: no .safetensors files in "},
      {"upper-case",
       [](const fs::path& p) {
         write(p / "config.json", "{}");
         // The extension is matched with its case, so this file does not count as weights. The
         // index file beside it does not count either, because its name ends in .json.
         write(p / "model.SAFETENSORS", "");
         write(p / "model.safetensors.index.json", "{}");
       },
       "Missing weights: no .safetensors files in "},
      // Only the presence of config.json counts here.
      {"not-json",
       [](const fs::path& p) {
         write(p / "config.json", "{ not json");
         // An empty file is enough, as the check goes by the name and does not open the weights.
         write(p / "model-00001-of-00002.safetensors", "");
       },
       ""},
      {"folder-named-like-weights",
       [](const fs::path& p) {
         write(p / "config.json", "{}");
         // A directory whose name ends in .safetensors passes too: the kind of entry is not looked
         // at.
         fs::create_directories(p / "shards.safetensors");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is not created here, so the "missing" case really has none; the other cases make
    // what they need.
    const fs::path folder = root / c.name;
    c.make(folder);
    // Each message ends with the folder's path, which is added here because the table cannot know
    // the temporary directory.
    EXPECT_EQ(loadErrorOf(folder), c.expected.empty() ? "no error" : c.expected + folder.string());
  }
}

TEST(ModelFolderChecks, ReadModelTypeGivesTheStringOrNothing) {
  TempDirectory dir;
  // A value of the wrong type, a missing key, an array, broken JSON and a missing file all give
  // nothing, and none of them may throw.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {R"({"model_type": "llama"})", "llama"},
      {R"({"model_type": 3})", std::nullopt},
      {R"({"hidden_size": 3})", std::nullopt},
      {R"(["model_type"])", std::nullopt},
      {"{ broken", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  int i = 0;
  for (const auto& [config, expected] : cases) {
    // A numbered folder for each case keeps one case's config.json out of the next, which matters
    // for the case that writes no file.
    const fs::path folder = dir.path() / std::to_string(i++);
    fs::create_directories(folder);
    if (config) write(folder / "config.json", *config);
    EXPECT_EQ(readModelType(folder), expected) << config.value_or("(no file)");
  }
}

TEST(ModelFolderChecks, AVisionModelNeedsAKnownTypeAndAProcessorFile) {
  TempDirectory dir;
  TestFrameworks frameworks;
  struct Case {
    std::string config;
    std::vector<std::string> files;
    bool expected;
  };
  // Either processor file is enough, but the type must be a known vision type as well: "tiny"
  // stays a text model even with both files. A config that cannot be parsed names no type, so its
  // processor file does not help.
  const std::vector<Case> cases = {
      {R"({"model_type": "tiny_vision"})", {"processor_config.json"}, true},
      {R"({"model_type": "tiny_vision"})", {"preprocessor_config.json"}, true},
      {R"({"model_type": "tiny_vision"})", {}, false},
      {R"({"model_type": "tiny"})", {"preprocessor_config.json", "processor_config.json"}, false},
      {"not json", {"preprocessor_config.json"}, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config + " " + std::to_string(c.files.size()));
    const fs::path folder = dir.path() / std::to_string(i++);
    write(folder / "config.json", c.config);
    for (const auto& file : c.files) write(folder / file, "{}");
    EXPECT_EQ(run(isVisionModelFolder(folder, frameworks.families().visionTypes)), c.expected);
    // Without a vision framework nothing is a vision model.
    EXPECT_FALSE(run(isVisionModelFolder(folder, {})));
  }
}

TEST(ModelFolderChecks, CheckDraftCompatibilityGivesTheReasonToRefuse) {
  TempDirectory dir;
  const fs::path main = dir.path() / "main", draft = dir.path() / "draft";
  // Empties the folder first, because the same two folders serve every case and a case without a
  // config must not find the previous one.
  auto configure = [](const fs::path& folder, const std::optional<std::string>& config) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (config) write(folder / "config.json", *config);
  };
  struct Case {
    std::optional<std::string> main, draft;
    std::optional<std::string> reason;
  };
  const std::string sameFamily = "; use a small model from the same family";
  // A different size is refused whichever side is larger. When the main model's size cannot be
  // read, being absent, a string, a fraction or in a broken file, there is nothing to compare and
  // the draft passes. The draft is held to more: an absent, broken or non-object config all give
  // the same "no config.json" reason.
  const std::vector<Case> cases = {
      {R"({"vocab_size": 32000})", R"({"vocab_size": 32000})", std::nullopt},
      {R"({"vocab_size": 32000})", R"({"vocab_size": 151936})",
       "its vocabulary (151936 tokens) differs from the main model's (32000)" + sameFamily},
      {R"({"vocab_size": 151936})", R"({"vocab_size": 32000})",
       "its vocabulary (32000 tokens) differs from the main model's (151936)" + sameFamily},
      {R"({})", R"({"vocab_size": 32000})", std::nullopt},
      {R"({"vocab_size": "32000"})", R"({"vocab_size": 1})", std::nullopt},
      {R"({"vocab_size": 32000.5})", R"({"vocab_size": 1})", std::nullopt},
      {std::nullopt, R"({"vocab_size": 1})", std::nullopt},
      {"not json", R"({"vocab_size": 1})", std::nullopt},
      {R"({"vocab_size": 1})", std::nullopt, "no config.json in " + draft.string()},
      {R"({"vocab_size": 1})", "[1, 2]", "no config.json in " + draft.string()},
      {R"({"vocab_size": 1})", "{ broken", "no config.json in " + draft.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.main.value_or("-") + " / " + c.draft.value_or("-"));
    configure(main, c.main);
    configure(draft, c.draft);
    EXPECT_EQ(checkDraftCompatibility(main, draft, false), c.reason);
  }
}

TEST(ModelFolderChecks, AMainModelThatReadsImagesRefusesEveryDraftUnread) {
  TempDirectory dir;
  // Neither folder exists, so this answer can only come from the last argument. With false, the
  // absent draft would give the "no config.json" reason instead.
  EXPECT_EQ(checkDraftCompatibility(dir.path() / "main", dir.path() / "no-such-draft", true),
            "the main model reads images, and speculative decoding is for text models");
}

TEST(ModelFolderChecks, TheProbeTextIsFixed) {
  // The size is in bytes, not characters: the three escaped bytes checked below are a single UTF-8
  // character.
  EXPECT_EQ(tokenizerProbeText.size(), 67u);
  EXPECT_TRUE(tokenizerProbeText.starts_with("Hello, world! def f(x):\n    return x + 1  # "));
  EXPECT_TRUE(tokenizerProbeText.ends_with("\xe5\xa5\xbd <|im_start|>user"));
}

TEST(ModelFolderChecks, TheProbeComparesHowTheTwoTokenizersSplitText) {
  TempDirectory dir;
  TestFrameworks frameworks;
  auto loader = std::make_shared<const TransformersTokenizerLoader>();
  // The folders differ only in the unknown-word id, so the probe's answer depends on nothing else.
  auto load = [&](const std::string& name, int unknownID) {
    FolderContents contents;
    contents.unknownID = unknownID;
    makeModelFolder(dir.path() / name, contents);
    return run(frameworks.textFactory->loadContainer(dir.path() / name, loader));
  };
  auto main = load("main", 2), same = load("same", 2), other = load("other", 3);
  EXPECT_TRUE(run(probeDraftTokenizer(main, same)));
  // Text outside the tiny vocabulary becomes 3 here and 2 in the main model, so the probe text
  // gives different ids.
  EXPECT_FALSE(run(probeDraftTokenizer(main, other)));
}

TEST(ModelFolderChecks, AModelWithFewerPositionsThanTheShortestContextIsRefusedWhateverItsFamily) {
  TempDirectory dir;
  struct Case {
    const char* name;
    const char* config;
    const char* refusal;  // "" when the folder passes
  };
  // The limit is inclusive: 256 passes, 128 and 64 do not. A count nested in text_config is found
  // too, and the message names it by its full key. A missing count or one given as a string is no
  // ground for refusal, and an unknown family like "mystery" is held to the same rule.
  const Case cases[] = {
      {"a text model", R"({"model_type": "llama", "max_position_embeddings": 128})",
       "Invalid model configuration: max_position_embeddings is 128, and the helper serves a context of at least "
       "256 tokens"},
      {"a model of a family the helper does not know", R"({"model_type": "mystery", "max_position_embeddings": 64})",
       "max_position_embeddings is 64"},
      {"a text configuration inside a vision one",
       R"({"model_type": "qwen2_vl", "text_config": {"max_position_embeddings": 200}})",
       "text_config.max_position_embeddings is 200"},
      {"exactly the shortest context", R"({"model_type": "llama", "max_position_embeddings": 256})", ""},
      {"no position count", R"({"model_type": "llama"})", ""},
      {"a position count that is not a whole number", R"({"model_type": "llama", "max_position_embeddings": "8"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the config of the previous case. The folder never gets weights or a tokenizer,
    // since this check reads only config.json.
    write(dir.path() / "config.json", c.config);
    // Declared inside the loop, so a refusal from one case cannot be taken for the next one's.
    std::string refusal;
    try {
      validateContextRoom(dir.path());
    } catch (const LoadError& error) {
      refusal = error.message();
    }
    // The passing cases need an exact comparison, because a search for an empty substring would
    // succeed on any refusal.
    if (*c.refusal)
      EXPECT_THAT(refusal, testing::HasSubstr(c.refusal));
    else
      EXPECT_EQ(refusal, "");
  }
}
