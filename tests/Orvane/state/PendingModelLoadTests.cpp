/*
 * Checks the pieces behind a load that waits for the user's settings: whether a picked file can
 * serve as a projector, how a typed or dragged context size is rounded, and what makes two pending
 * loads the same. The identity follows the model alone, while equality also looks at the options.
 */
#include <Orvane/state/PendingModelLoad.hpp>

#include <gtest/gtest.h>

#include "StorageKit/ModelFixtures.hpp"

using namespace Orvane;
using StorageKitTests::GGUFModel;

TEST(PendingModelLoad, ProjectorFileCheck) {
  StorageKitTests::TempDir dir;
  const std::string unreadable = "That file could not be read as a GGUF file.";
  const std::string isModel =
      "That file is a model, not a vision projector. Projector files usually have \u201cmmproj\u201d in their name.";
  // These three pass for different reasons, in turn the file name, the architecture and the type,
  // and letter case doesn't matter.
  GGUFModel{}.str("general.name", "Vision").write(dir / "model-MMPROJ-f16.gguf");
  GGUFModel{}.str("general.architecture", "CLIP").write(dir / "vision.gguf");
  GGUFModel{}.str("general.type", "Projector").write(dir / "encoder.gguf");
  GGUFModel{}.str("general.architecture", "llama").str("general.type", "model").write(dir / "llama-3b.gguf");
  // Both keys hold numbers where text is expected. The header is still readable, so the answer is
  // "a model" and not "unreadable".
  GGUFModel{}.u32("general.architecture", 7).u32("general.type", 1).write(dir / "numbers.gguf");
  // A fitting name doesn't help if the header can't be read.
  StorageKitTests::writeFile(dir / "notes-mmproj.gguf", "plain text, no header");

  struct Case {
    const char* file;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases{
      {"model-MMPROJ-f16.gguf", std::nullopt},
      {"vision.gguf", std::nullopt},
      {"encoder.gguf", std::nullopt},
      {"llama-3b.gguf", isModel},
      {"numbers.gguf", isModel},
      {"notes-mmproj.gguf", unreadable},
      {"missing.gguf", unreadable},
  };
  for (const auto& c : cases) EXPECT_EQ(projectorFileProblem(dir / c.file), c.problem) << c.file;
  EXPECT_EQ(projectorFileProblem(dir.path()), unreadable);
}

TEST(PendingModelLoad, RoundedContext) {
  struct Case {
    double tokens;
    std::int64_t lowest, highest, expected;
  };
  // Rounds to the nearest multiple of 1024, then clamps: 30000 / 1024 is 29.3, so 29 x 1024 =
  // 29696, while 3000 rounds to 3072 and is cut to 2048. NaN gives the lowest value. 1e300 doesn't
  // fit in 64 bits, so it has to be limited before the conversion to an integer.
  const std::vector<Case> cases{
      {8000, 1024, 131072, 8192},    {12000, 1024, 131072, 12288},   {30000, 1024, 131072, 29696},
      {500, 1024, 131072, 1024},     {200000, 1024, 131072, 131072}, {4096, 1024, 131072, 4096},
      {3000, 1024, 2048, 2048},      {0.25, 1024, 131072, 1024},     {std::nan(""), 1024, 131072, 1024},
      {1e300, 1024, 131072, 131072},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LoadOptions::roundedContext(c.tokens, c.lowest, c.highest), c.expected) << c.tokens;
}

TEST(PendingModelLoad, IdentityIsTheModelKey) {
  InspectedModel model;
  model.info.url = "/home/u/models/../models/m.gguf";
  PendingModelLoad first{model, "M", LoadOptions{}, false, true};
  PendingModelLoad second = first;
  second.options.contextTokens = 8192;
  EXPECT_EQ(first.id(), "file:/home/u/models/m.gguf");
  EXPECT_EQ(first.id(), second.id());
  EXPECT_NE(first, second);
  second.options.contextTokens = 0;
  EXPECT_EQ(first, second);
  // Equal values must have equal hashes, or lookups in unordered containers would miss them.
  EXPECT_EQ(std::hash<PendingModelLoad>{}(first), std::hash<PendingModelLoad>{}(second));

  model.libraryID = "lib";
  // The extra parentheses are needed because the preprocessor would split the macro's arguments at
  // the commas inside the braces.
  EXPECT_EQ((PendingModelLoad{model, "M", {}, true, false}.id()), "lib");
}
