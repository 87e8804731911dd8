/*
 * Checks how models already on disk are found and recorded in the library at the place where they
 * lie. Temporary folders are filled with small GGUF files and MLX folders. The first tests look at
 * the two folder walks alone; the later ones run whole imports and compare the report of imported
 * and skipped items. LM Studio imports give the same kind of report and also derive a repository
 * name from the folder names.
 */
#include <StorageKit/FolderImporter.hpp>
#include <StorageKit/LMStudioImporter.hpp>

#include <gtest/gtest.h>

#include <OrvaneCore/UserFacingError.hpp>
#include <StorageKit/GGUFReader.hpp>

#include "LibraryFixture.hpp"

using namespace StorageKit;
using namespace StorageKitTests;
namespace fs = std::filesystem;

namespace {

// Keeps the order of the report, so comparing the result also checks the order in which models
// were imported.
std::vector<std::string> rootPaths(const ImportReport& report) {
  std::vector<std::string> out;
  for (const auto& m : report.imported) out.push_back(m.rootPath);
  return out;
}

// Builds a path and creates nothing: nested(base, 2) is base/d1/d2, and 0 folders gives base
// itself.
fs::path nested(const fs::path& base, int folders) {
  fs::path p = base;
  for (int i = 1; i <= folders; ++i) p /= "d" + std::to_string(i);
  return p;
}

}  // namespace

TEST(FolderImporter, GGUFWalkStopsSixLevelsDown) {
  TempDir dir;
  // The limit counts the file's own level. Below five folders a file is on level 6 and is found
  // with a limit of 6; below six folders it is on level 7 and is not. With a limit of 5 both are
  // out of reach.
  writeGGUF(nested(dir.path(), 5) / "six.gguf");
  writeGGUF(nested(dir.path(), 6) / "seven.gguf");
  EXPECT_EQ(pathsOf(FolderImporter::ggufFiles(dir.path(), 6)),
            std::vector<std::string>{(nested(dir.path(), 5) / "six.gguf").string()});
  EXPECT_TRUE(FolderImporter::ggufFiles(dir.path(), 5).empty());
  // A folder that doesn't exist gives an empty list, not an error.
  EXPECT_TRUE(FolderImporter::ggufFiles(dir / "missing", 6).empty());
}

TEST(FolderImporter, GGUFWalkTakesFirstShardsOnlyAndLeavesOutProjectorsHiddenItemsAndLinks) {
  TempDir dir;
  // The first shard stands for the whole split model, so listing 2 and 3 as well would offer the
  // same model three times.
  for (int i = 1; i <= 3; ++i) writeGGUF(dir / ("Big-Q4_K_M-0000" + std::to_string(i) + "-of-00003.gguf"));
  // The shard pattern wants a lower-case extension: these are three models.
  for (int i = 1; i <= 2; ++i) writeGGUF(dir / "upper" / ("Up-0000" + std::to_string(i) + "-of-00002.GGUF"));
  // Projectors are told by name here, in any case and at any place: mmproj at the start and MMProj
  // in the middle are both left out.
  writeGGUF(dir / "mmproj-model-f16.gguf");
  writeGGUF(dir / "vision" / "Model-MMProj-Q8_0.gguf");
  writeGGUF(dir / ".hidden.gguf");
  writeGGUF(dir / ".cache" / "inside-hidden.gguf");
  writeGGUF(dir / "a-lower.gguf");
  writeFile(dir / "notes.txt", "x");
  // Having the extension isn't enough: a folder is no model file, and the link would list
  // a-lower.gguf a second time.
  fs::create_directories(dir / "folder.gguf");
  fs::create_symlink(dir / "a-lower.gguf", dir / "link.gguf");

  // The lists are compared in order, and the expected one is in byte order, where the capital B
  // comes before a.
  EXPECT_EQ(
      pathsOf(FolderImporter::ggufFiles(dir.path(), 6)),
      (std::vector<std::string>{(dir / "Big-Q4_K_M-00001-of-00003.gguf").string(), (dir / "a-lower.gguf").string(),
                                (dir / "upper" / "Up-00001-of-00002.GGUF").string(),
                                (dir / "upper" / "Up-00002-of-00002.GGUF").string()}));
}

