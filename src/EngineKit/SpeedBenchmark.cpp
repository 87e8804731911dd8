/*
 * A benchmark run streams one unmeasured warm-up and then the measured answers, each turned into a
 * Measurement by measure. Answers that are too short are dropped, and medians over the rest form a
 * SpeedBenchmarkResult. The store holds such results by model id and converts them to and from
 * JSON with the functions here. The hash functions at the end match the types' equality.
 */
#include "EngineKit/SpeedBenchmark.hpp"

#include <conc/CancellationToken.hpp>
#include <sys/FileUtil.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace EngineKit {

using OrvaneCore::JSON;

std::string SpeedBenchmarkResult::speedText() const {
  double v = tokensPerSecond;
  char buf[64];
  if (v >= 10) {
    double rounded = std::round(v);  // halves away from zero
    // Below this bound the value fits a long long; larger ones, and positive infinity, are left to
    // snprintf.
    if (rounded < 1e18) return std::to_string(static_cast<long long>(rounded)) + " tok/s";
    std::snprintf(buf, sizeof buf, "%.0f tok/s", rounded);
    return buf;
  }
  // Written by hand so that the point is a point in every locale.
  if (!std::isfinite(v)) return std::string(std::isnan(v) ? "nan" : "-inf") + " tok/s";
  long long tenths = std::llround(std::fabs(v) * 10);
  // The sign depends on the rounded tenths, so -0.04 gives "0.0" and not "-0.0".
  bool negative = v < 0 && tenths != 0;
  return (negative ? "-" : "") + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " tok/s";
}

JSON toJSON(const SpeedBenchmarkResult& r, const OrvaneCore::JSONEncoder&) {
  JSON j = JSON::object();
  j["modelID"] = r.modelID;
  j["engine"] = r.engine;
  j["engineVersion"] = r.engineVersion;
  j["contextLength"] = r.contextLength;
  j["tokensPerSecond"] = r.tokensPerSecond;
  // An absent prompt speed leaves its key out altogether, which the optional read in fromJSON
  // accepts.
  if (r.promptTokensPerSecond) j["promptTokensPerSecond"] = *r.promptTokensPerSecond;
  j["firstTokenSeconds"] = r.firstTokenSeconds;
  j["generatedTokens"] = r.generatedTokens;
  j["runs"] = r.runs;
  j["date"] = OrvaneCore::iso8601Text(r.date);
  return j;
}

// Fills a local result and assigns it last, so a missing field or bad date throws with the
// caller's object unchanged.
void fromJSON(const JSON& j, const OrvaneCore::JSONDecoder& d, SpeedBenchmarkResult& out) {
  SpeedBenchmarkResult r;
  r.modelID = d.field<std::string>(j, "modelID");
  r.engine = d.field<std::string>(j, "engine");
  r.engineVersion = d.field<std::string>(j, "engineVersion");
  r.contextLength = d.field<std::int64_t>(j, "contextLength");
  r.tokensPerSecond = d.field<double>(j, "tokensPerSecond");
  r.promptTokensPerSecond = d.optionalField<double>(j, "promptTokensPerSecond");
  r.firstTokenSeconds = d.field<double>(j, "firstTokenSeconds");
  r.generatedTokens = d.field<std::int64_t>(j, "generatedTokens");
  r.runs = d.field<std::int64_t>(j, "runs");
  auto date = d.field<std::string>(j, "date");
  // Stored dates carry whole seconds; a fraction means the file is not ours.
  if (date.find('.') != std::string::npos) throw OrvaneCore::DecodingError::dataCorrupted("Expected whole seconds.");
  auto parsed = OrvaneCore::parseISO8601(date);
  if (!parsed) throw OrvaneCore::DecodingError::dataCorrupted("Expected date string to be ISO8601-formatted.");
  r.date = *parsed;
  out = std::move(r);
}

