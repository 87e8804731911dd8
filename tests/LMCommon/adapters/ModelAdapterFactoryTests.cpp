#include "shared/RunTask.hpp"
#include "AdapterTestModel.hpp"

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/adapters/LoRAContainer.hpp>
#include <LMCommon/adapters/ModelAdapterFactory.hpp>

#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace AdapterTesting;
using namespace LMCommon;
using testing::HasSubstr;

namespace {

// The extra text goes straight after the last field, so it must begin with a comma. Rank 2 and
// alpha 3 give the scale 3 / 2 = 1.5 expected below.
std::string peftConfig(const std::string& extra = "") {
  return R"({"r": 2, "lora_alpha": 3, "target_modules": ["q_proj", "v_proj"])" + extra + "}";
}

std::vector<std::string> flatKeys(const arrays::nn::ParameterTree& tree) {
  std::vector<std::string> keys;
  for (auto& [key, array] : arrays::nn::flatten(tree)) keys.push_back(key);
  return keys;
}

// Returns the caught error so that the caller can look at its kind and payload; exceptions of
// other types pass through. ADD_FAILURE is used because FAIL would return without a value, so a
// call that throws nothing is recorded as failed and still yields an error object.
ModelAdapterError adapterError(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const ModelAdapterError& e) {
    return e;
  }
  ADD_FAILURE() << "no ModelAdapterError";
  return ModelAdapterError::incompatibleModelType();
}

// An adapter that records its calls and can be told to fail its load.
class ScriptedAdapter : public ModelAdapter {
 public:
  // The adapter interface is const throughout, so recording a call needs a mutable member.
  mutable std::vector<std::string> calls;
  bool failLoad = false;
  void load(LanguageModel&) const override {
    // The call is recorded before the throw, so a failed load still appears in the list.
    calls.push_back("load");
    if (failLoad) throw std::runtime_error("load failed");
  }
  void fuse(LanguageModel&) const override { calls.push_back("fuse"); }
  void unload(LanguageModel&) const noexcept override { calls.push_back("unload"); }
};

class FakeDownloader : public Downloader {
 public:
  std::filesystem::path folder;
  std::vector<std::string> requests;
  // The arguments are taken by value, which keeps them alive inside the coroutine whenever its
  // body runs.
  conc::Task<std::filesystem::path> download(std::string id, std::optional<std::string> revision,
                                             std::vector<std::string> patterns, bool useLatest,
                                             ProgressHandler progress) override {
    // One string holds the whole request, such as "org/adapter@v2 latest *.safetensors". Only the
    // first pattern is recorded, and the list must not be empty.
    requests.push_back(id + "@" + revision.value_or("") + (useLatest ? " latest" : "") + " " + patterns.front());
    if (progress) progress(Progress{1, 1});
    co_return folder;
  }
};

}  // namespace

