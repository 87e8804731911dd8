/*
 * Runs a multi-token-prediction head against a vision-language target. The model borrows the
 * target's text model, and for each head call turns the given offset and the target's deltas into
 * three-stream positions, builds a rotation from them and passes it to the predictor. The
 * registration rows build such a drafter from the bytes of a JSON configuration.
 */
#include <LMVision/families/qwen35/Qwen35MTP.hpp>

#include <LMVision/families/qwen35/Qwen35Language.hpp>
#include <LMVision/families/qwen35/Qwen35Model.hpp>

#include <LMCommon/json/JSON5Reader.hpp>

#include <arrays/Arrays.hpp>

#include <memory>

namespace LMVision {

using arrays::Array;

// With batch 3, length 2, offset 10 and deltas [-4, 5], the base row is 10, 11; the deltas are
// tiled twice and cut to [-4, 5, -4], giving rows 6, 7 then 15, 16 then 6, 7.
Array nextNPositionIds(std::int64_t batch, std::int64_t length, std::int64_t offset,
                       const std::optional<Array>& deltas) {
  Array positions =
      arrays::broadcastTo(arrays::reshape(arrays::arange(offset, offset + length, 1), {1, length}), {batch, length});
  if (deltas) {
    Array perRow = arrays::reshape(arrays::astype(*deltas, arrays::Dtype::Int32), {-1});
    const std::int64_t count = perRow.dim(0);
    // An empty delta array shifts nothing, and this test also keeps zero out of the division
    // below.
    if (count > 0) {
      if (count < batch) perRow = arrays::tile(perRow, {(batch + count - 1) / count});
      perRow = arrays::sliceAxis(perRow, 0, 0, batch);
      positions = arrays::add(positions, arrays::reshape(perRow, {batch, 1}));
    }
  }
  return arrays::tile(arrays::expandDims(positions, 0), {3, 1, 1});
}

Qwen35VLMNextNDraftModel::Qwen35VLMNextNDraftModel(const Qwen35Configuration& configuration, bool preconvertedNorms)
    : LMText::Qwen35MTPDraftModel(configuration.textConfiguration, preconvertedNorms),
      rotary_(configuration.textConfiguration.rotaryDimensions(), configuration.textConfiguration.ropeTheta,
              configuration.mropeSection()) {
  setChild("mtp", std::make_shared<Qwen35VLMNextNPredictor>(configuration.textConfiguration));
}

LMText::Qwen35MTPDraftModel::Borrowed Qwen35VLMNextNDraftModel::borrow(LMCommon::LanguageModel& target) const {
  const auto* vision = dynamic_cast<const Qwen35*>(&target);
  if (!vision)
    throw LMCommon::MTPDrafterTargetError("Qwen35VLMNextNDraftModel requires a Qwen35 VLM target, got " +
                                          target.LanguageModel::typeName());
  return borrowFrom(vision->textModel());
}

Array Qwen35VLMNextNDraftModel::runHead(const Array& embeddings, const Array& hidden, LMCommon::KVCacheList& cache,
                                        std::int64_t offset, const std::optional<Array>& positionDeltas) const {
  // Built anew on each call because the angles depend on the offset and the deltas; it takes the
  // embeddings' dtype.
  const Qwen35Language::MultimodalRotation rotation(
      rotary_, nextNPositionIds(embeddings.dim(0), embeddings.dim(1), offset, positionDeltas), embeddings.dtype());
  return predictor()(embeddings, hidden, cache, rotation);
}

// MARK: - Registration

std::vector<DrafterRow> Qwen35VLMMTPRegistration::rows() {
  std::vector<DrafterRow> rows;
  // The flag becomes preconvertedNorms, true only for "qwen3_5_mtp". The builder captures it by
  // value since it runs after this loop has ended.
  for (const auto& [type, preconverted] : {std::pair{"qwen3_5", false}, {"qwen3_5_mtp", true}, {"qwen3_5_moe", false}})
    rows.emplace_back(type, [preconverted](const std::string& bytes) {
      return std::shared_ptr<LMCommon::MTPDrafterModel>(std::make_shared<Qwen35VLMNextNDraftModel>(
          Qwen35Configuration::decode(LMCommon::JSON5Reader::parse(bytes)), preconverted));
    });
  return rows;
}

}  // namespace LMVision
