// What a Qwen3.5 vision-language folder's config.json says ("qwen3_5" and
// "qwen3_5_moe"): the hybrid text decoder under "text_config" (the record
// the text models read, every key optional), the Qwen3-VL tower under
// "vision_config", and the top-level token ids, kept as read with their
// defaults supplied by the accessors. A missing required key or a value of
// the wrong type fails decoding with LMCommon::DecodingError naming the key.
#pragma once

#include <LMVision/families/qwenvl/Qwen3VLConfiguration.hpp>

#include <LMText/families/hybrid/Qwen35Configuration.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMVision {

struct Qwen35Configuration {
  LMText::Qwen35TextConfiguration textConfiguration;
  Qwen3VLConfiguration::VisionConfiguration visionConfiguration;
  std::string modelType;
  std::optional<std::int64_t> _ignoreIndex;
  std::optional<std::int64_t> _imageTokenId;
  std::optional<std::int64_t> _videoTokenId;
  std::optional<std::int64_t> _imageTokenIndex;
  std::optional<std::int64_t> _videoTokenIndex;
  std::optional<std::int64_t> _visionStartTokenId;
  std::optional<std::int64_t> _visionEndTokenId;
  std::optional<std::int64_t> _vocabSize;
  // One id or a list, kept as a list.
  std::optional<std::vector<std::int64_t>> _eosTokenId;

  std::int64_t ignoreIndex() const { return _ignoreIndex.value_or(-100); }
  std::int64_t imageTokenId() const { return _imageTokenId.value_or(248056); }
  std::int64_t videoTokenId() const { return _videoTokenId.value_or(248057); }
  // The placeholders the tower's rows replace: the index keys, else the ids.
  std::int64_t imageTokenIndex() const { return _imageTokenIndex.value_or(imageTokenId()); }
  std::int64_t videoTokenIndex() const { return _videoTokenIndex.value_or(videoTokenId()); }
  std::int64_t visionStartTokenId() const { return _visionStartTokenId.value_or(248045); }
  std::int64_t visionEndTokenId() const { return _visionEndTokenId.value_or(248046); }
  std::int64_t vocabSize() const { return _vocabSize.value_or(textConfiguration.vocabularySize); }
  const std::optional<std::vector<std::int64_t>>& eosTokenId() const { return _eosTokenId; }

  // The time, height and width split of the attention layers' rotary
  // frequencies: "mrope_section" of the rotary parameters (one integer is a
  // list of one), [11, 11, 10] when missing, not integers, or shorter than
  // three entries.
  std::vector<std::int64_t> mropeSection() const;

  // The whole config.json object. The text part's vocabulary defaults to
  // 248,320 here.
  static Qwen35Configuration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
  // The text part's refusals (ModelFactoryError::invalidConfiguration), a
  // tower merge size below 1, and tower rows of another width than the text.
  void validate() const;
};

}  // namespace LMVision