TEST(PEFTAdapters, ConvertsNamesTransposesMatricesAndCollectsKeys) {
  ScratchFolder folder;
  writeText(folder.path() / "adapter_config.json", peftConfig(R"(, "lora_dropout": 0.05)"));
  // PEFT stores A as {rank, in} and B as {out, rank}, the transpose of what the adapter layers
  // use. The magnitude vector and the bias are in the file to show that the conversion leaves them
  // out: eight tensors go in and six come out.
  std::map<std::string, Array> stored{
      {"base_model.model.model.layers.2.self_attn.q_proj.lora_A.weight", scaledRandomArray({2, width}, 1, 0.3f)},
      {"base_model.model.model.layers.2.self_attn.q_proj.lora_B.weight", scaledRandomArray({width, 2}, 2, 0.3f)},
      {"model.layers.1.mlp.lora_A.weight", scaledRandomArray({2, width}, 3, 0.3f)},  // without the prefix
      {"model.layers.1.mlp.lora_B.weight", scaledRandomArray({width, 2}, 4, 0.3f)},
      {"base_model.model.model.layers.1.self_attn.q_proj.lora_A.weight", scaledRandomArray({2, width}, 5, 0.3f)},
      {"base_model.model.model.layers.1.self_attn.q_proj.lora_B.weight", scaledRandomArray({width, 2}, 6, 0.3f)},
      {"base_model.model.model.layers.2.self_attn.q_proj.lora_magnitude_vector", scaledRandomArray({width}, 7)},
      {"base_model.model.model.layers.2.self_attn.q_proj.bias", scaledRandomArray({width}, 8)},
  };
  arrays::saveSafetensors(folder.path() / "adapter_model.safetensors", stored);

  LoRAContainer adapter = LoRAContainer::fromPEFT(folder.path(), 2);
  const auto& c = adapter.configuration();
  EXPECT_EQ(c.numLayers, 2);
  EXPECT_EQ(c.fineTuneType, LoRAConfiguration::FineTuneType::lora);
  EXPECT_EQ(c.loraParameters.rank, 2);
  EXPECT_FLOAT_EQ(c.loraParameters.scale, 1.5f);
  EXPECT_FLOAT_EQ(c.loraParameters.dropout, 0.05f);
  // The keys come from the tensor names and not from target_modules: mlp appears although the
  // configuration does not list it, and v_proj is absent because it has no tensors. The q_proj
  // matrices of layers 1 and 2 give one key.
  EXPECT_EQ(c.loraParameters.keys, (std::vector<std::string>{"mlp", "self_attn.q_proj"}));
  // The base_model.model. prefix is removed where present, and the ending lora_A.weight becomes
  // lora_a, so both spellings in the file lead to the same form of name.
  EXPECT_EQ(
      flatKeys(adapter.parameters()),
      (std::vector<std::string>{"model.layers.1.mlp.lora_a", "model.layers.1.mlp.lora_b",
                                "model.layers.1.self_attn.q_proj.lora_a", "model.layers.1.self_attn.q_proj.lora_b",
                                "model.layers.2.self_attn.q_proj.lora_a", "model.layers.2.self_attn.q_proj.lora_b"}));

  // Loaded into a model, it adds scale · (x Aᵀ) Bᵀ of the stored matrices.
  AdapterModel model(3, false, true);
  const Array x = scaledRandomArray({2, width}, 9, 1.0f);
  Array h = x;
  auto blocks = model.blocks();
  for (int i = 0; i < 3; ++i) {
    Array next = AdapterModel::step(*blocks[i], h);
    for (std::string key : {"self_attn.q_proj", "mlp"}) {
      std::string a = "model.layers." + std::to_string(i) + "." + key + ".lora_A.weight";
      std::string b = "model.layers." + std::to_string(i) + "." + key + ".lora_B.weight";
      // The matrices of mlp were stored without the prefix and those of q_proj with it, so the
      // short name is tried first. Layer 0 has neither and is passed over.
      if (!stored.count(a)) a = "base_model.model." + a, b = "base_model.model." + b;
      if (!stored.count(a)) continue;
      // The stored matrices are used here in their original layout, so this check does not depend
      // on the transposing done by the conversion.
      Array update =
          arrays::matmul(arrays::matmul(h, arrays::transpose(stored.at(a))), arrays::transpose(stored.at(b)));
      next = arrays::add(next, arrays::multiply(Array(1.5f), update));
    }
    h = next;
  }
  // Loaded models are in evaluation mode, where the dropout passes values on.
  model.train(false);
  adapter.load(model);
  expectClose(model.callAsFunction(x, nullptr), h);
}

TEST(PEFTAdapters, KeysNeedALayersIndexAfterTheFirstPart) {
  ScratchFolder folder;
  writeText(folder.path() / "adapter_config.json", peftConfig());
  std::map<std::string, Array> stored;
  // The first four paths give no key: nothing stands before layers, the index is not a number,
  // nothing follows the index, or there is no layers part. The last two both end in mlp.up, so a
  // single key remains.
  for (std::string path :
       {"layers.0.q", "model.layers.x.q", "model.layers.3", "lm_head", "a.b.layers.7.mlp.up", "c.layers.1.mlp.up"})
    for (std::string end : {".lora_A.weight", ".lora_B.weight"}) stored[path + end] = arrays::zeros({2, 4});
  arrays::saveSafetensors(folder.path() / "adapter_model.safetensors", stored);
  LoRAContainer adapter = LoRAContainer::fromPEFT(folder.path(), 1);
  EXPECT_EQ(adapter.configuration().loraParameters.keys, std::vector<std::string>{"mlp.up"});
  // Six paths with two matrices each make 12 tensors. Those that give no key are still converted
  // and kept.
  EXPECT_EQ(arrays::nn::flatten(adapter.parameters()).size(), 12u);
  // The stored {2, 4} zeros come out as {4, 2}, which shows the transposing by shape alone.
  EXPECT_EQ(arrays::nn::flatten(adapter.parameters())[0].second.shape(), (arrays::Shape{4, 2}));
}

