/*
 * Reduces a model's output to one vector per text, or passes it through when no pooling is wanted.
 * Loading reads the pooling settings stored beside a model, or falls back to the strategy the
 * model itself names. The settings' flags are collapsed into a single strategy at construction,
 * and each call applies that strategy and then the optional layer normalisation, cut and
 * rescaling, in that order.
 */
#include <LMEmbedders/Pooling.hpp>

#include <LMCommon/json/ConfigurationDecoding.hpp>
#include <LMCommon/json/JSON5Reader.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Fast.hpp>

#include <exception>

namespace LMEmbedders {

using arrays::Array;
namespace decoding = LMCommon::ConfigurationDecoding;

namespace {

// An absent flag counts as false, but a present one must be a real boolean: a 1 throws, and
// loadPooling then ignores the whole file.
bool optionalFlag(const LMCommon::PlainValue& json, const std::string& key) {
  const LMCommon::PlainValue* value = decoding::optionalMember(json, key);
  if (!value) return false;
  if (!value->is_boolean()) throw LMCommon::DecodingError::typeMismatch({key}, "Bool");
  return value->get<bool>();
}

}  // namespace

PoolingConfiguration PoolingConfiguration::decode(const LMCommon::PlainValue& json) {
  decoding::requireObject(json, {});
  PoolingConfiguration c;
  c.dimension =
      decoding::readInt(decoding::requireMember(json, "word_embedding_dimension", {}), {"word_embedding_dimension"});
  c.poolingModeClsToken = optionalFlag(json, "pooling_mode_cls_token");
  c.poolingModeMeanTokens = optionalFlag(json, "pooling_mode_mean_tokens");
  c.poolingModeMaxTokens = optionalFlag(json, "pooling_mode_max_tokens");
  c.poolingModeLastToken = optionalFlag(json, "pooling_mode_lasttoken");
  return c;
}

// Writes the same five keys that decode reads, false flags included, so the result can be decoded
// again.
LMCommon::PlainValue PoolingConfiguration::encode() const {
  LMCommon::PlainValue json = LMCommon::PlainValue::object();
  json["word_embedding_dimension"] = dimension;
  json["pooling_mode_cls_token"] = poolingModeClsToken;
  json["pooling_mode_mean_tokens"] = poolingModeMeanTokens;
  json["pooling_mode_max_tokens"] = poolingModeMaxTokens;
  json["pooling_mode_lasttoken"] = poolingModeLastToken;
  return json;
}

namespace {

// When several flags are set the first test wins, so cls together with mean gives cls. With none
// set, the first token is used.
PoolingStrategy strategyOf(const PoolingConfiguration& c) {
  if (c.poolingModeClsToken) return PoolingStrategy::cls;
  if (c.poolingModeMeanTokens) return PoolingStrategy::mean;
  if (c.poolingModeMaxTokens) return PoolingStrategy::max;
  if (c.poolingModeLastToken) return PoolingStrategy::last;
  return PoolingStrategy::first;
}

}  // namespace

Pooling::Pooling(const PoolingConfiguration& configuration)
    : strategy(strategyOf(configuration)), dimension(configuration.dimension) {}

Array Pooling::operator()(const EmbeddingModelOutput& output, const std::optional<Array>& mask, bool normalize,
                          bool applyLayerNorm) const {
  // Hidden states are fetched only when a strategy asks for them, so cls and none also work on an
  // output that carries just a pooled vector.
  auto hidden = [&]() -> const Array& {
    if (!output.hiddenStates) throw arrays::ArrayError("Pooling: the strategy needs hidden states");
    return *output.hiddenStates;
  };
  auto theMask = [&]() -> Array {
    if (mask) return *mask;
    const Array& h = hidden();
    // Without a mask every position counts as a real token.
    return arrays::ones({h.dim(0), h.dim(1)}, arrays::Dtype::Float32);
  };
  auto firstPosition = [&] { return arrays::squeeze(arrays::sliceAxis(hidden(), 1, 0, 1), 1); };

  Array pooled;
  switch (strategy) {
    case PoolingStrategy::mean: {
      // Padding is zeroed before summing, and the divisor counts kept tokens only: values 2, 4, 9
      // under mask 1, 1, 0 give 6 / 2 = 3.
      const Array m = theMask();
      const Array masked = arrays::multiply(hidden(), arrays::expandDims(m.astype(hidden().dtype()), -1));
      const Array total = arrays::sum(masked, 1);
      pooled = arrays::divide(total, arrays::sum(m.astype(total.dtype()), -1, /*keepdims=*/true));
      break;
    }
    // Unlike `first`, this prefers the model's own pooled vector when there is one.
    case PoolingStrategy::cls: pooled = output.pooledOutput ? *output.pooledOutput : firstPosition(); break;
    case PoolingStrategy::first: pooled = firstPosition(); break;
    case PoolingStrategy::last: {
      // The count of kept tokens minus one is the last token's index, which presumes that padding
      // follows the text: mask 1, 1, 1, 0 gives 2. The lower bound of 0 keeps an all-padding row
      // from indexing -1.
      const Array counts = arrays::sum(theMask().astype(arrays::Dtype::Int32), -1);
      const Array positions = arrays::maximum(arrays::subtract(counts, Array(1)), Array(0));
      const Array index = arrays::reshape(positions.astype(arrays::Dtype::Int32), {-1, 1, 1});
      pooled = arrays::squeeze(arrays::takeAlongAxis(hidden(), index, 1), 1);
      break;
    }
    case PoolingStrategy::max: {
      const Array m = theMask();
      pooled = arrays::max(arrays::multiply(hidden(), arrays::expandDims(m.astype(hidden().dtype()), -1)), 1);
      break;
    }
    case PoolingStrategy::none: pooled = output.pooledOutput ? *output.pooledOutput : hidden(); break;
  }

  if (applyLayerNorm) pooled = arrays::fast::layerNorm(pooled, Array(), Array(), 1e-5f);
  if (dimension) pooled = arrays::sliceAxis(pooled, 1, 0, *dimension);
  // Comes after the cut, so that the shortened vector is the one scaled to unit length.
  if (normalize) pooled = l2Normalized(pooled, -1, 1e-12f);
  return pooled;
}

// A missing file, malformed JSON and settings that fail to decode are all handled alike: the
// exception is swallowed and the model's strategy is used, or none if it names none.
std::shared_ptr<Pooling> loadPooling(const std::filesystem::path& directory, const EmbeddingModel& model) {
  try {
    const LMCommon::PlainValue json = LMCommon::JSON5Reader::readFile(directory / "1_Pooling" / "config.json");
    return std::make_shared<Pooling>(PoolingConfiguration::decode(json));
  } catch (const std::exception&) {
    return std::make_shared<Pooling>(model.poolingStrategy().value_or(PoolingStrategy::none));
  }
}

}  // namespace LMEmbedders
