/*
 * Reads a small imitation of Ollama's store and checks which models are listed and imported from
 * it. OllamaStore writes manifests and names blob files, while the tests decide which blobs really
 * exist. Names and digests are checked first as plain text, then the listing, which does not need
 * the blobs, and finally the import, which opens them and registers records in a library. Entries
 * that cannot be imported must turn up in the report with a path and a reason.
 */
#include <StorageKit/OllamaImporter.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "LibraryFixture.hpp"

using namespace StorageKit;
using namespace StorageKitTests;
namespace fs = std::filesystem;

namespace {

// Ollama's store as Ollama lays it out under the home folder:
// manifests/<registry>/<namespace>/<model>/<tag> naming blobs/sha256-<hex>.
class OllamaStore {
 public:
  explicit OllamaStore(const fs::path& home) : root(OllamaImporter::defaultRoot(home)) {}

  std::string blob(const std::string& hex) { return "sha256:" + hex; }
  // A digest separates algorithm and hex with a colon, the file on disk with a hyphen; blob gives
  // the first form for the same hex.
  fs::path blobFile(const std::string& hex) const { return root / "blobs" / ("sha256-" + hex); }

  void manifest(const fs::path& below, const std::string& modelDigest,
                const std::optional<std::string>& projectorDigest = std::nullopt) {
    nlohmann::json layers = nlohmann::json::array();
    // Another layer comes first on purpose, so the reader has to choose by media type and not by
    // position.
    layers.push_back({{"mediaType", "application/vnd.ollama.image.template"}, {"digest", "sha256:00"}, {"size", 10}});
    layers.push_back({{"mediaType", "application/vnd.ollama.image.model"}, {"digest", modelDigest}, {"size", 1}});
    // This layer has no size, so a manifest must be readable without one.
    if (projectorDigest)
      layers.push_back({{"mediaType", "application/vnd.ollama.image.projector"}, {"digest", *projectorDigest}});
    writeFile(root / "manifests" / below,
              nlohmann::json{{"schemaVersion", 2}, {"config", {{"digest", "sha256:ff"}}}, {"layers", layers}}.dump());
  }

  fs::path root;
};

const fs::path defaultLibrary = fs::path("registry.ollama.ai") / "library";

}  // namespace

TEST(OllamaImporter, NamesFollowTheManifestPath) {
  // The default registry and the "library" namespace are left out of the name, and the last part
  // follows a colon as the tag. Other registries and namespaces stay, and a path of one part or
  // none gets no colon.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"registry.ollama.ai", "library", "llama3.2", "latest"}, "llama3.2:latest"},
      {{"registry.ollama.ai", "someone", "model", "q4"}, "someone/model:q4"},
      {{"hf.co", "bartowski", "Model-GGUF", "Q4_K_M"}, "hf.co/bartowski/Model-GGUF:Q4_K_M"},
      {{"library", "qwen3", "8b"}, "qwen3:8b"},
      {{"loose"}, "loose"},
      {{}, ""},
  };
  for (const auto& [parts, name] : cases) EXPECT_EQ(OllamaImporter::displayName(parts), name);
}

TEST(OllamaImporter, OnlyAlgorithmAndHexDigestsNameBlobFiles) {
  EXPECT_EQ(OllamaImporter::blobFileName("sha256:09afAF"), "sha256-09afAF");
  // Each of these breaks the pattern in one way: path characters, an empty half, no colon or a
  // second one, a space, or capitals in the algorithm. Capitals in the hex part are fine, as the
  // line above shows.
  for (const std::string digest : {"sha256:../../evil", "sha256:ab/cd", "../x:ab", "sha256:", ":ab", "ab", "SHA256:ab",
                                   "sha256:ab:cd", "sha/256:ab", "sha256:ab cd"})
    EXPECT_EQ(OllamaImporter::blobFileName(digest), std::nullopt) << digest;
}

TEST(OllamaImporter, ListsReadableManifestsWithAModelLayerByName) {
  TempDir home;
  OllamaStore store(home.path());
  store.manifest(defaultLibrary / "qwen3" / "8b", "sha256:bb", "sha256:cc");
  store.manifest(fs::path("registry.ollama.ai") / "someone" / "Custom" / "latest", "sha256:aa");
  store.manifest("direct", "sha256:dd");
  // A manifest whose file name starts with a dot is passed over, although its contents are valid.
  store.manifest(defaultLibrary / "hidden" / ".latest", "sha256:ee");
  // The next four are unusable in different ways: no model layer, a size given as text, no digest,
  // and invalid JSON. Each is left out without stopping the listing of the others.
  writeFile(store.root / "manifests" / "library" / "nomodel" / "latest", R"({"layers": []})");
  writeFile(
      store.root / "manifests" / "library" / "textsize" / "latest",
      R"({"layers": [{"mediaType": "application/vnd.ollama.image.model", "digest": "sha256:ab", "size": "12"}]})");
  writeFile(store.root / "manifests" / "library" / "nodigest" / "latest",
            R"({"layers": [{"mediaType": "application/vnd.ollama.image.model"}]})");
  writeFile(store.root / "manifests" / "library" / "garbage" / "latest", "{ not json");

  const auto blobs = store.root / "blobs";
  // No blob was written, so listing only works out paths. The result is sorted by name, whatever
  // order the folders are read in.
  EXPECT_EQ(OllamaImporter::entries(store.root), (std::vector<OllamaImporter::Entry>{
                                                     {"direct", blobs / "sha256-dd", std::nullopt},
                                                     {"qwen3:8b", blobs / "sha256-bb", blobs / "sha256-cc"},
                                                     {"someone/Custom:latest", blobs / "sha256-aa", std::nullopt},
                                                 }));
  EXPECT_TRUE(OllamaImporter::entries(home / "nothing").empty());
}

