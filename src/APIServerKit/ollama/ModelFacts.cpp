/*
 * Turns what is known about a model into the values that the Ollama replies have in common. The
 * results depend on the arguments alone and no state is shared, so the functions can be called in
 * any order and from several threads. The routes pass in a library record or its absence, and
 * absence becomes empty strings or a default, so the JSON keeps the same keys.
 */
#include <APIServerKit/ollama/OllamaRoutes.hpp>

#include <StorageKit/ServedModel.hpp>
#include <sys/Sha256.hpp>

#include <chrono>
#include <cstdio>

namespace APIServerKit::OllamaRoutes {

using EngineKit::JSONValue;

JSONValue ollamaDetails(const StorageKit::ServedModel* model) {
  std::string format;
  std::string family;
  std::string quantization;
  if (model) {
    // Every format other than MLX is reported as "gguf", so a new format needs its own case here.
    format = model->format == OrvaneCore::ModelFormat::mlx ? "mlx" : "gguf";
    family = model->arch.value_or("");
    quantization = model->quant.value_or("");
  }
  JSONValue::Array families;
  // An unknown architecture gives an empty array, not an array holding an empty string.
  if (!family.empty()) families.emplace_back(family);
  return JSONValue(JSONValue::Object{{"parent_model", JSONValue("")},
                                     {"format", JSONValue(format)},
                                     {"family", JSONValue(family)},
                                     {"families", JSONValue(std::move(families))},
                                     {"parameter_size", JSONValue("")},
                                     {"quantization_level", JSONValue(quantization)}});
}

JSONValue ollamaCapabilities(const std::optional<OrvaneCore::ModelCapabilities>& capabilities) {
  if (!capabilities) return JSONValue::array({JSONValue("completion")});
  // Embedding and rerank models return early with a single name, so their other flags, such as
  // toolCalling, are not reported.
  if (capabilities->embeddings) return JSONValue::array({JSONValue("embedding")});
  if (capabilities->rerank) return JSONValue::array({JSONValue("rerank")});
  JSONValue::Array names{JSONValue("completion")};
  if (capabilities->toolCalling) names.emplace_back("tools");
  if (capabilities->vision) names.emplace_back("vision");
  if (capabilities->reasoning) names.emplace_back("thinking");
  return JSONValue(std::move(names));
}

std::string ollamaTimestamp(OrvaneCore::Date time) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the time of day positive before 1970: -1 ms becomes
  // 1969-12-31T23:59:59.999Z.
  const auto millis = floor<milliseconds>(time);
  const auto days = floor<std::chrono::days>(millis);
  const year_month_day ymd{days};
  const hh_mm_ss<milliseconds> hms{millis - days};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  return text;
}

// The hash covers the text of the ID, not the model's files, so it stays the same when the files
// change.
std::string ollamaDigest(const std::string& id) { return sys::Sha256::of(id); }

}  // namespace APIServerKit::OllamaRoutes
