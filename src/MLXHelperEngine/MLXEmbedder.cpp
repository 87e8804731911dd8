/*
 * Turns texts into unit-length vectors with an embedding model. Loading checks the folder first,
 * opens it through the embedder factory, and then settles one plan (padding token, pooling, token
 * limit) from config.json, the model and its tokenizer. Each request reads that plan and does its
 * tokenising, batching and model runs in a single action inside the container, so the model and
 * the tokenizer are used only there.
 */
#include <MLXHelperEngine/MLXEmbedder.hpp>

#include <jsontext/Parse.hpp>

#include <MLXHelperEngine/LoadError.hpp>
#include <MLXHelperEngine/ModelFolderChecks.hpp>
#include <MLXHelperEngine/TransformersTokenizerLoader.hpp>

#include <LMEmbedders/EmbedderModelFactory.hpp>
#include <LMEmbedders/Pooling.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/MappedMemory.hpp>
#include <arrays/Memory.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include <algorithm>

namespace MLXHelperEngine {

namespace fs = std::filesystem;
using LMEmbedders::EmbedderModelContainer;

namespace {

conc::Task<std::shared_ptr<EmbedderModelContainer>> loadContainer(fs::path folder) {
  std::optional<std::string> failure;
  try {
    // Awaited inside the try, so that a factory error raised while loading is caught here; errors
    // of other kinds pass through unchanged.
    co_return co_await LMEmbedders::EmbedderModelFactory::shared()->loadContainer(
        folder, std::make_shared<const TransformersTokenizerLoader>());
  } catch (const LMCommon::ModelFactoryError& error) {
    failure = error.errorDescription().empty() ? std::string(error.what()) : error.errorDescription();
  }
  throw LoadError(*failure);
}

// A path that ends in a slash has an empty filename, so the slashes go first: "models/small/."
// normalises to "models/small/" and gives "small". The size check keeps the root "/" from being
// emptied.
std::string lastComponent(const fs::path& folder) {
  auto text = folder.lexically_normal().string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return fs::path(text).filename().string();
}

// Joins the folder's own name and the config's "_name_or_path", so that the choice of pooling can
// still go by the original name after a folder was renamed. Without that key the hint is the
// folder's name and a space.
std::string namesHint(const fs::path& folder, const nlohmann::json& config) {
  std::string nameOrPath;
  if (auto found = config.find("_name_or_path"); found != config.end() && found->is_string())
    nameOrPath = found->get<std::string>();
  return lastComponent(folder) + " " + nameOrPath;
}

}  // namespace

conc::Task<std::shared_ptr<MLXEmbedder>> MLXEmbedder::load(fs::path folder, std::int64_t contextLength) {
  validateModelDirectory(folder);
  auto container = co_await loadContainer(folder);
  // The folder check only proved that config.json exists. One that does not parse becomes an empty
  // object here, so the lookups below find no keys instead of failing.
  const auto config = readModelConfig(folder).value_or(nlohmann::json::object());
  const auto strategy = co_await container->poolingStrategy();
  const auto maxPositions = co_await container->perform(
      [](LMEmbedders::EmbedderModelContext& context) { return context.model->maxPositionEmbeddings(); });
  const auto tokenizer = co_await container->tokenizer();

  EmbeddingPlan plan;
  plan.padTokenID = choosePadTokenID(config, *tokenizer);
  plan.pooling = choosePooling(strategy, namesHint(folder, config));
  plan.tokenLimit = embeddingTokenLimit(contextLength, maxPositions);
  // The constructor is private, which rules out make_shared. The container is moved away here, so
  // everything the plan needs from it has to be read before this line.
  co_return std::shared_ptr<MLXEmbedder>(new MLXEmbedder(std::move(container), plan));
}

// Blocks the calling thread until the task has finished. The task works on its own copy of the
// texts.
MLXHelperCore::EmbeddingsResult MLXEmbedder::embed(const std::vector<std::string>& input) {
  return conc::spawn(conc::globalExecutor(), embedTexts(input)).get();
}

conc::Task<MLXHelperCore::EmbeddingsResult> MLXEmbedder::embedTexts(std::vector<std::string> input) {
  const EmbeddingPlan plan = plan_;
  // The texts stay in this frame; the action only refers to them (a
  // temporary action that owns strings is destroyed twice by GCC 12 when it
  // sits inside a co_await expression).
  auto action = [plan, &input](LMEmbedders::EmbeddingModel& model, const LMCommon::Tokenizer& tokenizer,
                               const LMEmbedders::Pooling&) {
    MLXHelperCore::EmbeddingsResult result;
    std::vector<std::vector<std::int64_t>> tokens;
    tokens.reserve(input.size());
    for (const auto& text : input) {
      // Truncation comes before counting, so the total holds only tokens that reach the model:
      // with a limit of 512, a text of 600 tokens adds 512. Padding is never counted.
      tokens.push_back(truncatedTokens(tokenizer.encode(text, true), plan.tokenLimit));
      result.promptTokens += static_cast<std::int64_t>(tokens.back().size());
    }

    // Built from the plan's choice; the pooling that the container hands to the action is left
    // unused.
    const LMEmbedders::Pooling pooling(poolingStrategy(plan.pooling), std::nullopt);
    // 40 texts run as batches of 16, 16 and 8. An empty request skips the loop and returns no
    // vectors.
    for (std::size_t start = 0; start < tokens.size(); start += batchSize) {
      const std::size_t end = std::min(tokens.size(), start + batchSize);
      // Starts at 1 so that a batch of texts without tokens still has one column, filled with
      // padding.
      std::size_t length = 1;
      for (std::size_t i = start; i < end; ++i) length = std::max(length, tokens[i].size());

      std::vector<std::int32_t> ids, mask;
      ids.reserve((end - start) * length);
      mask.reserve((end - start) * length);
      // Pads on the right to the longest text of this batch only. Tokens {5, 6, 7} and {9} with
      // padding token 0 give ids 5 6 7 9 0 0, mask 1 1 1 1 0 0 and shape {2, 3}.
      for (std::size_t i = start; i < end; ++i) {
        for (std::size_t j = 0; j < length; ++j) {
          const bool real = j < tokens[i].size();
          ids.push_back(static_cast<std::int32_t>(real ? tokens[i][j] : plan.padTokenID));
          mask.push_back(real ? 1 : 0);
        }
      }
      const arrays::Shape shape{static_cast<std::int64_t>(end - start), static_cast<std::int64_t>(length)};
      const arrays::Array inputIds(ids, shape);
      const arrays::Array attentionMask(mask, shape);
      const arrays::Array tokenTypes = arrays::zeros(shape, arrays::Dtype::Int32);

      auto output = model.callAsFunction(inputIds, std::nullopt, tokenTypes, attentionMask);
      // Pooling needs the mask to tell padding from text. The result becomes Float32 here because
      // it is read out as float below.
      auto pooled = pooling(output, attentionMask, false, false).astype(arrays::Dtype::Float32);
      auto vectors = LMEmbedders::l2Normalized(pooled, -1, 1e-12f);
      arrays::eval(vectors);

      const auto values = vectors.toVector<float>();
      const auto width = static_cast<std::size_t>(vectors.dim(1));
      // The values lie row after row: with a width of 384, row 1 takes values 384 to 767. Rows are
      // appended in input order, which keeps vector i with text i across batches.
      for (std::size_t row = 0; row < end - start; ++row)
        result.vectors.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(row * width),
                                    values.begin() + static_cast<std::ptrdiff_t>((row + 1) * width));
    }
    return result;
  };
  co_return co_await container_->perform(action);
}

std::optional<std::int64_t> MLXEmbedder::memoryBytes() const {
  return static_cast<std::int64_t>(arrays::getActiveMemory() + arrays::getResidentMappedMemory());
}

}  // namespace MLXHelperEngine