namespace SpeedBenchmark {

// The index stands at the front, so the messages of two runs differ almost from their first
// characters. An engine that reuses a matching prompt prefix therefore has to process nearly all
// of the task text again.
ChatRequest makeRequest(const std::string& modelName, std::int64_t runIndex, std::int64_t tokenLimit) {
  std::string content = "Task " + std::to_string(runIndex) + ". " + std::string(prompt);
  return ChatRequest(modelName, {ChatMessage(ChatRole::user, std::move(content))}, 0.0, std::nullopt, tokenLimit);
}

// Reads the stream to its end and notes when the first and last text arrived, then picks the
// source of the figures: the engine's own timings if they are usable, else the arrival times.
conc::Task<std::optional<Measurement>> measure(conc::AsyncStream<ChatChunk> stream, Clock clock) {
  double start = clock();
  std::optional<double> first;
  double last = start;
  std::int64_t count = 0;
  bool usageSeen = false;
  std::optional<std::int64_t> completionTokens;
  std::optional<EngineTimings> timings;

  while (auto chunk = co_await stream.next()) {
    // Reasoning text counts like visible text. Chunks without either, such as one carrying only
    // usage, must not move the last arrival time, or the measured span would grow.
    if (!chunk->content.empty() || !chunk->reasoning.empty()) {
      double t = clock();
      ++count;
      if (!first) first = t;
      last = t;
    }
    if (chunk->usage) {
      // A later usage report replaces an earlier one. Its token count may itself be absent, in
      // which case the chunk count is used below.
      usageSeen = true;
      completionTokens = chunk->usage->completionTokens;
    }
    if (chunk->timings) timings = chunk->timings;
  }
  // Without any text there is no first-token time, so even reported timings yield no measurement.
  if (!first) co_return std::nullopt;

  // Both figures must be present and positive for a rate: 160 tokens in 4000 ms become 4 seconds,
  // hence 40 tokens per second.
  if (timings && timings->predictedN && *timings->predictedN >= 1 && timings->predictedMs &&
      *timings->predictedMs > 0) {
    Measurement m;
    m.tokens = *timings->predictedN;
    m.seconds = *timings->predictedMs / 1000;
    // A prompt speed taken from a handful of tokens says little, so below the minimum the field
    // stays absent.
    if (timings->promptN && *timings->promptN >= minimumPromptTokens)
      m.promptTokensPerSecond = timings->promptPerSecond;
    m.firstTokenSeconds = *first - start;
    co_return m;
  }
  std::int64_t n = usageSeen && completionTokens ? *completionTokens : count;
  // The span starts when the first token arrives, so that token is not counted. With 101 tokens,
  // the first at 0.5 s and the last at 2.5 s, 100 tokens took 2 seconds, or 50 per second. Two
  // tokens and a positive span are the least that give a rate.
  if (n >= 2 && last > *first) co_return Measurement{n - 1, last - *first, std::nullopt, *first - start};
  co_return std::nullopt;
}

// Sorts its own copy, so the caller's order is kept. 30, 10, 20 gives 20; 10, 20, 30, 40 gives 25;
// an empty list gives nothing.
std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  std::size_t c = values.size();
  if (c % 2 == 1) return values[c / 2];
  return (values[c / 2 - 1] + values[c / 2]) / 2;
}

// The runs go strictly one after another, so they don't compete for the model. An error from a
// stream or from the progress callback leaves at once, and the measurements gathered so far are
// lost.
conc::Task<SpeedBenchmarkResult> run(LoadedModel model, std::int64_t runs, OrvaneCore::Date date, Clock clock,
                                     Progress progress, StreamFunction streamChat) {
  const std::int64_t total = std::max<std::int64_t>(runs, 1);
  // This name is used for the requests only; the result is filed under the id in the model's own
  // request.
  const std::string modelName =
      model.isAppleFoundation ? std::string(LoadedModel::appleFoundationModelID) : model.request.modelID.rawValue();

  co_await progress(0, total);
  (void)co_await measure(streamChat(makeRequest(modelName, 0, warmUpTokens)), clock);
  // The warm-up's measurement is discarded, but a cancellation during it is noticed here before
  // the first measured run.
  co_await conc::checkCancellation();

  std::vector<Measurement> accepted;
  for (std::int64_t i = 1; i <= total; ++i) {
    auto m = co_await measure(streamChat(makeRequest(modelName, i, maxTokens)), clock);
    // A run that is too short still advances the progress but adds nothing to the result, so the
    // reported number of runs can be lower than the number requested.
    if (m && m->tokens >= minimumTokens) accepted.push_back(*m);
    co_await progress(i, total);
    // No check follows the last run, so a cancellation that comes after it doesn't throw away the
    // finished measurements here.
    if (i < total) co_await conc::checkCancellation();
  }

  std::vector<double> speeds, firsts, prompts;
  SpeedBenchmarkResult r;
  for (const auto& m : accepted) {
    speeds.push_back(m.tokensPerSecond());
    firsts.push_back(m.firstTokenSeconds);
    if (m.promptTokensPerSecond) prompts.push_back(*m.promptTokensPerSecond);
    r.generatedTokens += m.tokens;
  }
  auto speed = median(speeds);
  // No speed means that no run was accepted. Past this point the list of first-token times has at
  // least one entry, so its median exists; the prompt speeds may still be empty, which leaves that
  // field absent.
  if (!speed) throw SpeedBenchmarkError::tooFewTokens();
  r.tokensPerSecond = *speed;
  r.firstTokenSeconds = *median(firsts);
  r.promptTokensPerSecond = median(prompts);
  r.runs = static_cast<std::int64_t>(accepted.size());
  r.modelID = model.request.modelID.rawValue();
  r.engine = model.engine.displayName;
  r.engineVersion = model.engine.version;
  r.contextLength = model.request.contextLength;
  r.date = date;
  co_return r;
}

}  // namespace SpeedBenchmark

