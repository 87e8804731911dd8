/*
 * Writes small adapter folders to scratch storage, reads them into containers and checks what
 * loading, fusing and unloading do to a test model. The tensors written to a folder are also kept
 * in memory, so the expected output can be worked out by hand on the unadapted model and compared
 * with what the adapted model gives. Expected values therefore have to be computed before a
 * container touches the model. The remaining tests cover refused models, broken folders, training
 * set-up and the dropping of compiled traces when layers are replaced.
 */
#include "AdapterTestModel.hpp"

#include <LMCommon/models/CompiledTrace.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/adapters/DoRALinear.hpp>
#include <LMCommon/adapters/LoRAContainer.hpp>
#include <LMCommon/adapters/LoRALinear.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace AdapterTesting;
using namespace LMCommon;
using testing::HasSubstr;

namespace {

// Writes the configuration and the weights in its constructor and keeps the same tensors in memory
// for computing expectations. Changing the map later does not change the file; a test that does so
// must save it again.
struct AdapterFolder {
  ScratchFolder folder;
  std::map<std::string, Array> tensors;

  // Rank-2 matrices for q_proj (and mlp when asked) of the given layers.
  AdapterFolder(const std::string& config, const std::vector<int>& layers, bool mlp = false, bool dora = false) {
    writeText(folder.path() / "adapter_config.json", config);
    // The seed starts at the same value for every folder, so two folders built with the same
    // arguments hold identical tensors. A test that needs two different adapters has to redraw one
    // of them.
    std::uint64_t seed = 100;
    for (int layer : layers)
      for (std::string key :
           mlp ? std::vector<std::string>{"self_attn.q_proj", "mlp"} : std::vector<std::string>{"self_attn.q_proj"}) {
        const std::string prefix = "layers." + std::to_string(layer) + "." + key + ".";
        tensors[prefix + "lora_a"] = scaledRandomArray({width, 2}, seed++, 0.3f);
        tensors[prefix + "lora_b"] = scaledRandomArray({2, width}, seed++, 0.3f);
        // Magnitudes exist only for DoRA: one value per output row, made of small random values
        // shifted by 1.
        if (dora) tensors[prefix + "m"] = arrays::add(scaledRandomArray({width}, seed++, 0.1f), Array(1.0f));
      }
    arrays::saveSafetensors(folder.path() / "adapters.safetensors", tensors);
  }
  const std::filesystem::path& path() const { return folder.path(); }
};

// The keys are pasted in as raw JSON, so a caller can pass an array or the bare word null. With
// the defaults, loraConfig(2) gives num_layers 2, type lora, rank 2, scale 0.5 and the single key
// self_attn.q_proj. The rank has to stay at 2 to match the matrices AdapterFolder writes.
std::string loraConfig(int numLayers, const std::string& keys = R"(["self_attn.q_proj"])",
                       const std::string& type = "lora") {
  return R"({"num_layers": )" + std::to_string(numLayers) + R"(, "fine_tune_type": ")" + type +
         R"(", "lora_parameters": {"rank": 2, "scale": 0.5, "keys": )" + keys + "}}";
}

// The model's output with the adapter of `folder` added by hand to the named
// layers' q_proj (and mlp).
Array handComputed(AdapterModel& model, const AdapterFolder& folder, const Array& x, const std::vector<int>& layers,
                   bool mlp = false) {
  // The blocks run as they stand in the model, so this must be called before the adapter is
  // loaded; otherwise the update would be counted twice.
  Array h = x;
  auto blocks = model.blocks();
  for (int i = 0; i < static_cast<int>(blocks.size()); ++i) {
    Array next = AdapterModel::step(*blocks[i], h);
    if (std::find(layers.begin(), layers.end(), i) != layers.end())
      for (std::string key :
           mlp ? std::vector<std::string>{"self_attn.q_proj", "mlp"} : std::vector<std::string>{"self_attn.q_proj"}) {
        const std::string prefix = "layers." + std::to_string(i) + "." + key + ".";
        // The update is computed from h, the input of the block, and not from next, because both
        // projections are taken to read that input. The shapes run {n, width} by {width, 2} by {2,
        // width}, which gives {n, width} again.
        Array update = arrays::matmul(arrays::matmul(h, folder.tensors.at(prefix + "lora_a")),
                                      folder.tensors.at(prefix + "lora_b"));
        // The factor 0.5 repeats the scale written by loraConfig; changing one without the other
        // breaks the expectations.
        next = arrays::add(next, arrays::multiply(Array(0.5f), update));
      }
    h = next;
  }
  return h;
}

std::string typeAt(AdapterModel& model, int layer, const std::string& path) {
  return model.projection(layer, path).typeName();
}

}  // namespace

