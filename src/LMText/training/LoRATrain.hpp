// Adapter training: the masked next-token loss, its mean over a data set,
// the training loop with progress reports, validation and saving, and the
// adapter weights written and read on their own.
#pragma once

#include <LMText/LLMModel.hpp>
#include <LMText/training/LoRABatchIterator.hpp>

#include <arrays/Optimizers.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace LMText::LoRATrain {

struct Parameters {
  int batchSize = 4;
  int iterations = 1000;
  int stepsPerReport = 10;
  int stepsPerEval = 100;
  int validationBatches = 10;  // 0: the whole validation list
  int saveEvery = 100;
  std::optional<std::filesystem::path> adapterURL;
  int completedIterations = 0;
};

struct TrainProgress {
  int iteration;
  float trainingLoss;
  double iterationsPerSecond;
  double tokensPerSecond;
};
struct ValidationProgress {
  int iteration;
  float validationLoss;
  double validationTime;  // seconds
};
struct SaveProgress {
  int iteration;
  std::filesystem::path url;
};
using Progress = std::variant<TrainProgress, ValidationProgress, SaveProgress>;

// The text of a progress value, numbers formatted for `locale` (an ICU
// locale name; the user's locale when empty).
std::string description(const Progress& progress, const std::string& locale = "");

enum class ProgressDisposition { stop, more };

// (loss, tokens): the mean loss per counted position and the count.
using LossFunction = std::function<std::pair<arrays::Array, arrays::Array>(
    LLMModel& model, const arrays::Array& inputs, const arrays::Array& targets, const arrays::Array& lengths)>;

// The standard loss: cross-entropy of the logits against the targets over
// the positions t < length of each row.
std::pair<arrays::Array, arrays::Array> loss(LLMModel& model, const arrays::Array& inputs, const arrays::Array& targets,
                                             const arrays::Array& lengths);

// The token-weighted mean loss over the data set, in evaluation mode (the
// model's training flag is set back after); batchCount 0 walks it whole.
float evaluate(LLMModel& model, const std::vector<std::string>& dataset, const LossFunction& loss,
               const LMCommon::Tokenizer& tokenizer, int batchSize, int batchCount);

// Trains the model's trainable parameters. Throws std::invalid_argument,
// before any step, for intervals below 1, a negative completedIterations, an
// empty training list, or an empty validation list when validation is due.
void train(LLMModel& model, const std::vector<std::string>& train, const std::vector<std::string>& validate,
           arrays::optim::Optimizer& optimizer, const LossFunction& loss, const LMCommon::Tokenizer& tokenizer,
           const Parameters& parameters, const std::function<ProgressDisposition(const Progress&)>& progress,
           LoRABatchIterator::RandomSource random = {});

// The trainable parameters, by dotted path, to a safetensors file.
void saveLoRAWeights(LLMModel& model, const std::filesystem::path& url);
// Parameters from a safetensors file; every key must name a parameter of
// the model (others keep their values).
void loadLoRAWeights(LLMModel& model, const std::filesystem::path& url);

}  // namespace LMText::LoRATrain
