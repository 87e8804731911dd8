/*
 * Builds load requests and their llama.cpp tuning from the caller's values. The tuning corrects
 * its values on construction, while the request stores its arguments as given. The fields are
 * public, so a value assigned later bypasses the correction.
 */
#include "EngineKit/LoadRequest.hpp"

#include <algorithm>
#include <utility>

namespace EngineKit {

LlamaTuning::LlamaTuning(std::optional<std::int64_t> threads_, std::optional<std::int64_t> batchSize_, bool lockMemory_,
                         bool cpuOnly_)
    : lockMemory(lockMemory_), cpuOnly(cpuOnly_) {
  // An absent count stays absent; 0 becomes 1 and 200 becomes 64.
  if (threads_) threads = std::clamp<std::int64_t>(*threads_, minThreads, maxThreads);
  // 512 is kept, while 1000 matches no allowed size and leaves batchSize absent.
  if (batchSize_ && std::find(batchSizes.begin(), batchSizes.end(), *batchSize_) != batchSizes.end())
    batchSize = batchSize_;
}

// Looks at the corrected fields, so a tuning whose only setting was a refused batch size also
// yields nothing.
std::optional<LlamaTuning> LlamaTuning::nonDefault() const {
  if (!threads && !batchSize && !lockMemory && !cpuOnly) return std::nullopt;
  return *this;
}

LoadRequest::LoadRequest(OrvaneCore::OrvaneModelID modelID_, std::filesystem::path modelURL_,
                         OrvaneCore::ModelFormat format_, std::optional<std::filesystem::path> mmprojURL_,
                         std::int64_t contextLength_, OrvaneCore::KVQuant kvQuant_, std::int64_t gpuLayers_,
                         std::int64_t parallelSlots_, bool flashAttention_, bool embeddingsOnly_,
                         std::optional<std::string> pooling_, bool reranking_, std::optional<std::int64_t> cacheReuse_,
                         std::optional<std::filesystem::path> draftModelURL_, std::optional<std::int64_t> cpuMoELayers_)
    : modelID(std::move(modelID_)),
      modelURL(std::move(modelURL_)),
      format(format_),
      mmprojURL(std::move(mmprojURL_)),
      contextLength(contextLength_),
      kvQuant(kvQuant_),
      gpuLayers(gpuLayers_),
      parallelSlots(parallelSlots_),
      flashAttention(flashAttention_),
      embeddingsOnly(embeddingsOnly_),
      pooling(std::move(pooling_)),
      reranking(reranking_),
      cacheReuse(cacheReuse_),
      draftModelURL(std::move(draftModelURL_)),
      cpuMoELayers(cpuMoELayers_) {}

}  // namespace EngineKit