// A layer count of 2 on the three-layer model selects the last two layers, 1 and 2, which is why
// layer 0 stays a plain Linear. In the adapted layers only the named key changes, so v_proj stays
// Linear as well.
TEST(LoRAContainer, LoadingAddsTheLowRankUpdateFusingKeepsItAndUnloadingRestoresTheModel) {
  AdapterFolder folder(loraConfig(2), {1, 2});
  AdapterModel model;
  const Array x = scaledRandomArray({3, width}, 50, 1.0f);
  const Array original = model.callAsFunction(x, nullptr);
  const Array expected = handComputed(model, folder, x, {1, 2});

  LoRAContainer adapter = LoRAContainer::from(folder.path());
  EXPECT_EQ(adapter.configuration().numLayers, 2);
  adapter.load(model);
  EXPECT_EQ(typeAt(model, 0, "self_attn.q_proj"), "Linear");
  EXPECT_EQ(typeAt(model, 2, "self_attn.q_proj"), "LoRALinear");
  EXPECT_EQ(typeAt(model, 2, "self_attn.v_proj"), "Linear");
  expectClose(model.callAsFunction(x, nullptr), expected);

  adapter.unload(model);
  EXPECT_EQ(typeAt(model, 2, "self_attn.q_proj"), "Linear");
  // Equality is exact here. Unloading has to bring back the base weights themselves, since
  // subtracting the update again would leave rounding differences.
  EXPECT_TRUE(allEqual(model.callAsFunction(x, nullptr), original));

  // The same container is used a second time, so loading and unloading must leave its own tensors
  // intact.
  adapter.fuse(model);
  EXPECT_EQ(typeAt(model, 2, "self_attn.q_proj"), "Linear");
  expectClose(model.callAsFunction(x, nullptr), expected);
  // A fused model holds no adapter layers: unloading changes nothing.
  adapter.unload(model);
  expectClose(model.callAsFunction(x, nullptr), expected);
}

TEST(LoRAContainer, DefaultKeysLayerCountsAndNonLinearKeys) {
  // Models built with the same arguments start with the same weights, so the output of this one
  // stands for the unadapted result of the separate model at the end of the test.
  AdapterModel reference;
  const Array x = scaledRandomArray({2, width}, 51, 1.0f);
  const Array original = reference.callAsFunction(x, nullptr);
  struct Case {
    std::string config;
    std::vector<int> layers;
    bool mlp;
  };
  // With null keys the model's own default keys apply, and these also include v_proj. The folder
  // has no tensors for v_proj, so its adapter keeps the zero B matrix it was created with and adds
  // nothing to the expected output. In the second case norm and self_attn name modules that are
  // not linear layers.
  const std::vector<Case> cases{
      {loraConfig(10, "null"), {0, 1, 2}, true},  // defaults; more layers than the model has
      {loraConfig(3, R"(["self_attn.q_proj", "norm", "self_attn"])"), {0, 1, 2}, false},  // others skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    AdapterFolder folder(c.config, c.layers, c.mlp);
    AdapterModel model;
    const Array expected = handComputed(model, folder, x, c.layers, c.mlp);
    // The container is a temporary that is gone before the model runs, so the adapted layers must
    // not depend on it staying alive.
    LoRAContainer::from(folder.path()).load(model);
    expectClose(model.callAsFunction(x, nullptr), expected);
    EXPECT_EQ(typeAt(model, 0, "norm"), "Module");
  }

  // None adapted, and no tensors to place.
  AdapterFolder none(loraConfig(0), {});
  AdapterModel model;
  LoRAContainer::from(none.path()).load(model);
  EXPECT_EQ(typeAt(model, 2, "self_attn.q_proj"), "Linear");
  EXPECT_TRUE(allEqual(model.callAsFunction(x, nullptr), original));
}

// The two configurations miss layer 0 for different reasons. An empty key list selects no layer at
// all, unlike null, which selects the defaults; a layer count of 1 reaches only layer 2. The
// tensors of layer 0 then have no parameter to go to, and the load must report this instead of
// dropping them.
TEST(LoRAContainer, TensorsThatLandOnNoParameterFailTheLoad) {
  for (const auto& config : {loraConfig(3, "[]"), loraConfig(1)}) {
    SCOPED_TRACE(config);
    // Layer 0 is not adapted by either configuration.
    AdapterFolder folder(config, {0});
    AdapterModel model;
    try {
      LoRAContainer::from(folder.path()).load(model);
      FAIL() << "the load succeeded";
    } catch (const arrays::nn::UpdateError& e) {
      // The message has to carry the full dotted path of the tensor, so that a user can find the
      // entry that did not fit.
      EXPECT_THAT(e.what(), HasSubstr("layers.0.self_attn.q_proj.lora_a"));
    }
  }
}