TEST(FolderImporter, MLXWalkFindsModelFoldersButNothingInsideThem) {
  TempDir dir;
  writeMLXFolder(dir / "org" / "Model-4bit");
  writeMLXFolder(dir / "org" / "Model-4bit" / "draft");  // inside a model: not a second model
  // Depth counts as for files: deep with five folders below it ends on level 6 and is found, while
  // deeper with six ends on level 7 and is not.
  writeMLXFolder(nested(dir / "deep", 5));
  writeMLXFolder(nested(dir / "deeper", 6));
  writeMLXFolder(dir / ".hidden" / "Model");
  writeFile(dir / "half" / "config.json", "{}");  // no weights: not a model folder
  // Following this link would report the same model folder under two paths.
  fs::create_directory_symlink(dir / "org" / "Model-4bit", dir / "linked");

  EXPECT_EQ(pathsOf(FolderImporter::mlxFolders(dir.path(), 6)),
            (std::vector<std::string>{nested(dir / "deep", 5).string(), (dir / "org" / "Model-4bit").string()}));
  // A chosen folder that is a model folder is the one result.
  EXPECT_EQ(pathsOf(FolderImporter::mlxFolders(dir / "org" / "Model-4bit", 6)),
            std::vector<std::string>{(dir / "org" / "Model-4bit").string()});
}

TEST(FolderImporter, RegistersInPlaceAndReportsWhyOthersWereSkipped) {
  TempDir dir;
  LibraryFixture fx;
  writeGGUF(dir / "good.gguf", "Good");
  writeFile(dir / "junk.gguf", "not a model at all");
  // The name has no mmproj in it, so the walk lets the file through and only its metadata gives it
  // away. That is why it shows up as skipped instead of being left out silently.
  GGUFModel{}.str("general.type", "mmproj").write(dir / "vision-f16.gguf");
  writeMLXFolder(dir / "mlx" / "Model-4bit");
  // Valid JSON, but a list and not an object. With weights beside it the folder counts as a model
  // folder, so it fails only when its config is read.
  writeFile(dir / "mlx" / "Broken" / "config.json", "[1]");
  writeFile(dir / "mlx" / "Broken" / "model.safetensors", "w");

  const auto report = FolderImporter::importModels(dir.path(), fx.library);
  EXPECT_EQ(rootPaths(report),
            (std::vector<std::string>{(dir / "good.gguf").string(), (dir / "mlx" / "Model-4bit").string()}));
  for (const auto& m : report.imported) {
    EXPECT_EQ(m.source, LibrarySource::importFolder);
    EXPECT_EQ(fx.library.model(m.id), m);  // registered where it lies
  }
  // ASSERT stops the test here, because the lines below index into the list. GGUF files are
  // reported before MLX folders: vision-f16.gguf comes ahead of mlx/Broken although m sorts before
  // v.
  ASSERT_EQ(report.skipped.size(), 3u);
  EXPECT_EQ(report.skipped[0],
            (ImportReport::Skipped{(dir / "junk.gguf").string(), "not a readable GGUF file (notGGUF)"}));
  EXPECT_EQ(report.skipped[1].path, (dir / "vision-f16.gguf").string());
  EXPECT_EQ(report.skipped[1].reason,
            OrvaneCore::UserFacingError::modelFileUnreadable(
                "this is a vision projector (mmproj), not a model. Open the main model file instead.")
                .message());
  EXPECT_EQ(report.skipped[2].path, (dir / "mlx" / "Broken").string());
  EXPECT_NE(report.skipped[2].reason.find("config.json"), std::string::npos);

  // Again: the same records are updated, none added.
  const auto again = FolderImporter::importModels(dir.path(), fx.library);
  EXPECT_EQ(rootPaths(again), rootPaths(report));
  EXPECT_EQ(fx.library.all().size(), 2u);
  // A second import must update the record in place; a newly made one could carry a later time.
  EXPECT_EQ(again.imported[0].addedAt, report.imported[0].addedAt);
}

TEST(FolderImporter, AnEmptyFolderLeavesTheLibraryAlone) {
  TempDir dir;
  LibraryFixture fx;
  writeGGUF(dir / "mmproj-only.gguf");
  // The walk already drops the projector by its name, so it doesn't appear under skipped either
  // and the report equals a default one.
  EXPECT_EQ(FolderImporter::importModels(dir.path(), fx.library), ImportReport{});
  EXPECT_EQ(FolderImporter::importModels(dir / "missing", fx.library), ImportReport{});
  // An import that finds nothing must not count as a change to the library.
  EXPECT_EQ(fx.changes, 0);
}

