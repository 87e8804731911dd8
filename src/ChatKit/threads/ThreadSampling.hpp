// A thread's own sampling values (temperature, top-p, most tokens), which
// override the application's for that thread: their ranges, clamping, and how
// they are laid over a turn's GenerationSettings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include <ChatKit/settings/GenerationSettings.hpp>
#include <ChatKit/records/OrvaneRecord.hpp>

namespace ChatKit {

struct ThreadSampling {
  static constexpr double temperatureMin = 0.0;
  static constexpr double temperatureMax = 2.0;
  static constexpr double topPMin = 0.05;
  static constexpr double topPMax = 1.0;
  static constexpr std::int64_t maxTokensLimit = 131072;

  std::optional<double> temperature;
  std::optional<double> topP;
  std::optional<std::int64_t> maxTokens;

  // A copy with each set value brought into range; a temperature or top-p that
  // is not finite becomes unset.
  ThreadSampling clamped() const;
  bool isEmpty() const { return !temperature && !topP && !maxTokens; }
  // The settings with this sampling laid over them, clamped on the way. A
  // top-p of 1 removes the settings' top-p and a maximum of 0 their maximum
  // (no limit); unset or non-finite values leave the settings' own.
  GenerationSettings applied(const GenerationSettings& settings) const;

  bool operator==(const ThreadSampling&) const = default;
};

// JSON keys "temperature", "topP", "maxTokens"; unset values are left out, and
// a missing or null key reads as unset.
JSON toJSON(const ThreadSampling& s, const JSONEncoder& e);
void fromJSON(const JSON& j, const JSONDecoder& d, ThreadSampling& s);

}  // namespace ChatKit

template <>
struct std::hash<ChatKit::ThreadSampling> {
  std::size_t operator()(const ChatKit::ThreadSampling& s) const {
    return ChatKit::RecordCoding::hashFields(s.temperature, s.topP, s.maxTokens);
  }
};