TEST(LoRAContainer, LoadingAgainReplacesTheAdapterInsteadOfStackingIt) {
  AdapterFolder first(loraConfig(3), {0, 1, 2});
  AdapterFolder second(loraConfig(3), {0, 1, 2});
  // Both folders came out of the constructor with the same tensors. The second set is redrawn from
  // seed 900 and the file is overwritten, so that a leftover or stacked first adapter would show
  // up as a different output.
  second.tensors.clear();
  std::uint64_t seed = 900;
  for (int i = 0; i < 3; ++i) {
    const std::string prefix = "layers." + std::to_string(i) + ".self_attn.q_proj.";
    second.tensors[prefix + "lora_a"] = scaledRandomArray({width, 2}, seed++, 0.3f);
    second.tensors[prefix + "lora_b"] = scaledRandomArray({2, width}, seed++, 0.3f);
  }
  arrays::saveSafetensors(second.path() / "adapters.safetensors", second.tensors);

  AdapterModel model;
  const Array x = scaledRandomArray({2, width}, 52, 1.0f);
  // Computed while the model is still unadapted, and from the second folder alone: nothing of the
  // first adapter may remain after the second load.
  const Array expected = handComputed(model, second, x, {0, 1, 2});
  LoRAContainer::from(first.path()).load(model);
  LoRAContainer secondAdapter = LoRAContainer::from(second.path());
  secondAdapter.load(model);
  expectClose(model.callAsFunction(x, nullptr), expected);
  // Fusing over a loaded adapter gives what fusing into the base model does.
  secondAdapter.fuse(model);
  expectClose(model.callAsFunction(x, nullptr), expected);
}

TEST(LoRAContainer, AdaptsQuantisedModelsAndDoRAFolders) {
  const Array x = scaledRandomArray({2, width}, 53, 1.0f);
  {
    AdapterFolder folder(loraConfig(1), {2});
    AdapterModel model(3, true);
    const Array original = model.callAsFunction(x, nullptr);
    const Array expected = handComputed(model, folder, x, {2});
    LoRAContainer adapter = LoRAContainer::from(folder.path());
    adapter.load(model);
    EXPECT_EQ(typeAt(model, 2, "self_attn.q_proj"), "QLoRALinear");
    // The tolerance of 2e-2 leaves room for rounding in the quantised product, which the hand
    // computation passes through on the unadapted layer.
    expectClose(model.callAsFunction(x, nullptr), expected, 2e-2f);
    adapter.unload(model);
    EXPECT_EQ(typeAt(model, 2, "self_attn.q_proj"), "QuantizedLinear");
    // Exact equality shows that the packed base comes back as it was and is not quantised a second
    // time.
    EXPECT_TRUE(allEqual(model.callAsFunction(x, nullptr), original));
  }
  {
    AdapterFolder folder(loraConfig(1, R"(["self_attn.q_proj"])", "dora"), {2}, false, true);
    AdapterModel model;
    LoRAContainer adapter = LoRAContainer::from(folder.path());
    adapter.load(model);
    // The cast to a reference throws std::bad_cast if the layer has another type, so a wrong
    // replacement fails the test at this point.
    auto& layer = dynamic_cast<DoRALinear&>(model.projection(2, "self_attn.q_proj"));
    // A new DoRA layer takes its magnitudes from the base weight. Finding the folder's values here
    // shows that loading replaced them.
    EXPECT_TRUE(allEqual(layer.magnitude(), folder.tensors.at("layers.2.self_attn.q_proj.m")));
    const Array loaded = model.callAsFunction(x, nullptr);
    adapter.fuse(model);
    EXPECT_EQ(typeAt(model, 2, "self_attn.q_proj"), "Linear");
    // No result is worked out by hand for DoRA in this test; the fused layer only has to agree
    // with the loaded one. The formula itself is checked in the layer tests.
    expectClose(model.callAsFunction(x, nullptr), loaded);
  }
}

TEST(LoRAContainer, CreatingFromAModelLeavesOnlyTheAdapterMatricesTrainable) {
  AdapterModel model;
  LoRAConfiguration configuration(2, LoRAConfiguration::FineTuneType::lora,
                                  LoRAConfiguration::LoRAParameters(4, 1.0f, 0.0f, std::vector<std::string>{"mlp"}));
  // Creating a container from a model changes that model: it puts adapter layers in place and
  // freezes the rest. Two of three layers are adapted, so layers 1 and 2 give two matrices each,
  // four trainable keys in all.
  LoRAContainer adapter = LoRAContainer::from(model, configuration);
  std::vector<std::string> trainable;
  for (auto& [key, array] : model.trainableParameters()) trainable.push_back(key);
  EXPECT_EQ(trainable, (std::vector<std::string>{"layers.1.mlp.lora_a", "layers.1.mlp.lora_b", "layers.2.mlp.lora_a",
                                                 "layers.2.mlp.lora_b"}));
  std::vector<std::string> captured;
  for (auto& [key, array] : arrays::nn::flatten(adapter.parameters())) captured.push_back(key);
  EXPECT_EQ(captured, trainable);
  EXPECT_EQ(adapter.configuration(), configuration);

  // The captured adapter loads into a fresh model of the same class.
  AdapterModel other;
  EXPECT_NO_THROW(adapter.load(other));
  EXPECT_EQ(typeAt(other, 1, "mlp"), "LoRALinear");
}

