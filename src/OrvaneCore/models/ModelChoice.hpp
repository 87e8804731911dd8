// The side jobs the application runs models for (titles and summaries,
// compaction, embeddings, speech) and one pick of a model for such a job.
// A pick is written as a one-key object named after its case.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "OrvaneCore/coding/JSONCoding.hpp"
#include "OrvaneCore/coding/RawValueEnum.hpp"

namespace OrvaneCore {

enum class ModelJob { helper, compaction, embeddings, speechToText, textToSpeech };

template <>
struct RawValues<ModelJob> {
  static constexpr std::string_view typeName = "ModelJob";
  static constexpr std::array<std::pair<ModelJob, std::string_view>, 5> table{{
      {ModelJob::helper, "helper"},
      {ModelJob::compaction, "compaction"},
      {ModelJob::embeddings, "embeddings"},
      {ModelJob::speechToText, "speechToText"},
      {ModelJob::textToSpeech, "textToSpeech"},
  }};
};

inline constexpr std::array<ModelJob, 5> allModelJobs{ModelJob::helper, ModelJob::compaction, ModelJob::embeddings,
                                                      ModelJob::speechToText, ModelJob::textToSpeech};

// The job whose pick is tried next: compaction falls back to the helper.
constexpr std::optional<ModelJob> fallbackJob(ModelJob job) {
  if (job == ModelJob::compaction) return ModelJob::helper;
  return std::nullopt;
}
// The text jobs end their list of candidates with the chat's own model.
constexpr bool fallsBackToChat(ModelJob job) { return job == ModelJob::helper || job == ModelJob::compaction; }

template <class J>
void to_json(J& j, const ModelJob& job) {
  j = std::string(rawValue(job));
}
template <class J>
void from_json(const J& j, ModelJob& job) {
  job = decodeRawValue<ModelJob>(j);
}

struct ModelChoice {
  enum class Kind { library, appleFoundation, sameAsChat };

  Kind kind = Kind::sameAsChat;
  std::string id;                      // library only
  std::optional<std::string> variant;  // library only

  static ModelChoice library(std::string id, std::optional<std::string> variant = std::nullopt) {
    return {Kind::library, std::move(id), std::move(variant)};
  }
  static ModelChoice appleFoundation() { return {Kind::appleFoundation, {}, {}}; }
  static ModelChoice sameAsChat() { return {Kind::sameAsChat, {}, {}}; }

  bool operator==(const ModelChoice& other) const {
    if (kind != other.kind) return false;
    return kind != Kind::library || (id == other.id && variant == other.variant);
  }
};

JSON toJSON(const ModelChoice& choice, const JSONEncoder& encoder);
// Exactly one of "library", "appleFoundation" and "sameAsChat" must be
// present (other keys are ignored); "library" needs a string "id".
void fromJSON(const JSON& json, const JSONDecoder& decoder, ModelChoice& choice);

}  // namespace OrvaneCore

template <>
struct std::hash<OrvaneCore::ModelChoice> {
  std::size_t operator()(const OrvaneCore::ModelChoice& c) const noexcept;
};
