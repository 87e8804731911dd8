/*
 * Trains LoRA adapters on a tiny Llama model and checks the gradients, the fall of the loss and
 * the saved weights. AdaptedLlama loads the model from a generated folder and installs the
 * adapters; trainThirtySteps then changes those adapters in place and returns the losses. The
 * tests compare gradients with finite differences, carry a trained adapter into a fresh model
 * through files, and repeat the training with quantized weights and with DoRA.
 */
#include <LMText/training/LoRATrain.hpp>

#include "DenseModelTestSupport.hpp"

#include <LMCommon/adapters/LoRAContainer.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

using namespace LMText;
using namespace LMTextTesting;
using LMCommon::LoRAConfiguration;

namespace {

// A tiny Llama folder with adapters on its last two layers.
struct AdaptedLlama {
  explicit AdaptedLlama(tinymodel::WeightFormat format = tinymodel::WeightFormat::float32,
                        LoRAConfiguration::FineTuneType type = LoRAConfiguration::FineTuneType::lora)
      : folder([&] {
          tinymodel::TinyModelOptions options;
          options.format = format;
          // Three layers with adapters on the last two leave layer 0 without any, so the adapter
          // keys start at model.layers.1.
          options.layers = 3;
          return options;
        }()),
        context(factory.load(folder.path())),
        configuration(2, type, LoRAConfiguration::LoRAParameters(4, 2.0f)) {
    // The adapters are installed into the loaded model itself, so the returned container is not
    // needed here.
    LMCommon::LoRAContainer::from(*context.model, configuration);
  }
  // Both accessors view the same object, so values set through module() take effect in the next
  // model() call. A model lacking either base makes the reference cast throw std::bad_cast.
  LLMModel& model() { return dynamic_cast<LLMModel&>(*context.model); }
  arrays::nn::Module& module() { return dynamic_cast<arrays::nn::Module&>(*context.model); }
  arrays::Array logits(const std::vector<std::int32_t>& tokens) {
    return model().callAsFunction(tokenArray(tokens), nullptr);
  }