TEST(LoRAContainer, ModelsWithoutAdapterSupportAreRefusedUntouched) {
  AdapterFolder folder(loraConfig(1), {0});
  LoRAContainer adapter = LoRAContainer::from(folder.path());
  PlainModel model;
  // Each closure must throw by itself, so the three ways into the container are tested separately
  // on one shared model.
  for (auto operation :
       std::vector<std::function<void()>>{[&] { adapter.load(model); }, [&] { adapter.fuse(model); },
                                          [&] { LoRAContainer::from(model, adapter.configuration()); }}) {
    try {
      operation();
      FAIL() << "accepted a model without adapter support";
    } catch (const ModelAdapterError& e) {
      EXPECT_EQ(e.kind(), ModelAdapterError::Kind::incompatibleModelType);
    }
  }
  // Unloading is the exception: on a model without adapter support it does nothing and does not
  // throw.
  adapter.unload(model);
  EXPECT_EQ(model.child("proj")->typeName(), "Linear");
  // The one parameter is still trainable, so the refused creation stopped before it froze
  // anything.
  EXPECT_EQ(model.trainableParameters().size(), 1u);
}

TEST(LoRAContainer, FolderErrorsPassOut) {
  ScratchFolder empty;
  // The errors follow the order of reading. A missing configuration fails first; once that file is
  // there, the missing weights are reported.
  EXPECT_THROW(LoRAContainer::from(empty.path()), std::filesystem::filesystem_error);
  writeText(empty.path() / "adapter_config.json", loraConfig(1));
  EXPECT_THROW(LoRAContainer::from(empty.path()), arrays::SafetensorsError);
  writeText(empty.path() / "adapter_config.json", "{\"num_layers\": 1,}");
  // The weights are still missing, so a DecodingError shows that the configuration is decoded
  // before the weights are opened.
  EXPECT_THROW(LoRAContainer::from(empty.path()), DecodingError);
}

namespace {

// The adapter test model holding one compiled trace over its blocks.
class TracedAdapterModel : public AdapterModel, public CompiledTraceHolding {
 public:
  // The first function lists the modules the trace depends on, and the second is the computation
  // that gets traced. The list holds raw pointers, so the model has to keep its blocks alive.
  CompiledTrace<TracedAdapterModel> trace{[](TracedAdapterModel& model) {
                                            std::vector<const Module*> modules;
                                            for (const auto& block : model.blocks()) modules.push_back(block.get());
                                            return modules;
                                          },
                                          [](TracedAdapterModel& model, const std::vector<Array>& x) {
                                            return std::vector<Array>{model.callAsFunction(x[0], nullptr)};
                                          }};
  // Handing out the address of the member lets a container reach the trace and invalidate it after
  // replacing layers.
  std::vector<CompiledTraceInvalidating*> compiledTraceItems() override { return {&trace}; }
};

}  // namespace

TEST(LoRAContainer, ReplacingLayersDropsCompiledTracesAndOnlyThen) {
  TracedAdapterModel model;
  const Array x = scaledRandomArray({1, width}, 5);
  // A failed ASSERT inside this lambda leaves only the lambda, and the test body carries on after
  // it.
  const auto compileTrace = [&] {
    model.trace(model, x);
    ASSERT_TRUE(model.trace.isCompiled());
  };
  using Parameters = LoRAConfiguration::LoRAParameters;
  const LoRAConfiguration matchesNothing(2, LoRAConfiguration::FineTuneType::lora,
                                         Parameters(2, 1.0f, 0.0f, std::vector<std::string>{"no_such_layer"}));
  compileTrace();
  // The key matches no layer, so nothing is replaced and the compiled trace stays valid.
  LoRAContainer::from(model, matchesNothing);
  EXPECT_TRUE(model.trace.isCompiled());

  const LoRAConfiguration configuration(2, LoRAConfiguration::FineTuneType::lora,
                                        Parameters(2, 1.0f, 0.0f, std::vector<std::string>{"mlp"}));
  LoRAContainer adapter = LoRAContainer::from(model, configuration);
  EXPECT_FALSE(model.trace.isCompiled());
  // The trace has to be compiled again first. It was already dropped by the creation above, and
  // the check after fusing would otherwise prove nothing.
  compileTrace();
  adapter.fuse(model);
  EXPECT_FALSE(model.trace.isCompiled());
}