TEST(FolderImporter, SkipReasonsName) {
  using OrvaneCore::UserFacingError;
  // Holding the errors as exception_ptr lets unrelated types share one table. GGUF errors are
  // worded as a fixed phrase with the case and its value, such as unsupportedVersion(9); a
  // user-facing error gives its own message, and a plain runtime_error its what() text.
  const std::vector<std::pair<std::exception_ptr, std::string>> cases{
      {std::make_exception_ptr(GGUFError::notGGUF()), "not a readable GGUF file (notGGUF)"},
      {std::make_exception_ptr(GGUFError::truncated()), "not a readable GGUF file (truncated)"},
      {std::make_exception_ptr(GGUFError::unsupportedVersion(9)), "not a readable GGUF file (unsupportedVersion(9))"},
      {std::make_exception_ptr(GGUFError::implausibleLength(70000)),
       "not a readable GGUF file (implausibleLength(70000))"},
      {std::make_exception_ptr(GGUFError::unreadable("permission denied")),
       "not a readable GGUF file (unreadable(\"permission denied\"))"},
      {std::make_exception_ptr(UserFacingError::modelFileUnreadable("odd")),
       UserFacingError::modelFileUnreadable("odd").message()},
      {std::make_exception_ptr(std::runtime_error("disk I/O error")), "disk I/O error"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(skipReason(error), text);
}

// LM Studio keeps models as <publisher>/<model>/<files> under its folder in
// the home folder; the fixtures use a temporary home.
TEST(LMStudioImporter, RootsAreInTheHomeFolder) {
  TempDir home;
  const auto roots = LMStudioImporter::defaultRoots(home.path());
  // The order matters to the next test, which writes to these roots by index.
  EXPECT_EQ(pathsOf(roots), (std::vector<std::string>{(home / ".lmstudio" / "models").string(),
                                                      (home / ".cache" / "lm-studio" / "models").string()}));
  // The default roots are paths that may not exist. Creating the second one must bring back that
  // one alone.
  EXPECT_TRUE(LMStudioImporter::existingRoots(roots).empty());
  fs::create_directories(roots[1]);
  EXPECT_EQ(LMStudioImporter::existingRoots(roots), std::vector<fs::path>{roots[1]});
}

TEST(LMStudioImporter, RecordsPublisherAndModelFoldersAsTheRepository) {
  TempDir home;
  LibraryFixture fx;
  const auto roots = LMStudioImporter::defaultRoots(home.path());
  // Neither root exists yet, which is the normal state without LM Studio and gives an empty report
  // rather than an error.
  EXPECT_EQ(LMStudioImporter::importModels(roots, fx.library), ImportReport{});
  EXPECT_EQ(fx.changes, 0);

  writeGGUF(roots[0] / "lmstudio-community" / "Qwen3-8B-GGUF" / "Qwen3-8B-Q4_K_M.gguf");
  // Only one folder lies between the root and this file, so there is no publisher and model pair
  // and hfRepo stays unset.
  writeGGUF(roots[0] / "loose" / "loose-Q8_0.gguf");
  // An MLX model is itself the second folder level, so its own folder name ends the repository
  // name.
  writeMLXFolder(roots[0] / "mlx-community" / "Qwen3-8B-4bit");
  writeGGUF(roots[1] / "bartowski" / "Old-GGUF" / "Old-Q4_0.gguf");
  // The last of the first four bytes is X instead of F, so the file is refused as notGGUF.
  writeFile(roots[1] / "bartowski" / "Old-GGUF" / "Broken-Q4_0.gguf", "GGUX....");

  const auto report = LMStudioImporter::importModels(roots, fx.library);
  std::vector<std::pair<std::string, std::optional<std::string>>> got;
  for (const auto& m : report.imported) {
    EXPECT_EQ(m.source, LibrarySource::importLMStudio);
    got.emplace_back(fs::path(m.rootPath).filename().string(), m.hfRepo);
  }
  // Results follow the order of the roots: the model from roots[1] comes last although .cache
  // sorts before .lmstudio.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                     {"Qwen3-8B-Q4_K_M.gguf", "lmstudio-community/Qwen3-8B-GGUF"},
                     {"loose-Q8_0.gguf", std::nullopt},
                     {"Qwen3-8B-4bit", "mlx-community/Qwen3-8B-4bit"},
                     {"Old-Q4_0.gguf", "bartowski/Old-GGUF"},
                 }));
  EXPECT_EQ(report.skipped,
            (std::vector<ImportReport::Skipped>{{(roots[1] / "bartowski" / "Old-GGUF" / "Broken-Q4_0.gguf").string(),
                                                 "not a readable GGUF file (notGGUF)"}}));
}