  // Members are initialised in this order: the folder must exist before the factory loads from it,
  // and the context comes from both.
  TinyModelFolder folder;
  TextModelFactory factory;
  LMCommon::ModelContext context;
  LoRAConfiguration configuration;
};

const std::vector<std::string> repeatedTexts{"hello world", "world hello hello", "be brief", "hello world"};

LoRABatchIterator::RandomSource seededWords(std::uint64_t seed) {
  return [rng = std::make_shared<std::mt19937_64>(seed)] { return (*rng)(); };
}

TEST(LoRATraining, TheLossGradientOfTheAdapterMatricesAgreesWithDifferences) {
  AdaptedLlama llama;
  arrays::nn::Module& module = llama.module();
  // The up-projections start at zero, which would leave the down-projections
  // without a gradient: both get random values.
  std::mt19937 rng(9);
  std::normal_distribution<float> normal(0.0f, 0.3f);
  std::map<std::string, arrays::Array> randomised;
  for (const auto& [key, value] : module.trainableParameters()) {
    std::vector<float> v(static_cast<std::size_t>(value.size()));
    for (float& x : v) x = normal(rng);
    randomised[key] = arrays::Array(v, value.shape());
  }
  // The loss and the gradients below are taken at these random values, which stay in randomised as
  // the point to return to.
  module.update(randomised, false);

  LoRABatchIterator batches(repeatedTexts, *llama.context.tokenizer, 2, false);
  const LoRABatch batch = *batches.next();
  auto lossValue = [&] {
    return LoRATrain::loss(llama.model(), batch.inputs, batch.targets, batch.lengths).first.item<double>();
  };
  // The gradients come back keyed by parameter name, which lets the loop below find the matching
  // value in randomised.
  arrays::ModuleValueAndGradients result = arrays::valueAndGrad(module, [&](arrays::nn::Module&) {
    return LoRATrain::loss(llama.model(), batch.inputs, batch.targets, batch.lengths).first;
  });
  EXPECT_NEAR(result.value.item<double>(), lossValue(), 1e-4);
  // Every trainable matrix has a gradient; none of the frozen weights does.
  EXPECT_EQ(result.gradients.size(), module.trainableParameters().size());
  for (const auto& [key, g] : result.gradients) EXPECT_NE(key.find("lora_"), std::string::npos) << key;

  int checked = 0;
  for (const auto& [key, g] : result.gradients) {
    // The four chosen matrices cover both adapted layers, attention and feed-forward projections,
    // and both the lora_a and lora_b side.
    const bool wanted = key == "model.layers.1.self_attn.q_proj.lora_a" ||
                        key == "model.layers.1.mlp.down_proj.lora_b" ||
                        key == "model.layers.2.self_attn.v_proj.lora_b" || key == "model.layers.2.mlp.gate_proj.lora_a";
    if (!wanted) continue;
    const std::vector<float> analytic = g.toVector<float>();
    const arrays::Array original = randomised.at(key);
    std::vector<float> values = original.toVector<float>();
    // The stride visits at most five elements of a matrix: with 64 values it is 64 / 5 + 1 = 13,
    // giving elements 0, 13, 26, 39 and 52.
    for (std::size_t e = 0; e < values.size(); e += values.size() / 5 + 1) {
      // Each call starts from a copy of the unmoved values, so only element e differs. The model
      // keeps the moved matrix afterwards.
      auto at = [&](float delta) {
        std::vector<float> moved = values;
        moved[e] += delta;
        module.update(std::map<std::string, arrays::Array>{{key, arrays::Array(moved, original.shape())}}, false);
        return lossValue();
      };
      const float h = 1e-2f;
      // The central difference divides by the full distance 0.02, and its error shrinks with the
      // square of h.
      const double numeric = (at(h) - at(-h)) / (2 * h);
      // The absolute part covers gradients near zero, the relative part larger ones: for a numeric
      // value of 0.5 the tolerance is 0.012.
      EXPECT_NEAR(analytic[e], numeric, 2e-3 + 2e-2 * std::abs(numeric)) << key << " element " << e;
      ++checked;
    }
    // Without putting the matrix back, the next one would be measured at a different point from
    // its analytic gradient.
    module.update(std::map<std::string, arrays::Array>{{key, original}}, false);
  }
  // Three matrices could give at most 15 checks, so reaching 16 proves that all four keys were
  // found.
  EXPECT_GE(checked, 16);
  EXPECT_EQ(arrays::tapeSize(), 0u);
}

// Trains 30 steps and gives the training losses reported at every step.
std::vector<float> trainThirtySteps(AdaptedLlama& llama, const std::optional<std::filesystem::path>& adapter = {}) {
  // The optimizer is local, so each call starts with fresh moment estimates even if the model was
  // trained before.
  arrays::optim::Adam adam(2e-2f);
  LoRATrain::Parameters p;
  p.batchSize = 2;
  p.iterations = 30;
  p.stepsPerReport = 1;
  // The interval exceeds the 30 iterations, so no periodic validation falls due.
  p.stepsPerEval = 1000;
  p.validationBatches = 1;
  p.adapterURL = adapter;
  p.saveEvery = 30;
  std::vector<float> losses;
  LoRATrain::train(
      llama.model(), repeatedTexts, repeatedTexts, adam, LoRATrain::loss, *llama.context.tokenizer, p,
      [&](const LoRATrain::Progress& progress) {
        // Other kinds of progress are ignored, so the result holds one loss for each report, 30 in
        // all.
        if (const auto* t = std::get_if<LoRATrain::TrainProgress>(&progress)) losses.push_back(t->trainingLoss);
        return LoRATrain::ProgressDisposition::more;
      },
      seededWords(3));
  return losses;
}

TEST(LoRATraining, TrainingLowersTheLossAndTheSavedAdapterLoadsIntoAFreshModel) {
  AdaptedLlama llama;
  // Batch size 4 puts all four texts into one batch and 0 sets no limit, so before and after are
  // measured on the same data, unlike the per-step losses of shuffled pairs.
  const float before =
      LoRATrain::evaluate(llama.model(), repeatedTexts, LoRATrain::loss, *llama.context.tokenizer, 4, 0);
  const std::vector<float> losses = trainThirtySteps(llama);
  ASSERT_EQ(losses.size(), 30u);
  const float after =
      LoRATrain::evaluate(llama.model(), repeatedTexts, LoRATrain::loss, *llama.context.tokenizer, 4, 0);
  EXPECT_LT(after, 0.7f * before) << "from " << before << " to " << after;
  EXPECT_LT(losses.back(), 0.7f * losses.front());

  ScratchFolder adapter;
  LoRATrain::saveLoRAWeights(llama.model(), adapter.path() / "adapters.safetensors");
  // These values repeat the configuration of AdaptedLlama. The fresh model must build its adapters
  // with the same layers, rank and scale for its logits to match.
  adapter.write("adapter_config.json",
                R"({"num_layers": 2, "fine_tune_type": "lora", "lora_parameters": {"rank": 4, "scale": 2.0}})");
  TextModelFactory freshFactory;
  // Loading the same folder again gives the same base weights without the training, so any
  // agreement comes from the saved adapter.
  LMCommon::ModelContext fresh = freshFactory.load(llama.folder.path());
  LMCommon::LoRAContainer::from(adapter.path()).load(*fresh.model);
  const std::vector<std::int32_t> tokens{0, 3, 4, 3};
  llama.module().setTraining(false);
  // Running the model outside training records nothing.
  const std::uint64_t recorded = arrays::recordedOperations();
  const std::vector<float> trained = logitValues(llama.logits(tokens));
  EXPECT_EQ(arrays::recordedOperations(), recorded);
  EXPECT_EQ(arrays::tapeSize(), 0u);
  const std::vector<float> loaded = logitValues(fresh.model->callAsFunction(tokenArray(tokens), nullptr));
  ASSERT_EQ(trained.size(), loaded.size());
  double worst = 0;
  for (std::size_t i = 0; i < trained.size(); ++i) worst = std::max(worst, double(std::abs(trained[i] - loaded[i])));
  EXPECT_LT(worst, 1e-5);

  // The same weights read back by loadLoRAWeights; a key the model lacks fails.
  LoRATrain::loadLoRAWeights(llama.model(), adapter.path() / "adapters.safetensors");
  // The model has three layers, so a key for layer 9 matches nothing in it.
  arrays::saveSafetensors(adapter.path() / "unknown.safetensors",
                          {{"model.layers.9.self_attn.q_proj.lora_a", arrays::zeros({4, 4})}});
  EXPECT_THROW(LoRATrain::loadLoRAWeights(llama.model(), adapter.path() / "unknown.safetensors"),
               arrays::nn::UpdateError);
  // An adapter of another rank is refused before any weight changes.
  const auto saved = arrays::loadSafetensors(adapter.path() / "adapters.safetensors").arrays;
  ASSERT_FALSE(saved.empty());
  const std::string key = saved.begin()->first;
  const arrays::Shape shape = saved.begin()->second.shape();
  // Doubling the first dimension keeps a known key but gives it a shape that the model's matrix
  // does not have.
  arrays::saveSafetensors(adapter.path() / "rank8.safetensors", {{key, arrays::ones({shape[0] * 2, shape[1]})}});
  EXPECT_THROW(LoRATrain::loadLoRAWeights(llama.model(), adapter.path() / "rank8.safetensors"),
               arrays::nn::UpdateError);
  // Exact equality shows that reloading the saved weights restored them bit for bit and that
  // neither refused file changed anything.
  EXPECT_EQ(logitValues(llama.logits(tokens)), trained);
}

TEST(LoRATraining, QuantizedBaseWeightsAndDoRATrainTheSameWay) {
  struct Variant {
    std::string name;
    tinymodel::WeightFormat format;
    LoRAConfiguration::FineTuneType type;
  };
  for (const Variant& v :
       {Variant{"QLoRA on 4-bit weights", tinymodel::WeightFormat::affine4, LoRAConfiguration::FineTuneType::lora},
        Variant{"DoRA", tinymodel::WeightFormat::float32, LoRAConfiguration::FineTuneType::dora}}) {
    SCOPED_TRACE(v.name);
    // Each variant builds its own model, so nothing learned in one carries over to the other.
    AdaptedLlama llama(v.format, v.type);
    const std::vector<float> losses = trainThirtySteps(llama);
    ASSERT_EQ(losses.size(), 30u);
    EXPECT_LT(losses.back(), 0.7f * losses.front()) << losses.front() << " to " << losses.back();
  }
}

}  // namespace
