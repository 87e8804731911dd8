/*
 * Covers the way from a folder of safetensors files to a model whose parameters are filled, using
 * scratch folders, seeded random tensors and a tiny module tree. The first tests ask only which
 * files are chosen, from the index, the name prefixes and the extra files. The later ones write
 * real checkpoints, load them and compare the parameters, layer types or error text with what was
 * stored. They follow the load through sanitising the names, swapping layers for quantised ones,
 * verified installation and preparation of inference state. Layers may be replaced during a load,
 * so the tests look them up by path afterwards.
 */
#include <LMCommon/loading/WeightLoading.hpp>

#include "shared/ScratchFolder.hpp"

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/runtime/RuntimeLog.hpp>

#include <arrays/Arrays.hpp>
#include <conc/MainExecutor.hpp>
#include <conc/TaskHandle.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>
#include <thread>

using namespace LMCommon;
using arrays::Array;
using arrays::Dtype;
namespace fs = std::filesystem;
namespace nn = arrays::nn;

namespace {

using Quantization = BaseConfiguration::Quantization;
using PerLayerQuantization = BaseConfiguration::PerLayerQuantization;
using QuantizationOption = BaseConfiguration::QuantizationOption;

constexpr std::int64_t kVocabulary = 16;
// A multiple of both group sizes that the stored tensors are quantised with below, 32 and 64.
constexpr std::int64_t kDims = 64;

// The same shape and seed give the same values in every call, so a test can build the expected
// tensor anew instead of keeping the one it saved.
Array randomArray(const arrays::Shape& shape, unsigned seed, Dtype dtype = Dtype::Float32) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 0.5f);
  std::vector<float> v(static_cast<std::size_t>(arrays::shapeSize(shape)));
  for (float& x : v) x = normal(random);
  return Array(v, shape, dtype);
}

// embed_tokens (Embedding), layers.0 and layers.1 (Linear without and with
// bias) and a bare parameter norm.weight: enough of a model tree for
// dotted paths, lists and every layer kind the quantiser swaps.
class TinyModel : public BaseLanguageModel, public nn::Module {
 public:
  explicit TinyModel(Dtype dtype = Dtype::Float32) {
    setChild("embed_tokens", std::make_shared<nn::Embedding>(kVocabulary, kDims, dtype));
    setChildren("layers", {std::make_shared<nn::Linear>(kDims, kDims, false, dtype),
                           std::make_shared<nn::Linear>(kDims, 32, true, dtype)});
    auto norm = std::make_shared<nn::Module>();
    // This parameter sits in a plain module with no layer type of its own; its path, norm.weight,
    // is the child's name joined to the parameter's.
    norm->setParameter("weight", Array::placeholder({kDims}, dtype));
    setChild("norm", norm);
  }

  // Set by a test that needs renaming; while it is empty, sanitize hands the weights back
  // unchanged.
  std::function<WeightMap(WeightMap, const std::map<std::string, std::string>&)> sanitizer;
  // These two are mutable because sanitize is const; they hold what its latest call saw.
  mutable std::thread::id sanitizedOn;
  mutable std::map<std::string, std::string> metadataSeen;

  WeightMap sanitize(WeightMap weights, const std::map<std::string, std::string>& metadata) const override {
    sanitizedOn = std::this_thread::get_id();
    metadataSeen = metadata;
    return sanitizer ? sanitizer(std::move(weights), metadata) : weights;
  }

  // Walks the leaf modules afresh on each call, so it reports the layer that stands at the path
  // now, even if loading has replaced the one built by the constructor. A path that is no leaf
  // gives "none". The const_cast is there only to reach the walk from a const method.
  std::string layerType(const std::string& path) const {
    for (auto& [p, m] : const_cast<TinyModel*>(this)->leafModules())
      if (p == path) return m->typeName();
    return "none";
  }
  // Unlike layerType, an unknown path throws, since there is no layer to refer to. Take the
  // reference after loading: a swap puts another object at the path.
  const nn::Module& layer(const std::string& path) const {
    for (auto& [p, m] : const_cast<TinyModel*>(this)->leafModules())
      if (p == path) return *m;
    throw std::runtime_error("no layer " + path);
  }
};