TEST(OllamaImporter, RegistersEachWeightsBlobOnceWithItsProjector) {
  TempDir home;
  LibraryFixture fx;
  OllamaStore store(home.path());
  // The blobs are chosen to give every outcome: shared weights, a complete pair, a lost projector,
  // lost weights and a file that is not GGUF.
  writeGGUF(store.blobFile("a1"), "Shared", 100);
  store.manifest(defaultLibrary / "shared" / "latest", "sha256:a1");
  store.manifest(defaultLibrary / "shared" / "8b", "sha256:a1");  // the same weights under a second tag
  writeGGUF(store.blobFile("b2"), "Seeing", 50);
  writeFile(store.blobFile("c3"), std::string(300, 'p'));
  store.manifest(defaultLibrary / "seeing" / "latest", "sha256:b2", "sha256:c3");
  writeGGUF(store.blobFile("d4"), "Blind", 50);
  store.manifest(defaultLibrary / "blind" / "latest", "sha256:d4", "sha256:e5");  // projector blob gone
  store.manifest(defaultLibrary / "deleted" / "latest", "sha256:f6");             // weights blob gone
  writeFile(store.blobFile("0a"), "not a gguf file");
  store.manifest(defaultLibrary / "junk" / "latest", "sha256:0a");

  const auto report = OllamaImporter::importModels(store.root, fx.library);
  std::vector<std::string> names;
  for (const auto& m : report.imported) {
    names.push_back(m.displayName);
    EXPECT_EQ(m.source, LibrarySource::importOllama);
    EXPECT_EQ(m.id, LocalModel::importID(LibrarySource::importOllama, m.rootPath));
  }
  // Names are handled in sorted order, so "shared:8b" comes before "shared:latest" and gives its
  // name to the common blob. The second tag is neither imported nor reported as skipped.
  EXPECT_EQ(names, (std::vector<std::string>{"blind:latest", "seeing:latest", "shared:8b"}));

  const auto& blind = report.imported[0];
  // A missing projector does not stop the import; the model is registered without one and so
  // without vision.
  EXPECT_EQ(blind.mmprojPath, std::nullopt);
  EXPECT_FALSE(blind.capabilities.vision);
  const auto& seeing = report.imported[1];
  EXPECT_EQ(seeing.rootPath, store.blobFile("b2").string());
  EXPECT_EQ(seeing.mmprojPath, store.blobFile("c3").string());
  EXPECT_TRUE(seeing.capabilities.vision);
  // The recorded size covers both files: the weights plus the 300 bytes of the projector.
  EXPECT_EQ(seeing.sizeBytes, fs::file_size(store.blobFile("b2")) + 300);

  // Skipped models follow name order too: "deleted" before "junk", although "0a" sorts before
  // "f6".
  EXPECT_EQ(report.skipped, (std::vector<ImportReport::Skipped>{
                                {store.blobFile("f6").string(), "the model file Ollama lists is missing"},
                                {store.blobFile("0a").string(), "not a readable GGUF file (notGGUF)"},
                            }));

  // Importing again keeps one record per blob and its first added date.
  const auto again = OllamaImporter::importModels(store.root, fx.library);
  // The id is derived from the source and the blob path, so a second import meets the same three
  // ids and updates those records instead of adding new ones.
  EXPECT_EQ(fx.library.all().size(), 3u);
  EXPECT_EQ(again.imported[1].addedAt, seeing.addedAt);
}

// A manifest is another application's file: a digest that would lead out of
// the blobs folder is refused and reported, and nothing there is read.
TEST(OllamaImporter, ADigestCannotLeaveTheBlobsFolder) {
  TempDir home;
  LibraryFixture fx;
  OllamaStore store(home.path());
  writeGGUF(store.root / "outside.gguf", "Outside");
  writeGGUF(home / "secret.gguf", "Secret");
  store.manifest(defaultLibrary / "escape" / "latest", "sha256:../../outside.gguf");
  writeGGUF(store.blobFile("aa"), "Fine");
  // The weights here are valid and present, and only the projector digest is bad. Unlike a
  // projector that is merely missing, this refuses the whole model.
  store.manifest(defaultLibrary / "projector" / "latest", "sha256:aa", "sha256:../../../../secret.gguf");

  // entries leaves refused manifests out silently; list also returns them, and that is where the
  // import report gets its reasons.
  EXPECT_TRUE(OllamaImporter::entries(store.root).empty());
  const auto listing = OllamaImporter::list(store.root);
  ASSERT_EQ(listing.refusals.size(), 2u);
  EXPECT_EQ(listing.refusals[0].name, "escape:latest");

  const auto report = OllamaImporter::importModels(store.root, fx.library);
  EXPECT_TRUE(report.imported.empty());
  ASSERT_EQ(report.skipped.size(), 2u);
  // The report names the manifest and not a blob path, since a refused digest yields no blob path
  // to show.
  EXPECT_EQ(report.skipped[0].path, (store.root / "manifests" / defaultLibrary / "escape" / "latest").string());
  EXPECT_NE(report.skipped[0].reason.find("outside Ollama\u2019s blobs folder"), std::string::npos);
  EXPECT_EQ(report.skipped[1].path, (store.root / "manifests" / defaultLibrary / "projector" / "latest").string());
  // The valid weights were not registered for a moment either: the library saw no change at all.
  EXPECT_EQ(fx.changes, 0);
}
