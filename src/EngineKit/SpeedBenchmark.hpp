// The speed benchmark: sends a fixed writing task several times through a chat
// stream, times each answer from the stream's own chunks and combines the runs
// into one result. SpeedBenchmarkStore keeps the latest result per model and
// persists it as one JSON file.
#pragma once

#include <sys/StoreFile.hpp>

#include "EngineKit/ChatChunk.hpp"
#include "EngineKit/ChatRequest.hpp"
#include "EngineKit/LoadedModel.hpp"

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <conc/AsyncStream.hpp>
#include <conc/Task.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace EngineKit {

struct SpeedBenchmarkResult {
  std::string modelID;
  std::string engine;
  std::string engineVersion;
  std::int64_t contextLength = 0;
  double tokensPerSecond = 0;
  std::optional<double> promptTokensPerSecond;
  double firstTokenSeconds = 0;
  std::int64_t generatedTokens = 0;
  std::int64_t runs = 0;
  OrvaneCore::Date date;

  const std::string& id() const { return modelID; }
  // "24 tok/s" from 10 up, "9.9 tok/s" below.
  std::string speedText() const;

  bool operator==(const SpeedBenchmarkResult&) const = default;
};

// Member names are written exactly as the fields are named.
OrvaneCore::JSON toJSON(const SpeedBenchmarkResult& r, const OrvaneCore::JSONEncoder& e);
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, SpeedBenchmarkResult& out);

class SpeedBenchmarkError : public std::exception {
 public:
  enum class Kind { tooFewTokens };
  static SpeedBenchmarkError tooFewTokens() { return SpeedBenchmarkError(Kind::tooFewTokens); }

  Kind kind() const { return kind_; }
  std::string description() const { return what(); }
  const char* what() const noexcept override {
    return "The model wrote too little to measure its speed. Try again, or pick a chat model.";
  }
  bool operator==(const SpeedBenchmarkError& other) const { return kind_ == other.kind_; }

 private:
  explicit SpeedBenchmarkError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

namespace SpeedBenchmark {

inline constexpr std::int64_t defaultRuns = 3;
inline constexpr std::int64_t maxTokens = 160;
inline constexpr std::int64_t warmUpTokens = 8;
inline constexpr std::int64_t minimumTokens = 16;
inline constexpr std::int64_t minimumPromptTokens = 16;
inline constexpr std::string_view prompt =
    "Write a clear, plain explanation of how a bicycle stays upright while moving. Use about 150 words. /no_think";

struct Measurement {
  std::int64_t tokens = 0;
  double seconds = 0;
  std::optional<double> promptTokensPerSecond;
  double firstTokenSeconds = 0;

  // tokens / seconds, 0 when no time passed.
  double tokensPerSecond() const { return seconds > 0 ? static_cast<double>(tokens) / seconds : 0; }
  bool operator==(const Measurement&) const = default;
};

// Seconds on any clock; a monotonic one is the natural choice.
using Clock = std::function<double()>;
using Progress = std::function<conc::Task<void>(std::int64_t done, std::int64_t total)>;
using StreamFunction = std::function<conc::AsyncStream<ChatChunk>(ChatRequest)>;

// One user message "Task <index>. <prompt>", streamed with usage, temperature
// 0 and the given token limit.
ChatRequest makeRequest(const std::string& modelName, std::int64_t runIndex, std::int64_t tokenLimit);

// Times one answer: from the engine's own timings when it reports them,
// else from the arrival of text chunks. Nothing when the stream gave no
// usable timing; an error of the stream is passed on.
conc::Task<std::optional<Measurement>> measure(conc::AsyncStream<ChatChunk> stream, Clock clock);

// The middle value (the mean of the two middle ones for an even count).
std::optional<double> median(std::vector<double> values);

// A warm-up, then `runs` measured runs (at least one), combined by median.
// Throws SpeedBenchmarkError::tooFewTokens when no run could be measured,
// conc::CancellationError when cancelled between runs, and any error of a
// stream unchanged.
conc::Task<SpeedBenchmarkResult> run(LoadedModel model, std::int64_t runs, OrvaneCore::Date date, Clock clock,
                                     Progress progress, StreamFunction streamChat);

}  // namespace SpeedBenchmark

// The latest benchmark result of each model, at most maxResults of them.
struct SpeedBenchmarkStore {
  static constexpr std::size_t maxResults = 500;

  std::map<std::string, SpeedBenchmarkResult> results;

  std::optional<SpeedBenchmarkResult> result(const std::string& modelID) const;
  // Replaces the model's earlier result; past the limit, the result with
  // the earliest date goes.
  void record(SpeedBenchmarkResult result);
  void remove(const std::string& modelID);

  // An empty store when the file is missing or cannot be read; a file that
  // is not a store is set aside and reported (sys::readStoreFile).
  static SpeedBenchmarkStore load(const std::filesystem::path& file, const sys::StoreFileReporting& reporting = {});
  // Creates the folder and replaces the file atomically; throws on failure.
  void save(const std::filesystem::path& file) const;

  bool operator==(const SpeedBenchmarkStore&) const = default;
};

}  // namespace EngineKit

template <>
struct std::hash<EngineKit::SpeedBenchmark::Measurement> {
  std::size_t operator()(const EngineKit::SpeedBenchmark::Measurement& m) const;
};

template <>
struct std::hash<EngineKit::SpeedBenchmarkResult> {
  std::size_t operator()(const EngineKit::SpeedBenchmarkResult& r) const;
};