TEST(PEFTAdapters, OnlyPlainLoRAIsAccepted) {
  ScratchFolder folder;  // no weights file: the type checks come first
  writeText(folder.path() / "adapter_config.json", peftConfig(R"(, "peft_type": "IA3")"));
  ModelAdapterError e = adapterError([&] { LoRAContainer::fromPEFT(folder.path(), 1); });
  EXPECT_EQ(e.kind(), ModelAdapterError::Kind::unsupportedAdapterType);
  EXPECT_EQ(e.payload(), "PEFT adapter type IA3 (only LORA is supported)");

  // The spelling "LoRA" passes the type check, which ignores case, and the folder is then refused
  // for use_dora.
  writeText(folder.path() / "adapter_config.json", peftConfig(R"(, "peft_type": "LoRA", "use_dora": true)"));
  EXPECT_EQ(adapterError([&] { LoRAContainer::fromPEFT(folder.path(), 1); }).payload(), "PEFT LORA with use_dora=true");

  writeText(folder.path() / "adapter_config.json", peftConfig(R"(, "peft_type": "lora")"));
  // This configuration passes both checks, so reading goes on to the weights file, which does not
  // exist.
  EXPECT_THROW(LoRAContainer::fromPEFT(folder.path(), 1), arrays::SafetensorsError);
  // The scale is lora_alpha divided by r, so a rank of 0 has no usable scale. The error comes from
  // the configuration, before the missing weights are noticed.
  writeText(folder.path() / "adapter_config.json", R"({"r": 0, "lora_alpha": 3, "target_modules": []})");
  EXPECT_THROW(LoRAContainer::fromPEFT(folder.path(), 1), DecodingError);
}

TEST(ModelAdapterFactory, ChoosesTheReaderByTheExactFineTuneType) {
  ScratchFolder folder;
  writeText(folder.path() / "adapter_config.json",
            R"({"num_layers": 1, "fine_tune_type": "dora", "lora_parameters": {"rank": 2, "scale": 1.0}})");
  // A weights file without tensors is enough, because this test only looks at which reader is
  // chosen.
  arrays::saveSafetensors(folder.path() / "adapters.safetensors", std::map<std::string, Array>{});
  FakeDownloader downloader;
  auto adapter = runTask(ModelAdapterFactory::shared().load(downloader, ModelConfiguration(folder.path())));
  ASSERT_NE(dynamic_cast<LoRAContainer*>(adapter.get()), nullptr);
  // A configuration that names a local folder must not cause a download.
  EXPECT_TRUE(downloader.requests.empty());

  // A repository is fetched first.
  downloader.folder = folder.path();
  std::vector<double> progress;
  adapter = runTask(
      ModelAdapterFactory::shared().load(downloader, ModelConfiguration(std::string("org/adapter"), "v2"), true,
                                         [&](const Progress& p) { progress.push_back(p.fractionCompleted()); }));
  EXPECT_NE(adapter, nullptr);
  EXPECT_EQ(downloader.requests, std::vector<std::string>{"org/adapter@v2 latest *.safetensors"});
  EXPECT_EQ(progress, std::vector<double>{1.0});

  // Unlike the PEFT reader, the factory compares the type exactly, so "LoRA" is unsupported
  // although "lora" is known.
  writeText(folder.path() / "adapter_config.json", R"({"fine_tune_type": "LoRA"})");
  ModelAdapterError e =
      adapterError([&] { runTask(ModelAdapterFactory::shared().load(downloader, ModelConfiguration(folder.path()))); });
  EXPECT_EQ(e.kind(), ModelAdapterError::Kind::unsupportedAdapterType);
  EXPECT_EQ(e.payload(), "LoRA");

  writeText(folder.path() / "adapter_config.json", R"({"num_layers": 1})");
  // A missing type is an error in the configuration file and is kept apart from a type that is
  // present but unsupported.
  EXPECT_THROW(runTask(ModelAdapterFactory::shared().load(downloader, ModelConfiguration(folder.path()))),
               DecodingError);
}

TEST(ModelAdapterFactory, RegistriesTakeNewTypesAndCreatorsRunOutsideTheLock) {
  auto registry = std::make_shared<ModelAdapterTypeRegistry>();
  // A new registry knows no types, not even lora. The lookup fails before the path is used, so the
  // folder need not exist.
  EXPECT_EQ(adapterError([&] { registry->createAdapter("/nowhere", "lora"); }).payload(), "lora");
  auto made = std::make_shared<ScriptedAdapter>();
  // The creator registers another type while it is running. If the registry held its lock during
  // the call, this could block forever.
  registry->registerAdapterType("custom", [&](const std::filesystem::path&) -> std::shared_ptr<ModelAdapter> {
    // A creator may use the registry itself.
    registry->registerAdapterType("later", [&](const std::filesystem::path&) { return made; });
    return made;
  });
  EXPECT_EQ(registry->createAdapter("/x", "custom"), made);
  EXPECT_EQ(registry->createAdapter("/x", "later"), made);
  ModelAdapterFactory factory(registry);
  // The factory shares the registry it was given and makes no copy, so types registered later are
  // visible to it.
  EXPECT_EQ(&factory.registry(), registry.get());
}

