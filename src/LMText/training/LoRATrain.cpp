/*
 * Trains a model's trainable parameters on batches of texts and moves those weights to and from
 * safetensors files. Each training step takes a batch, differentiates the loss, updates the
 * parameters and evaluates the results; then reporting, validation and saving follow in that order
 * when due, and the callback can end the run after each of them. Evaluation on its own and
 * validation inside the loop share one walk over the data, which expects the model to be in
 * evaluation mode already. The training flag is held by a scope object, so the caller's mode comes
 * back on return and on an exception alike.
 */
#include <LMText/training/LoRATrain.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Gradients.hpp>
#include <arrays/Indexing.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Reductions.hpp>
#include <arrays/Safetensors.hpp>
#include <arrays/Transforms.hpp>

#include <LMText/training/LoRAData.hpp>

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <chrono>
#include <memory>
#include <numeric>
#include <stdexcept>

namespace LMText::LoRATrain {

namespace {

// The cast goes across from the model interface to the module base of the same object, so changes
// made through the result are changes to the model.
arrays::nn::Module& moduleOf(LLMModel& model) {
  auto* module = dynamic_cast<arrays::nn::Module*>(&model);
  if (module == nullptr) throw std::invalid_argument("adapter training needs a model made of modules");
  return *module;
}

// Sets the training flag for a scope and puts the caller's back however it
// ends.
class TrainingFlag {
 public:
  // The members are initialised before the body runs, so saved_ holds the caller's mode and not
  // the new one.
  TrainingFlag(arrays::nn::Module& module, bool mode) : module_(module), saved_(module.isTraining()) {
    module_.setTraining(mode);
  }
  ~TrainingFlag() { module_.setTraining(saved_); }
  // A copy would restore the flag a second time, at the end of some other scope.
  TrainingFlag(const TrainingFlag&) = delete;
  TrainingFlag& operator=(const TrainingFlag&) = delete;

