// The tiny MuseGlimmer folder loaded by the vision factory as the helper
// loads it, its prompt with a picture prepared by the folder's own processor:
// the logits at the end of a chunked prefill and after one cached step equal
// an independent double-precision pass (tower, adapter, projection and
// weightless norm, then the text model over the spliced rows) over the
// checkpoint's tensors read by hand and renamed here; a 1025-position prompt
// is prefilled in two chunks of 512 and a last position.
#include <LMVision/families/museglimmer/MuseGlimmerModel.hpp>
#include <LMVision/registry/VLMModelFactory.hpp>

#include "LMText/ReferenceWeights.hpp"
#include "MuseGlimmerReference.hpp"
#include "VisionTestSupport.hpp"

#include <arrays/Arrays.hpp>
#include <tinymodel/TinyModel.hpp>

#include <gtest/gtest.h>

namespace MuseGlimmerFolderTesting {

using arrays::Array;
using MuseGlimmerReference::Matrix;
using MuseGlimmerReference::Parameters;
using MuseGlimmerReference::Vector;

// The checkpoint's tensors under the reference's names: the text model's
// ("model.", "lm_head."), the tower's own, and the rest without "model.".
struct CheckpointParameters {
  Parameters text, tower, rest;
  explicit CheckpointParameters(const std::filesystem::path& folder) {
    for (auto& [name, tensor] : LMTextTesting::readReferenceTensors(folder / "model.safetensors")) {
      auto strip = [&](const std::string& prefix) { return name.substr(prefix.size()); };
      if (name.starts_with("model.language_model."))
        text["model." + strip("model.language_model.")] = tensor.values;
      else if (name.starts_with("lm_head."))
        text[name] = tensor.values;
      else if (name.starts_with("model.vision_tower."))
        tower[strip("model.vision_tower.")] = tensor.values;
      else
        rest[strip("model.")] = tensor.values;
    }
  }
};

// Logits of every position: the tower's features through the adapter
// (GELU after each layer), the projection and a weightless RMS norm, written
// over the image positions of the normalised token embeddings.
Matrix referenceLogits(const LMVision::MuseGlimmerConfiguration& c, const CheckpointParameters& p,
                       const std::vector<int>& ids, const Matrix& pixels, const std::vector<LMCommon::THW>& grids) {
  namespace ref = LMTextTesting::reference;
  using MuseGlimmerReference::rowsOf;
  const Matrix merged = MuseGlimmerReference::referenceTower(c.visionConfiguration, p.tower, pixels, grids);
  const Matrix fc1 = rowsOf(p.rest.at("vision_adapter.fc1.weight"), c.projectorHiddenSize);
  const Matrix fc2 = rowsOf(p.rest.at("vision_adapter.fc2.weight"), c.projectorHiddenSize);
  const Matrix projection = rowsOf(p.rest.at("vision_projection.weight"), c.textConfiguration.hiddenSize);
  const MuseGlimmerReference::TextReference text{c.textConfiguration, p.text};
  Matrix rows = text.embeddings(ids);
  std::size_t next = 0;
  for (std::size_t t = 0; t < ids.size(); ++t) {
    if (ids[t] != c.imageTokenId) continue;
    Vector x = ref::linear(merged.at(next++), fc1);
    for (double& v : x) v = MuseGlimmerReference::exactGelu(v);
    x = ref::linear(x, fc2);
    for (double& v : x) v = MuseGlimmerReference::exactGelu(v);
    rows[t] = MuseGlimmerReference::TextReference::plain(ref::linear(x, projection), c.textConfiguration.rmsNormEps);
  }
  EXPECT_EQ(next, merged.size());
  return text.logitsOfInputs(rows);
}

void expectRowNear(const Array& logits, const Vector& want, const std::string& what) {
  const std::vector<float> got = arrays::astype(logits, arrays::Dtype::Float32).toVector<float>();
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 2e-3) << what << " at " << i;
}