std::optional<SpeedBenchmarkResult> SpeedBenchmarkStore::result(const std::string& modelID) const {
  auto it = results.find(modelID);
  if (it == results.end()) return std::nullopt;
  return it->second;
}

void SpeedBenchmarkStore::record(SpeedBenchmarkResult result) {
  // The key is copied because the result, and the model id inside it, is moved from in the next
  // step.
  std::string key = result.modelID;
  results.insert_or_assign(key, std::move(result));
  if (results.size() <= maxResults) return;
  // Replacing a model's entry doesn't grow the map, so one removal restores the limit. The new
  // result itself goes if its date is the earliest; on equal dates the first in key order goes.
  auto earliest = results.begin();
  for (auto it = results.begin(); it != results.end(); ++it)
    if (it->second.date < earliest->second.date) earliest = it;
  results.erase(earliest);
}

void SpeedBenchmarkStore::remove(const std::string& modelID) { results.erase(modelID); }

SpeedBenchmarkStore SpeedBenchmarkStore::load(const std::filesystem::path& file,
                                              const sys::StoreFileReporting& reporting) {
  const auto decode = [](const std::string& bytes) {
    OrvaneCore::JSONDecoder d;
    auto j = OrvaneCore::JSONDecoder::parse(bytes);
    SpeedBenchmarkStore store;
    // Each entry sits under its own result's model id.
    for (auto& [key, r] : d.field<std::map<std::string, SpeedBenchmarkResult>>(j, "results"))
      store.results.insert_or_assign(r.modelID, r);
    return store;
  };
  // Only system errors become an empty store here; other exceptions that leave readStoreFile reach
  // the caller.
  try {
    return sys::readStoreFile(file, decode, reporting).value_or(SpeedBenchmarkStore{});
  } catch (const std::system_error&) {
    return {};  // unreadable: left where it is
  }
}

void SpeedBenchmarkStore::save(const std::filesystem::path& file) const {
  // A bare file name has no parent folder to create.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  OrvaneCore::JSONEncoder e;
  JSON all = JSON::object();
  for (const auto& [key, r] : results) all[key] = toJSON(r, e);
  JSON top = JSON::object();
  top["results"] = std::move(all);
  sys::writeFileAtomically(file, top.dump(2));
}

}  // namespace EngineKit

namespace {
// 0.0 and -0.0 are equal, so they hash alike.
std::size_t hashDouble(double d) { return std::hash<double>{}(d == 0.0 ? 0.0 : d); }
// The added 1 separates a present 0.0 from an absent value where zero hashes to 0.
std::size_t hashOptional(const std::optional<double>& d) { return d ? hashDouble(*d) * 31 + 1 : 0; }
}  // namespace

std::size_t std::hash<EngineKit::SpeedBenchmark::Measurement>::operator()(
    const EngineKit::SpeedBenchmark::Measurement& m) const {
  std::size_t seed = std::hash<std::int64_t>{}(m.tokens);
  EngineKit::hashCombine(seed, hashDouble(m.seconds));
  EngineKit::hashCombine(seed, hashOptional(m.promptTokensPerSecond));
  EngineKit::hashCombine(seed, hashDouble(m.firstTokenSeconds));
  return seed;
}

// Covers the fields that equality compares, with doubles going through hashDouble, so equal
// results get equal hashes. A field left out of equality must not be added here.
std::size_t std::hash<EngineKit::SpeedBenchmarkResult>::operator()(const EngineKit::SpeedBenchmarkResult& r) const {
  std::size_t seed = std::hash<std::string>{}(r.modelID);
  EngineKit::hashCombine(seed, std::hash<std::string>{}(r.engine));
  EngineKit::hashCombine(seed, std::hash<std::string>{}(r.engineVersion));
  EngineKit::hashCombine(seed, std::hash<std::int64_t>{}(r.contextLength));
  EngineKit::hashCombine(seed, hashDouble(r.tokensPerSecond));
  EngineKit::hashCombine(seed, hashOptional(r.promptTokensPerSecond));
  EngineKit::hashCombine(seed, hashDouble(r.firstTokenSeconds));
  EngineKit::hashCombine(seed, std::hash<std::int64_t>{}(r.generatedTokens));
  EngineKit::hashCombine(seed, std::hash<std::int64_t>{}(r.runs));
  EngineKit::hashCombine(seed, std::hash<std::int64_t>{}(r.date.time_since_epoch().count()));
  return seed;
}