TEST(ModelAdapterOperations, PrepareTheModelAgainAfterEveryChange) {
  AdapterModel model;
  ScriptedAdapter adapter;
  load(model, adapter);
  fuse(model, adapter);
  unload(model, adapter);
  EXPECT_EQ(adapter.calls, (std::vector<std::string>{"load", "fuse", "unload"}));
  EXPECT_EQ(model.preparations, 3);

  adapter.failLoad = true;
  EXPECT_THROW(load(model, adapter), std::runtime_error);
  // A load that fails halfway may have changed some layers already, so the model is prepared again
  // in this case too.
  EXPECT_EQ(model.preparations, 4);
}

TEST(ModelAdapterOperations, PerformAlwaysRemovesTheAdapter) {
  AdapterModel model;
  ScriptedAdapter adapter;
  // The body returns the number of calls recorded so far. The value 1 shows that it runs after the
  // load and before the unload, and that its result is handed back.
  EXPECT_EQ(perform(model, adapter, [&] { return adapter.calls.size(); }), 1u);
  EXPECT_EQ(adapter.calls, (std::vector<std::string>{"load", "unload"}));

  adapter.calls.clear();
  EXPECT_THROW(perform(model, adapter, [] { throw std::logic_error("body failed"); }), std::logic_error);
  EXPECT_EQ(adapter.calls, (std::vector<std::string>{"load", "unload"}));

  adapter.calls.clear();
  adapter.failLoad = true;
  bool ran = false;
  // When the load fails the body is skipped, yet the unload still runs to remove whatever was put
  // in place.
  EXPECT_THROW(perform(model, adapter, [&] { ran = true; }), std::runtime_error);
  EXPECT_FALSE(ran);
  EXPECT_EQ(adapter.calls, (std::vector<std::string>{"load", "unload"}));

  adapter.calls.clear();
  adapter.failLoad = false;
  std::function<conc::Task<int>()> body = []() -> conc::Task<int> { co_return 7; };
  // The asynchronous form must keep the adapter loaded until the awaited body has finished, and
  // only then unload it.
  EXPECT_EQ(runTask(perform<int>(model, adapter, body)), 7);
  std::function<conc::Task<void>()> failing = []() -> conc::Task<void> {
    throw std::logic_error("async body failed");
    // This line is never reached, but it makes the lambda a coroutine. The exception is then
    // stored in the task and appears when the task is awaited, not when the function is called.
    co_return;
  };
  EXPECT_THROW(runTask(perform<void>(model, adapter, failing)), std::logic_error);
  EXPECT_EQ(adapter.calls, (std::vector<std::string>{"load", "unload", "load", "unload"}));
}

TEST(ModelAdapterOperations, RealAdapterRoundTripThroughTheModelOperations) {
  ScratchFolder folder;
  writeText(folder.path() / "adapter_config.json",
            R"({"num_layers": 3, "fine_tune_type": "lora", "lora_parameters": {"rank": 2, "scale": 1.0}})");
  // The configuration names no keys, so the defaults apply in all three layers. Only the mlp of
  // layer 0 has stored matrices; the other adapters keep their zero B and change nothing.
  arrays::saveSafetensors(folder.path() / "adapters.safetensors",
                          {{"layers.0.mlp.lora_a", scaledRandomArray({width, 2}, 30, 0.3f)},
                           {"layers.0.mlp.lora_b", scaledRandomArray({2, width}, 31, 0.3f)}});
  AdapterModel model;
  const Array x = scaledRandomArray({2, width}, 32, 1.0f);
  const Array original = model.callAsFunction(x, nullptr);
  LoRAContainer adapter = LoRAContainer::from(folder.path());
  Array adapted = perform(model, adapter, [&] { return model.callAsFunction(x, nullptr); });
  EXPECT_FALSE(allEqual(adapted, original));
  // The comparison is exact: after the temporary use the model must compute with its original
  // weights again.
  EXPECT_TRUE(allEqual(model.callAsFunction(x, nullptr), original));
}