TEST(MuseGlimmerFolder, PromptLogitsWithAPictureEqualAnIndependentPassPrefilledInChunksAndCached) {
  VisionTesting::ScratchFolder scratch;
  const std::filesystem::path folder = scratch.path() / "tiny-muse-glimmer";
  tinymodel::writeMuseGlimmerFolder(folder);
  auto loader = std::make_shared<LMTextTesting::FolderTokenizerLoader>();
  LMCommon::ModelContext context = VisionTesting::run(
      LMVision::VLMModelFactory::shared()->_load(LMCommon::ResolvedModelConfiguration(folder), loader));
  auto* model = dynamic_cast<LMVision::MuseGlimmer*>(context.model.get());
  ASSERT_NE(model, nullptr);

  // A 28 x 20 gradient: 8 x 6 patches over two windows of the 4 x 4 table
  // in each direction, 12 merged tokens.
  LMCommon::RGBAPixelBuffer picture{28, 20, {}};
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 28; ++x)
      picture.pixels.insert(picture.pixels.end(), {static_cast<std::uint8_t>(x * 9), static_cast<std::uint8_t>(y * 12),
                                                   static_cast<std::uint8_t>(255 - x * 4), 255});
  LMCommon::Chat::Message message;
  message.content = "what is in the picture?";
  message.images = {LMCommon::UserInputImage::pixels(picture)};
  const LMCommon::LMInput prepared = context.processor->prepare(LMCommon::UserInput::fromChat({message}));
  ASSERT_TRUE(prepared.image && prepared.image->frames);
  const std::vector<LMCommon::THW> grids = *prepared.image->frames;
  ASSERT_EQ(grids.size(), 1u);
  EXPECT_EQ(grids[0].h * grids[0].w, 48);
  const Array pixelRows = arrays::astype(prepared.image->pixels, arrays::Dtype::Float32);
  const std::vector<float> flatPixels = pixelRows.toVector<float>();
  const Matrix pixels = MuseGlimmerReference::rowsOf(Vector(flatPixels.begin(), flatPixels.end()), pixelRows.dim(0));
  const std::vector<int> promptIds = arrays::astype(prepared.text.tokens, arrays::Dtype::Int32).toVector<int>();

  const CheckpointParameters parameters(folder);
  const auto vocabulary = static_cast<std::size_t>(model->vocabularySize());
  const struct {
    std::int64_t length;  // the prompt with text ids appended up to this length
    std::optional<std::int64_t> step;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  } cases[] = {
      {static_cast<std::int64_t>(promptIds.size()), 16, {}},
      {1025, std::nullopt, {{512, 1025}, {1024, 1025}, {1025, 1025}}},
  };
  for (const auto& c : cases) {
    std::vector<int> ids = promptIds;
    while (static_cast<std::int64_t>(ids.size()) < c.length) ids.push_back(static_cast<int>(ids.size() % 97 + 1));
    const auto L = static_cast<std::int64_t>(ids.size());
    std::vector<int> withNext = ids;
    withNext.push_back(22);
    const Matrix want = referenceLogits(model->configuration(), parameters, withNext, pixels, grids);
    ASSERT_EQ(want.back().size(), vocabulary);

    auto caches = model->newCache(nullptr);
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    LMCommon::PrefillParameters prefill;
    prefill.stepSize = c.step;
    prefill.progress = [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); };
    const LMCommon::LMInput input(LMCommon::LMInput::Text(Array(ids, {1, L})),
                                  LMCommon::LMInput::ProcessedImage{prepared.image->pixels, std::nullopt, grids});
    const auto result = model->prepare(input, caches, std::nullopt, prefill);
    ASSERT_TRUE(std::holds_alternative<LMCommon::LMOutput>(result.value));
    const std::string what = "length " + std::to_string(L);
    expectRowNear(std::get<LMCommon::LMOutput>(result.value).logits, want[static_cast<std::size_t>(L - 1)],
                  what + ", prepared");
    if (!c.progress.empty()) EXPECT_EQ(progress, c.progress) << what;
    expectRowNear(model->callAsFunction(Array(std::vector<int>{22}, {1, 1}), &caches), want.back(),
                  what + ", cached step");
  }
}

}  // namespace MuseGlimmerFolderTesting