 private:
  arrays::nn::Module& module_;
  bool saved_;
};

// Seconds on a clock that is never set back; only the difference of two readings means something.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::string formatNumber(double value, const std::string& locale) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale where = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
  std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(where, status));
  // When ICU has no formatter to give, the number is still printed, without the locale's style.
  if (U_FAILURE(status) || !format) return std::to_string(value);
  icu::UnicodeString text;
  format->format(value, text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The evaluation walk itself, with the model already in evaluation mode.
float meanLoss(LLMModel& model, const std::vector<std::string>& dataset, const LossFunction& loss,
               const LMCommon::Tokenizer& tokenizer, int batchSize, int batchCount) {
  LoRABatchIterator batches(dataset, tokenizer, batchSize, false);
  double total = 0.0;
  std::int64_t tokens = 0;
  int used = 0;
  while (auto batch = batches.next()) {
    auto [value, count] = loss(model, batch->inputs, batch->targets, batch->lengths);
    // The loss is a mean per token, so multiplying by the count gives back the batch's sum, and
    // long batches weigh more. Means of 2.0 over 10 tokens and 4.0 over 30 give (20 + 120) / 40 =
    // 3.5, not 3.0.
    total += arrays::multiply(value, arrays::astype(count, value.dtype())).item<float>();
    tokens += count.item<std::int64_t>();
    // The count of used batches matters only with a positive limit; at 0 the loop runs until the
    // iterator has no more.
    if (batchCount > 0 && ++used >= batchCount) break;
  }
  return static_cast<float>(total / static_cast<double>(tokens));
}

// The trainable parameters by dotted path, written as safetensors; a path
// with another extension is refused before anything is written.
void writeTrainableWeights(LLMModel& model, const std::filesystem::path& url) {
  if (url.extension() != ".safetensors")
    throw arrays::SafetensorsError("\"" + url.string() + "\" is not a .safetensors file");
  // The keys written here are the paths that loadLoRAWeights later looks up in the model.
  std::map<std::string, arrays::Array> weights;
  for (const auto& [key, value] : moduleOf(model).trainableParameters()) weights[key] = value;
  arrays::saveSafetensors(url, weights);
}

}  // namespace

std::string description(const Progress& progress, const std::string& locale) {
  // Iterations are stored from 0 and shown from 1, hence the + 1.0 in each text below.
  auto n = [&](double v) { return formatNumber(v, locale); };
  if (const auto* p = std::get_if<TrainProgress>(&progress))
    return "Iteration " + n(p->iteration + 1.0) + ": training loss " + n(p->trainingLoss) + ", iterations/sec " +
           n(p->iterationsPerSecond) + ", Tokens/sec " + n(p->tokensPerSecond);
  if (const auto* p = std::get_if<ValidationProgress>(&progress))
    return "Iteration " + n(p->iteration + 1.0) + ": validation loss " + n(p->validationLoss) + ", validation time " +
           n(p->validationTime) + "s";
  // The last alternative is taken without a test, so a new kind of progress needs its own branch
  // above or std::get throws.
  const auto& p = std::get<SaveProgress>(progress);
  return "Iteration " + n(p.iteration + 1.0) + ": saved weights to " + percentEncodedPath(p.url.string());
}

std::pair<arrays::Array, arrays::Array> loss(LLMModel& model, const arrays::Array& inputs, const arrays::Array& targets,
                                             const arrays::Array& lengths) {
  using namespace arrays;
  // Logits of a narrower type are widened first, so that the exponentials and sums below run in
  // 32-bit precision.
  const Array logits = astype(model.callAsFunction(inputs, nullptr), Dtype::Float32);
  const std::int64_t T = inputs.dim(1);
  // Positions [1, T] are compared with lengths [B, 1], which broadcasts to a mask [B, T]. With T =
  // 5, a row of length 3 gets 1 1 1 0 0.
  const Array positions = expandDims(arange(std::int64_t{0}, T, std::int64_t{1}, Dtype::Int32), 0);
  const Array mask = astype(less(positions, expandDims(lengths, 1)), Dtype::Float32);
  const Array tokens = sum(mask);
  // The targets get a last axis of size 1 to pick one logit per position; squeezing it gives [B,
  // T] again.
  const Array picked = squeeze(takeAlongAxis(logits, expandDims(targets, -1), -1), -1);
  // This is the negative log of the softmax at the target, without forming the softmax. Two equal
  // logits of 0 give ln 2 − 0, about 0.693.
  const Array crossEntropy = subtract(logsumexp(logits, -1), picked);
  return {divide(sum(multiply(crossEntropy, mask)), tokens), astype(tokens, Dtype::Int32)};
}

float evaluate(LLMModel& model, const std::vector<std::string>& dataset, const LossFunction& loss,
               const LMCommon::Tokenizer& tokenizer, int batchSize, int batchCount) {
  TrainingFlag flag(moduleOf(model), false);
  return meanLoss(model, dataset, loss, tokenizer, batchSize, batchCount);
}

void train(LLMModel& model, const std::vector<std::string>& train, const std::vector<std::string>& validate,
           arrays::optim::Optimizer& optimizer, const LossFunction& loss, const LMCommon::Tokenizer& tokenizer,
           const Parameters& parameters, const std::function<ProgressDisposition(const Progress&)>& progress,
           LoRABatchIterator::RandomSource random) {
  const Parameters& p = parameters;
  if (p.completedIterations < 0)
    throw std::invalid_argument("completedIterations must not be negative, got " +
                                std::to_string(p.completedIterations));
  // A run that is already complete returns here, before the intervals and lists are checked.
  if (p.completedIterations >= p.iterations) return;
  // The three intervals are divisors below, so a zero must be stopped before the first division.
  if (p.stepsPerReport < 1 || p.stepsPerEval < 1 || p.saveEvery < 1 || p.batchSize < 1)
    throw std::invalid_argument("batchSize, stepsPerReport, stepsPerEval and saveEvery must be at least 1");
  if (train.empty()) throw std::invalid_argument("the training list is empty");
  // Validation is due at iteration 0 or after every stepsPerEval iterations.
  const bool validates =
      p.completedIterations == 0 || (p.iterations / p.stepsPerEval) > (p.completedIterations / p.stepsPerEval);
  // With stepsPerEval 100, going from 250 to 280 compares 2 with 2 and needs no validation list;
  // going from 250 to 300 compares 3 with 2 and does.
  if (validates && validate.empty()) throw std::invalid_argument("the validation list is empty");

  arrays::nn::Module& module = moduleOf(model);
  TrainingFlag flag(module, true);
  LoRABatchIterator batches(train, tokenizer, p.batchSize, true, std::move(random));
  double start = now();
  std::vector<float> losses;
  std::int64_t trainedTokens = 0;
  for (int offset = 0;; ++offset) {
    // Counting from completedIterations keeps a resumed run on the same schedule of reports,
    // validations and saves.
    const int iteration = p.completedIterations + offset;
    // Dereferenced without a test: this relies on the training iterator being endless and on the
    // list not being empty, as checked above.
    const LoRABatch batch = *batches.next();
    arrays::Array tokens;
    arrays::ModuleValueAndGradients step = arrays::valueAndGrad(module, [&](arrays::nn::Module&) {
      auto [value, count] = loss(model, batch.inputs, batch.targets, batch.lengths);
      // Only the loss is returned for differentiation; the token count leaves through the captured
      // variable, cut off from the gradient.
      tokens = arrays::stopGradient(count);
      return value;
    });
    optimizer.update(module, step.gradients);
    // The step boundary: the model, the optimiser's state and the loss
    // (already computed, as work is eager).
    std::vector<arrays::Array> stepArrays{step.value, tokens};
    for (const auto& [key, value] : module.trainableParameters()) stepArrays.push_back(value);
    for (const auto& [key, value] : optimizer.state()) stepArrays.push_back(value);
    arrays::eval(stepArrays);
    losses.push_back(step.value.item<float>());
    trainedTokens += tokens.item<std::int64_t>();

    if ((iteration + 1) % p.stepsPerReport == 0) {
      const double elapsed = now() - start;
      // Divided by the losses actually gathered, not by stepsPerReport: a run resumed at 5 with a
      // report every 10 averages 5 losses the first time.
      const float mean = std::accumulate(losses.begin(), losses.end(), 0.0f) / static_cast<float>(losses.size());
      // Stopping here also skips a validation or save due at the same iteration.
      if (progress(TrainProgress{iteration, mean, static_cast<double>(losses.size()) / elapsed,
                                 static_cast<double>(trainedTokens) / elapsed}) == ProgressDisposition::stop)
        return;
      losses.clear();
      trainedTokens = 0;
      start = now();
    }
    // A fresh run validates right after its first step as well, which gives an early value to
    // compare with; a resumed run has no iteration 0.
    if (iteration == 0 || (iteration + 1) % p.stepsPerEval == 0) {
      const double began = now();
      float validationLoss;
      {
        // The inner scope ends before the callback, so the model is back in training mode for it
        // and for the next step.
        TrainingFlag evaluation(module, false);
        validationLoss = meanLoss(model, validate, loss, tokenizer, p.batchSize, p.validationBatches);
      }
      if (progress(ValidationProgress{iteration, validationLoss, now() - began}) == ProgressDisposition::stop) return;
      // Restarting the clock keeps the validation time out of the next training rates.
      start = now();
    }
    // Saving follows this schedule alone: a run that ends between two multiples of saveEvery
    // writes nothing at its end.
    if (p.adapterURL && (iteration + 1) % p.saveEvery == 0) {
      writeTrainableWeights(model, *p.adapterURL);
      if (progress(SaveProgress{iteration, *p.adapterURL}) == ProgressDisposition::stop) return;
      start = now();
    }
    if (iteration + 1 >= p.iterations) return;
  }
}

void saveLoRAWeights(LLMModel& model, const std::filesystem::path& url) { writeTrainableWeights(model, url); }

void loadLoRAWeights(LLMModel& model, const std::filesystem::path& url) {
  arrays::nn::Module& module = moduleOf(model);
  const arrays::SafetensorsContents contents = arrays::loadSafetensors(url);
  std::map<std::string, arrays::Array> known;
  // All parameters are looked up here, not just the trainable ones, so loading does not depend on
  // which of them are frozen.
  for (const auto& [key, value] : module.flattenedParameters()) known[key] = value;
  // Problems are gathered over the whole file before anything is thrown. The message can then list
  // every key of its kind, and a refused file leaves the model as it was.
  std::vector<std::string> unknown, mismatched;
  for (const auto& [key, value] : contents.arrays) {
    const auto it = known.find(key);
    if (it == known.end())
      unknown.push_back(key);
    else if (it->second.shape() != value.shape())
      mismatched.push_back(key + " (the model's " + arrays::shapeToString(it->second.shape()) + ", the file's " +
                           arrays::shapeToString(value.shape()) + ")");
  }
  auto joined = [](const std::vector<std::string>& keys) {
    std::string list;
    for (const auto& k : keys) list += (list.empty() ? "" : ", ") + k;
    return list;
  };
  if (!unknown.empty())
    throw arrays::nn::UpdateError("the adapter file has keys that name no parameter of the model: " + joined(unknown));
  // An adapter of another rank or for another model would otherwise be
  // installed and fail only when the model next runs.
  if (!mismatched.empty())
    throw arrays::nn::UpdateError("the adapter file has arrays of other shapes than the model's: " +
                                  joined(mismatched));
  module.update(contents.arrays, false);
  std::vector<arrays::Array> loaded;
  for (const auto& [key, value] : module.flattenedParameters()) loaded.push_back(value);
  // Evaluating here finishes the loading work before the call returns, instead of leaving it to
  // the model's next run.
  arrays::eval(loaded);
}

}  // namespace LMText::LoRATrain