class ModelWithProjector : public TinyModel, public AdditionalWeightFilesProviding {
 public:
  // Read during loadWeights, so a test fills the list before it starts the load.
  std::vector<std::string> additionalWeightFiles() const override { return files; }
  std::vector<std::string> files;
};

// Full-precision weights of the tiny model.
std::map<std::string, Array> fullWeights(Dtype dtype = Dtype::Float32) {
  // The keys are the dotted paths of TinyModel's parameters, and the shapes match its constructor.
  // A linear weight is stored as outputs by inputs, hence 32 by 64 for layers.1. Each tensor has
  // its own seed, so tensors that were mixed up would not compare equal.
  return {
      {"embed_tokens.weight", randomArray({kVocabulary, kDims}, 1, dtype)},
      {"layers.0.weight", randomArray({kDims, kDims}, 2, dtype)},
      {"layers.1.weight", randomArray({32, kDims}, 3, dtype)},
      {"layers.1.bias", randomArray({32}, 4, dtype)},
      {"norm.weight", randomArray({kDims}, 5, dtype)},
  };
}

// The same weights with the listed layers stored quantised: weight, scales
// and biases in place of the float weight.
std::map<std::string, Array> quantizedWeights(const std::map<std::string, std::pair<int, int>>& layers) {
  auto weights = fullWeights();
  for (const auto& [layer, settings] : layers) {
    // The pair is group size, then bits. The layer must be one of those in fullWeights, because
    // at() throws for an unknown key.
    auto [wq, scales, biases] = arrays::quantize(weights.at(layer + ".weight"), settings.first, settings.second);
    // Replaced only after quantize has read the float weight. The added "biases" belong to the
    // quantisation and do not touch the layer's own "bias".
    weights[layer + ".weight"] = wq;
    weights[layer + ".scales"] = scales;
    weights[layer + ".biases"] = biases;
  }
  return weights;
}

// The stream is a temporary that closes at the end of the statement, so the text is on disk when
// the next line runs. An existing file is overwritten.
void touch(const fs::path& path, const std::string& text = "") { std::ofstream(path) << text; }

// Keeps the order of the paths, so comparing the result also checks how the files are sorted.
std::vector<std::string> names(const std::vector<fs::path>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) out.push_back(u.filename().string());
  return out;
}

// Compares shape, dtype and then each value exactly, with no tolerance, because loading should not
// alter the numbers. A name that the model lacks counts as a failure instead of passing unnoticed.
void expectParameterEquals(const TinyModel& model, const std::string& key, const Array& expected) {
  for (const auto& [name, array] : model.flattenedParameters())
    if (name == key) {
      EXPECT_EQ(array.shape(), expected.shape()) << key;
      EXPECT_EQ(array.dtype(), expected.dtype()) << key;
      EXPECT_EQ(array.toVector<float>(), expected.toVector<float>()) << key;
      return;
    }
  ADD_FAILURE() << "no parameter " << key;
}

// Only an update error becomes text; any other exception leaves this function and fails the test
// that called it. Success gives "loaded", which lets a table of cases treat both outcomes alike.
std::string loadFailure(const fs::path& dir, TinyModel& model, std::optional<Quantization> q = std::nullopt,
                        std::optional<PerLayerQuantization> perLayer = std::nullopt) {
  try {
    loadWeights(dir, model, q, perLayer, WeightFileSelection::automatic);
  } catch (const nn::UpdateError& e) {
    return e.what();
  }
  return "loaded";
}

}  // namespace

// ---- choosing the files -----------------------------------------------------

