#include "EngineKit/EngineAdapter.hpp"

#include <algorithm>
#include <charconv>

namespace EngineKit {

namespace {

using OrvaneCore::EngineID;
using OrvaneCore::EngineVersion;
using OrvaneCore::KVQuant;

// A whole decimal integer with an optional sign, within 64 bits.
std::optional<std::int64_t> wholeInteger(std::string_view text) {
  // from_chars accepts a minus sign but not a plus, so a plus is dropped first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters: "12a" gives nothing, not 12. A number beyond 64
  // bits fails through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// A new row belongs above those with a lower minBuild, since the constructor takes the first row
// that fits.
const std::vector<LlamaServerAdapter::FlagSet>& LlamaServerAdapter::dialects() {
  static const std::vector<FlagSet> table{
      {12451, true, "--no-webui", true, false, true},
  };
  return table;
}

LlamaServerAdapter::LlamaServerAdapter(std::int64_t build) : build_(build) {
  if (build < minimumBuild) throw EngineMissingError();
  // Newest dialect first: the first row the build reaches is its dialect.
  const auto& table = dialects();
  // With a row starting at 12451, build 12500 takes it, while 12450 matches nothing and ends in
  // the same error as a build below the minimum.
  auto row = std::find_if(table.begin(), table.end(), [&](const FlagSet& f) { return build >= f.minBuild; });
  if (row == table.end()) throw EngineMissingError();
  flags_ = *row;
}

std::vector<std::string> LlamaServerAdapter::arguments(const LoadRequest& r, int port,
                                                       const std::optional<std::filesystem::path>& logFile) const {
  std::vector<std::string> a;
  auto add = [&](std::initializer_list<std::string> items) { a.insert(a.end(), items); };
  const std::int64_t slots = r.parallelSlots > 1 ? r.parallelSlots : 1;

  add({"-m", r.modelURL.string()});
  if (r.mmprojURL) add({"--mmproj", r.mmprojURL->string()});
  // The server divides its context among the slots, so the total is scaled up: 4096 tokens with 4
  // slots asks for 16384.
  add({"-c", std::to_string(r.contextLength * slots)});
  const bool cpuOnly = r.tuning && r.tuning->cpuOnly;
  // cpuOnly overrides whatever gpuLayers says.
  add({"-ngl", std::to_string(cpuOnly ? 0 : r.gpuLayers)});
  if (r.tuning) {
    if (r.tuning->threads) {
      auto t = std::to_string(*r.tuning->threads);
      add({"--threads", t, "--threads-batch", t});
    }
    if (r.tuning->batchSize) {
      auto b = *r.tuning->batchSize;
      // The physical batch is capped at 512 and never exceeds the logical one: 2048 gives 512, 256
      // gives 256.
      add({"--batch-size", std::to_string(b), "--ubatch-size", std::to_string(std::min<std::int64_t>(b, 512))});
    }
    if (r.tuning->lockMemory) add({"--load-mode", "mmap+mlock"});
  }
  // Where the flag takes a value, off is stated outright; otherwise off is expressed by leaving
  // the flag out.
  if (flags_.flashAttnTakesValue)
    add({"-fa", r.flashAttention ? "on" : "off"});
  else if (r.flashAttention)
    add({"--flash-attn"});
  // For f16 no cache type is passed, leaving the engine's default; any other type applies to keys
  // and values alike.
  if (r.kvQuant != KVQuant::f16) {
    std::string type(OrvaneCore::rawValue(r.kvQuant));
    add({"-ctk", type, "-ctv", type});
  }
  if (flags_.needsExplicitJinja) add({"--jinja"});
  if (flags_.hasFit) add({"--fit", "off"});
  if (flags_.hasPromptCacheLimits) add({"--ctx-checkpoints", "3", "--cache-ram", "0"});
  if (r.cacheReuse && *r.cacheReuse >= 1) add({"--cache-reuse", std::to_string(*r.cacheReuse)});
  if (r.draftModelURL) add({"--model-draft", r.draftModelURL->string()});
  if (r.cpuMoELayers && *r.cpuMoELayers >= 1) add({"--n-cpu-moe", std::to_string(*r.cpuMoELayers)});
  // Reranking wins when both modes are requested, and pooling is passed only in embeddings mode.
  if (r.reranking) {
    add({"--rerank"});
  } else if (r.embeddingsOnly) {
    add({"--embeddings"});
    if (r.pooling) add({"--pooling", *r.pooling});
  }
  add({"--parallel", std::to_string(slots)});
  add({"--host", "127.0.0.1", "--port", std::to_string(port)});
  add({flags_.disableWebUI});
  add({"--alias", r.modelID.rawValue()});
  add({"--metrics"});
  if (logFile) add({"--log-file", logFile->string()});
  return a;
}

// The version text is "b" and the build number, a form parseBuild reads back.
EngineDescriptor LlamaServerAdapter::descriptor(const std::filesystem::path& executableURL) const {
  return EngineDescriptor{EngineID::llamaCpp,           "llama.cpp",
                          "b" + std::to_string(build_), {OrvaneCore::ModelFormat::gguf},
                          EngineCapabilities(0xEF),     executableURL};
}

// Tries the whole text as a number, then a number after "b", then the digits after the first
// "build ". So "12451", "b12451" and "build 12451 (x)" all give 12451.
std::optional<std::int64_t> LlamaServerAdapter::parseBuild(std::string_view versionText) {
  std::string_view text = trim(versionText);
  if (auto n = wholeInteger(text)) return n;
  if (!text.empty() && text.front() == 'b')
    if (auto n = wholeInteger(text.substr(1))) return n;
  auto at = text.find("build ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + 6);
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  // Without a digit right after "build " there is no result; later digits are not searched for.
  if (n == 0) return std::nullopt;
  return wholeInteger(rest.substr(0, n));
}

std::vector<std::string> MLXHelperAdapter::arguments(const LoadRequest& r, int port,
                                                     const std::optional<std::filesystem::path>& logFile) const {
  std::vector<std::string> a{"--model", r.modelURL.string(), "--context", std::to_string(r.contextLength),
                             "--host",  "127.0.0.1",         "--port",    std::to_string(port),
                             "--alias", r.modelID.rawValue()};
  if (logFile) a.insert(a.end(), {"--log-file", logFile->string()});
  // Returning here leaves the prompt cache and draft model out of an embeddings command line, even
  // if the request names them.
  if (r.embeddingsOnly) {
    a.push_back("--embeddings");
    return a;
  }
  if (r.promptCacheDirectory) a.insert(a.end(), {"--prompt-cache-dir", r.promptCacheDirectory->string()});
  if (r.draftModelURL) a.insert(a.end(), {"--draft-model", r.draftModelURL->string()});
  return a;
}

EngineDescriptor MLXHelperAdapter::descriptor(const std::filesystem::path& executableURL) const {
  return EngineDescriptor{EngineID::mlx,
                          "MLX",
                          version_.versionText(),
                          {OrvaneCore::ModelFormat::mlx},
                          EngineCapabilities{EngineCapabilities::chat, EngineCapabilities::tools},
                          executableURL};
}

// Words only add to the chat and tools baseline: "vision" with an unknown word gives chat, tools
// and vision, and a list without "tools" does not remove it.
EngineCapabilities MLXHelperAdapter::capabilities(const std::optional<std::vector<std::string>>& words) {
  EngineCapabilities caps{EngineCapabilities::chat, EngineCapabilities::tools};
  if (!words) return caps;
  static constexpr std::pair<std::string_view, EngineCapabilities> table[] = {
      {"tools", EngineCapabilities::tools},
      {"vision", EngineCapabilities::vision},
      {"embeddings", EngineCapabilities::embeddings},
      {"json_schema", EngineCapabilities::jsonSchema},
      {"completions", EngineCapabilities::completions},
      {"tokenize", EngineCapabilities::tokenize},
      {"prompt_cache_dir", EngineCapabilities::promptCacheDirectory},
      {"draft_model", EngineCapabilities::draftModel},
  };
  for (const auto& word : *words)
    for (const auto& [text, option] : table)
      if (word == text) caps.insert(option);
  return caps;
}

namespace EngineAdapters {

// The id and the version kind must agree; an MLX install with a build-number version is refused.
// The llama-server constructor may still throw the same error for its build.
std::unique_ptr<EngineAdapter> adapter(const EngineInstall& install) {
  using Kind = EngineVersion::Value::Kind;
  const auto kind = install.version.value.kind;
  if (install.id == EngineID::mlx && kind == Kind::semantic) return std::make_unique<MLXHelperAdapter>(install.version);
  if (install.id == EngineID::llamaCpp && kind == Kind::build)
    return std::make_unique<LlamaServerAdapter>(install.version.value.number);
  throw EngineMissingError();
}

}  // namespace EngineAdapters

}  // namespace EngineKit