TEST(WeightFileChoice, PrefixesIndexAndSelectionDecideTheFiles) {
  struct Case {
    const char* label;
    std::vector<std::string> files;
    std::optional<std::string> index;
    WeightFileSelection selection;
    std::vector<std::string> expected;
  };
  // Deliberately out of order, with one name that lacks the "model" prefix: the expected lists
  // below are sorted, whatever order the files were created in.
  const std::vector<std::string> shards = {"model-00002-of-00002.safetensors", "consolidated.safetensors",
                                           "model-00001-of-00002.safetensors"};
  // With a usable index, the names b, a, b come out as a, b: each file once, sorted, and
  // consolidated.safetensors is left out. An index that names an absent file, no file or a path
  // outside the folder is dropped as a whole, and the prefix rules decide. That is why the
  // outside-path case yields model.safetensors and not a.safetensors, although the index names the
  // latter.
  const Case cases[] = {
      {"model prefix wins",
       shards,
       std::nullopt,
       WeightFileSelection::automatic,
       {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}},
      {"all files present",
       shards,
       std::nullopt,
       WeightFileSelection::allFilesPresent,
       {"consolidated.safetensors", "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}},
      {"weight prefix next",
       {"weights.safetensors", "extra.safetensors"},
       std::nullopt,
       WeightFileSelection::automatic,
       {"weights.safetensors"}},
      {"else every file",
       {"b.safetensors", "a.safetensors"},
       std::nullopt,
       WeightFileSelection::automatic,
       {"a.safetensors", "b.safetensors"}},
      {"only .safetensors, case-sensitive",
       {"model.SAFETENSORS", "model.bin", "w.safetensors", ".hidden.safetensors"},
       std::nullopt,
       WeightFileSelection::automatic,
       {".hidden.safetensors", "w.safetensors"}},
      {"usable index",
       {"consolidated.safetensors", "b.safetensors", "a.safetensors"},
       R"({"metadata":{"total_size":1},"weight_map":{"x":"b.safetensors","y":"a.safetensors","z":"b.safetensors"}})",
       WeightFileSelection::automatic,
       {"a.safetensors", "b.safetensors"}},
      {"index naming a missing file",
       shards,
       R"({"weight_map":{"x":"model-00001-of-00002.safetensors","y":"model-00003-of-00003.safetensors"}})",
       WeightFileSelection::automatic,
       {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}},
      {"index naming no file",
       {"consolidated.safetensors"},
       R"({"weight_map":{}})",
       WeightFileSelection::automatic,
       {"consolidated.safetensors"}},
      {"index naming a file outside the folder",
       {"a.safetensors", "model.safetensors"},
       R"({"weight_map":{"x":"/etc/passwd","y":"a.safetensors"}})",
       WeightFileSelection::automatic,
       {"model.safetensors"}},
      {"all files present ignores even a broken index",
       {"b.safetensors", "a.safetensors"},
       "{broken",
       WeightFileSelection::allFilesPresent,
       {"a.safetensors", "b.safetensors"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchFolder dir;
    for (const auto& f : c.files) touch(dir.path() / f);
    // Present in every case and expected in none: a folder whose name has the right extension, and
    // a file that has it only in the middle of its name.
    fs::create_directory(dir.path() / "sub.safetensors");
    touch(dir.path() / "nested.safetensors.d");
    if (c.index) touch(dir.path() / "model.safetensors.index.json", *c.index);
    auto urls = safetensorWeightURLs(dir.path(), c.selection);
    EXPECT_EQ(names(urls), c.expected);
    for (const auto& u : urls) EXPECT_EQ(u.parent_path(), dir.path());
  }
  // A missing folder gives an empty list, not an exception.
  EXPECT_TRUE(safetensorWeightURLs("/nonexistent/folder", WeightFileSelection::automatic).empty());
}

TEST(WeightFileChoice, AnIndexThatCannotBeDecodedEndsTheChoice) {
  struct Case {
    const char* index;
    DecodingError::Kind kind;
  };
  // Text that is not JSON is corrupted data, and an object without weight_map lacks a key. A
  // number in place of a file name and an array in place of the object are both type mismatches.
  const Case cases[] = {
      {"{not json", DecodingError::Kind::dataCorrupted},
      {R"({"metadata":{}})", DecodingError::Kind::keyNotFound},
      {R"({"weight_map":{"x":1}})", DecodingError::Kind::typeMismatch},
      {R"([1,2])", DecodingError::Kind::typeMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    ScratchFolder dir;
    // Without the index this file would be chosen, so the error shows that an undecodable index
    // does not fall back to the prefixes, unlike one that decodes but names unusable files.
    touch(dir.path() / "model.safetensors");
    touch(dir.path() / "model.safetensors.index.json", c.index);
    try {
      safetensorWeightURLs(dir.path(), WeightFileSelection::automatic);
      ADD_FAILURE() << "expected a decoding error";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), c.kind);
    }
  }
}

TEST(WeightFileChoice, AdditionalFilesAreAppendedOnceWhenPresent) {
  ScratchFolder dir;
  touch(dir.path() / "model.safetensors");
  touch(dir.path() / "projector.safetensors");
  // The folder has to exist for "sub/../model.safetensors" to resolve on disk.
  fs::create_directory(dir.path() / "sub");
  // Of the four extra names, the first does not exist, the third is the main file spelled
  // differently and the fourth repeats the projector, so just one file is added. Comparing the raw
  // strings would let both respellings through.
  auto urls = safetensorWeightURLs(
      dir.path(), WeightFileSelection::automatic,
      {"missing.safetensors", "projector.safetensors", "sub/../model.safetensors", "./projector.safetensors"});
  EXPECT_EQ(names(urls), (std::vector<std::string>{"model.safetensors", "projector.safetensors"}));
}

// ---- loading ------------------------------------------------------------------

TEST(WeightLoading, FullPrecisionAndBFloat16CheckpointsFillTheModel) {
  for (Dtype dtype : {Dtype::Float32, Dtype::BFloat16}) {
    SCOPED_TRACE(arrays::dtypeName(dtype));
    ScratchFolder dir;
    auto weights = fullWeights(dtype);
    // Two shards with an index, and a stray file that the index leaves out.
    std::map<std::string, Array> first(weights.begin(), std::next(weights.begin(), 2));
    // The map is sorted by key, so the first shard gets embed_tokens.weight and layers.0.weight,
    // and this one the remaining three.
    std::map<std::string, Array> second(std::next(weights.begin(), 2), weights.end());
    arrays::saveSafetensors(dir.path() / "model-00001-of-00002.safetensors", first, {{"format", "mlx"}});
    arrays::saveSafetensors(dir.path() / "model-00002-of-00002.safetensors", second);
    // Its name begins with "model", so choosing by prefix would take it in, and its tensor would
    // then be an unhandled key. The load succeeds only if the index decides.
    arrays::saveSafetensors(dir.path() / "model-extra.safetensors", {{"stray", randomArray({2}, 9)}});
    nlohmann::json index = {{"weight_map", nlohmann::json::object()}};
    for (const auto& [k, v] : first) index["weight_map"][k] = "model-00001-of-00002.safetensors";
    for (const auto& [k, v] : second) index["weight_map"][k] = "model-00002-of-00002.safetensors";
    touch(dir.path() / "model.safetensors.index.json", index.dump());

    TinyModel model(dtype);
    loadWeights(dir.path(), model, std::nullopt, std::nullopt, WeightFileSelection::automatic);
    for (const auto& [key, array] : weights) expectParameterEquals(model, key, array);
    // Only the first shard was saved with metadata, and it still reaches sanitize when the second
    // shard has none.
    EXPECT_EQ(model.metadataSeen, (std::map<std::string, std::string>{{"format", "mlx"}}));
    // The parameters look into the mapped files.
    for (const auto& [key, array] : model.flattenedParameters()) EXPECT_TRUE(array.buffer()->readOnly()) << key;
    EXPECT_EQ(model.layerType("layers.0"), "Linear");
  }
}

TEST(WeightLoading, SanitizeRenamesAndDropsTensorsBeforeInstalling) {
  ScratchFolder dir;
  std::map<std::string, Array> stored;
  // The range-for keeps the temporary map alive for the whole loop.
  for (auto& [k, v] : fullWeights()) stored["model." + k] = v;
  stored["model.rotary_emb.inv_freq"] = randomArray({8}, 7);
  arrays::saveSafetensors(dir.path() / "model.safetensors", stored);

  TinyModel model;
  // With no sanitizer set, the stored names keep their prefix and match no parameter, so
  // verification rejects them.
  EXPECT_THAT(loadFailure(dir.path(), model), testing::HasSubstr("unhandled keys: model."));

  // Drops the rotary tensor, which has no counterpart in the model, and cuts the six characters of
  // "model." from the other keys: "model.layers.1.bias" becomes "layers.1.bias". The cut is
  // unconditional, which works because each stored key was given that prefix above.
  model.sanitizer = [](WeightMap weights, const std::map<std::string, std::string>&) {
    WeightMap out;
    for (auto& [k, v] : weights)
      if (k.find("rotary_emb") == std::string::npos) out[k.substr(6)] = v;
    return out;
  };
  loadWeights(dir.path(), model, std::nullopt, std::nullopt, WeightFileSelection::automatic);
  expectParameterEquals(model, "layers.1.bias", stored.at("model.layers.1.bias"));
}

TEST(WeightLoading, VerificationNamesSurplusMissingAndMisshapedTensors) {
  struct Case {
    const char* label;
    std::function<void(std::map<std::string, Array>&)> change;
    std::vector<std::string> messageParts;
  };
  // Each change starts from a complete set of weights, so the message can only stem from that
  // change. The last case makes two changes and expects both in the same message, so verification
  // may not stop at the first problem.
  const Case cases[] = {
      {"surplus",
       [](auto& w) {
         w["layers.2.weight"] = randomArray({4, 4}, 1);
       },
       {"unhandled keys: layers.2.weight"}},
      {"missing", [](auto& w) { w.erase("layers.1.bias"); }, {"missing keys: layers.1.bias"}},
      {"mis-shaped",
       [](auto& w) { w["norm.weight"] = randomArray({kDims + 1}, 1); },
       {"mismatched shapes: norm.weight (expected (64), got (65))"}},
      {"all at once",
       [](auto& w) {
         w.erase("embed_tokens.weight");
         w["extra"] = randomArray({1}, 1);
       },
       {"unhandled keys: extra", "missing keys: embed_tokens.weight"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchFolder dir;
    auto weights = fullWeights();
    c.change(weights);
    arrays::saveSafetensors(dir.path() / "model.safetensors", weights);
    TinyModel model;
    std::string message = loadFailure(dir.path(), model);
    for (const auto& part : c.messageParts) EXPECT_THAT(message, testing::HasSubstr(part));
  }
  // A folder without weight files sets none of the parameters.
  ScratchFolder empty;
  // Having no files is not an error of its own; it shows up as every parameter missing, beginning
  // with the embedding.
  TinyModel model;
  EXPECT_THAT(loadFailure(empty.path(), model), testing::HasSubstr("missing keys: embed_tokens.weight"));
}

TEST(WeightLoading, LayersStoredQuantisedBecomeQuantisedLayers) {
  for (int bits : {4, 8}) {
    SCOPED_TRACE(bits);
    ScratchFolder dir;
    // All three layers that can be quantised are stored that way; norm.weight and layers.1.bias
    // stay float.
    auto weights = quantizedWeights({{"embed_tokens", {32, bits}}, {"layers.0", {32, bits}}, {"layers.1", {32, bits}}});
    arrays::saveSafetensors(dir.path() / "model.safetensors", weights);
    TinyModel model;
    Quantization q(32, bits);  // no mode named: affine
    loadWeights(dir.path(), model, q, std::nullopt, WeightFileSelection::automatic);
    EXPECT_EQ(model.layerType("embed_tokens"), "QuantizedEmbedding");
    EXPECT_EQ(model.layerType("layers.0"), "QuantizedLinear");
    // Casting a reference throws std::bad_cast if the layer was not swapped, so the test cannot go
    // on with a plain Linear.
    const auto& layer = dynamic_cast<const nn::QuantizedLinear&>(model.layer("layers.1"));
    EXPECT_EQ(layer.settings().bits, bits);
    EXPECT_EQ(layer.settings().groupSize, 32);
    EXPECT_EQ(layer.settings().mode, arrays::QuantizationMode::affine);
    // The quantised layer computes with the stored tensors.
    Array x = randomArray({1, kDims}, 11);
    // Does the layer's work by hand: x is 1 by 64 and the dequantised weight 32 by 64, so the
    // weight is transposed to 64 by 32 before the product, and the bias is added to the 1 by 32
    // result.
    Array expected = arrays::add(
        arrays::matmul(x,
                       arrays::swapaxes(arrays::dequantize(weights.at("layers.1.weight"), weights.at("layers.1.scales"),
                                                           weights.at("layers.1.biases"), 32, bits),
                                        0, 1)),
        weights.at("layers.1.bias"));
    auto got = layer(x).toVector<float>();
    auto want = expected.toVector<float>();
    ASSERT_EQ(got.size(), want.size());
    // The tolerance has a fixed and a relative part: a wanted value of 2 may be off by 0.05 + 0.04
    // = 0.09, while values near zero still get 0.05.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 0.05f + 0.02f * std::abs(want[i]));
  }
}

TEST(WeightLoading, PerLayerSettingsDecideEachLayer) {
  ScratchFolder dir;
  // layers.0 at 8 bits, the embedding at the 4-bit default, layers.1 kept in
  // full precision.
  arrays::saveSafetensors(dir.path() / "model.safetensors",
                          quantizedWeights({{"embed_tokens", {64, 4}}, {"layers.0", {32, 8}}}));
  PerLayerQuantization perLayer;
  // The default for layers without an entry of their own; here it reaches only the embedding, as
  // both linear layers have one.
  perLayer.quantization = Quantization(64, 4);
  perLayer.perLayerQuantization["layers.0"] = QuantizationOption::quantize(Quantization(32, 8));
  perLayer.perLayerQuantization["layers.1"] = QuantizationOption::skip();
  TinyModel model;
  // The plain quantisation plays no part once per-layer settings are given.
  loadWeights(dir.path(), model, Quantization(128, 2), perLayer, WeightFileSelection::automatic);
  // The 8 comes from the layer's own entry, the group size 64 below from the default. Had the
  // plain 128 and 2 been used, neither check would hold.
  EXPECT_EQ(dynamic_cast<const nn::QuantizedLinear&>(model.layer("layers.0")).settings().bits, 8);
  EXPECT_EQ(dynamic_cast<const nn::QuantizedEmbedding&>(model.layer("embed_tokens")).settings().groupSize, 64);
  EXPECT_EQ(model.layerType("layers.1"), "Linear");
}

TEST(WeightLoading, QuantisationSwapsOnlyWhereScalesAndSettingsMeet) {
  const auto quantised = quantizedWeights({{"layers.0", {32, 4}}});
  PerLayerQuantization skipLayer0;
  skipLayer0.quantization = Quantization(32, 4);
  skipLayer0.perLayerQuantization["layers.0"] = QuantizationOption::skip();
  // Still passed as a value, so it overrides the plain quantisation in the last case even though
  // it says nothing about any layer.
  PerLayerQuantization noDefault;  // no entry and no default: nothing is quantised

  struct Case {
    const char* label;
    std::map<std::string, Array> weights;
    std::optional<Quantization> quantization;
    std::optional<PerLayerQuantization> perLayer;
    std::string layer0Type;
    std::string failure;  // part of the update error, or "loaded"
  };
  // A layer is swapped only if the file has its scales and the settings cover it. Settings alone
  // leave a Linear that loads normally. Scales alone also leave a Linear, which has no parameters
  // for scales and biases, so verification reports both as unhandled.
  const Case cases[] = {
      {"settings without scales", fullWeights(), Quantization(32, 4), std::nullopt, "Linear", "loaded"},
      {"scales without settings: no walk", quantised, std::nullopt, std::nullopt, "Linear",
       "unhandled keys: layers.0.biases, layers.0.scales"},
      {"skipped layer keeps its float weight", quantised, std::nullopt, skipLayer0, "Linear",
       "unhandled keys: layers.0.biases, layers.0.scales"},
      {"per-layer without default or entry", quantised, Quantization(32, 4), noDefault, "Linear",
       "unhandled keys: layers.0.biases, layers.0.scales"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchFolder dir;
    arrays::saveSafetensors(dir.path() / "model.safetensors", c.weights);
    TinyModel model;
    EXPECT_THAT(loadFailure(dir.path(), model, c.quantization, c.perLayer), testing::HasSubstr(c.failure));
    // Checked after a failed load too, to tell a layer that was never swapped from one that was
    // swapped and then failed.
    EXPECT_EQ(model.layerType("layers.0"), c.layer0Type);
  }
}

TEST(WeightLoading, AdditionalFilesOverrideTensorsOfTheMainFiles) {
  ScratchFolder dir;
  arrays::saveSafetensors(dir.path() / "model.safetensors", fullWeights());
  // Has the shape of the stored bias but another seed, so the comparison tells which of the two
  // files won.
  Array replacement = randomArray({32}, 42);
  arrays::saveSafetensors(dir.path() / "projector.safetensors", {{"layers.1.bias", replacement}});
  ModelWithProjector model;
  // The absent name must be skipped without failing the load.
  model.files = {"projector.safetensors", "absent.safetensors"};
  loadWeights(dir.path(), model, std::nullopt, std::nullopt, WeightFileSelection::automatic);
  expectParameterEquals(model, "layers.1.bias", replacement);
  // Tensors that the extra file does not mention keep their values from the main file.
  expectParameterEquals(model, "layers.0.weight", fullWeights().at("layers.0.weight"));
}

TEST(WeightLoading, TheAsynchronousFormLoadsOffTheCallersThreadAndPassesErrorsOn) {
  ScratchFolder dir;
  arrays::saveSafetensors(dir.path() / "model.safetensors", fullWeights());
  TinyModel model;
  conc::MainExecutor main;
  conc::runMain(main, loadWeightsAsync(dir.path(), model, std::nullopt, std::nullopt, WeightFileSelection::automatic));
  // sanitize noted the thread it ran on; had the load run on the calling thread, the two ids would
  // be equal.
  EXPECT_NE(model.sanitizedOn, std::this_thread::get_id());
  expectParameterEquals(model, "norm.weight", fullWeights().at("norm.weight"));

  // The folder still holds a good model.safetensors, so only the broken index can make the second
  // load fail. The decoding error has to travel from the task back to the caller.
  touch(dir.path() / "model.safetensors.index.json", "{broken");
  TinyModel other;
  conc::MainExecutor secondMain;
  EXPECT_THROW(conc::runMain(secondMain, loadWeightsAsync(dir.path(), other, std::nullopt, std::nullopt,
                                                          WeightFileSelection::automatic)),
               DecodingError);
}

TEST(WeightLoading, AModelWithoutAModuleTreeIsRefused) {
  // Derives from the language model base alone, while TinyModel is also an nn::Module and so has
  // parameters to fill.
  struct Bare : BaseLanguageModel {};
  ScratchFolder dir;
  Bare model;
  // A model with a module tree would get an update error for missing keys from this empty folder;
  // here the exception is of another type, which sets the two refusals apart.
  EXPECT_THROW(loadWeights(dir.path(), model, std::nullopt, std::nullopt, WeightFileSelection::automatic),
               std::invalid_argument);
}

namespace {

// A language model that builds its inference state from the loaded weights.
class PreparingModel : public LanguageModel, public nn::Module {
 public:
  // One linear layer without bias, so the checkpoint needs the single key proj.weight.
  PreparingModel() { setChild("proj", std::make_shared<nn::Linear>(kDims, kDims, false)); }
  bool failPreparation = false;
  bool sawWeights = false;
  void prepare() override {
    // Noted before the possible throw, so the test can check in both runs that the weight was
    // installed by the time preparation began.
    sawWeights = child("proj")->parameter("weight").valid();
    if (failPreparation) throw std::runtime_error("cannot fuse the projections");
  }
  // The other overload, which takes an input; this test does not call it.
  PrepareResult prepare(const LMInput& input, Caches&, std::optional<LMOutput::State>,
                        const PrefillParameters&) override {
    return PrepareResult::tokens(input.text);
  }
};

}  // namespace

TEST(WeightLoading, InferenceStateIsPreparedAfterInstallingAndItsFailureOnlyLogged) {
  ScratchFolder dir;
  arrays::saveSafetensors(dir.path() / "model.safetensors", {{"proj.weight", randomArray({kDims, kDims}, 3)}});
  std::vector<LogRecord> records;
  // The sink holds a reference to the local records, so it must be replaced before they go out of
  // scope. The checks in the loop are EXPECT, not ASSERT, so that a failed one does not return
  // before the old sink is back.
  auto previous = setRuntimeLogSink([&](const LogRecord& r) { records.push_back(r); });
  for (bool fail : {false, true}) {
    PreparingModel model;
    model.failPreparation = fail;
    // Must hold in the failing run as well: the exception from prepare ends up in the log and the
    // load still returns normally.
    EXPECT_NO_THROW(loadWeights(dir.path(), model, std::nullopt, std::nullopt, WeightFileSelection::automatic));
    EXPECT_TRUE(model.sawWeights);
  }
  setRuntimeLogSink(previous);
  // Two loads leave one record, since the successful one logs nothing. ASSERT stops the test here
  // if the list is empty, before records[0] is read.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].message, testing::HasSubstr("cannot fuse the projections"));
}
