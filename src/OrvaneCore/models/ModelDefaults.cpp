/*
 * Keeps a table of model picks per side job, reads and writes it as JSON text, and works out which
 * picks to try for a job. Reading tolerates damage entry by entry. The lookup follows the chain of
 * fallback jobs, collects the picks it finds without repeats, and the resolved choice is simply
 * the first of them.
 */
#include "OrvaneCore/models/ModelDefaults.hpp"

#include <algorithm>
#include <set>

namespace OrvaneCore {

ModelDefaults ModelDefaults::fromJSONData(const std::optional<std::string>& data) {
  ModelDefaults table;
  if (!data) return table;
  JSON json;
  try {
    json = JSONDecoder::parse(*data);
  } catch (const DecodingError&) {
    return table;
  }
  if (!json.is_object()) return table;
  const JSONDecoder decoder;
  for (auto it = json.begin(); it != json.end(); ++it) {
    auto job = fromRawValue<ModelJob>(it.key());
    if (!job || it.value().is_null()) continue;
    try {
      // The right side of an assignment is evaluated first, so a decoding failure throws before
      // the map creates an entry for the job.
      table.refs[*job] = decoder.value<ModelChoice>(it.value());
    } catch (const DecodingError&) {
      // A damaged entry costs only that job's pick.
    }
  }
  return table;
}

std::optional<std::string> ModelDefaults::jsonData() const {
  const JSONEncoder encoder;
  JSON object = JSON::object();
  for (const auto& [job, choice] : refs) object[std::string(rawValue(job))] = encoder.value(choice);
  try {
    return encoder.text(object);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // text that is not UTF-8
  }
}

std::optional<ModelChoice> ModelDefaults::choice(ModelJob job) const {
  auto it = refs.find(job);
  if (it == refs.end()) return std::nullopt;
  return it->second;
}

void ModelDefaults::setChoice(ModelJob job, std::optional<ModelChoice> choice) {
  if (choice) {
    refs[job] = std::move(*choice);
  } else {
    refs.erase(job);
  }
}

std::vector<ModelChoice> ModelDefaults::candidates(ModelJob job, const std::optional<ModelChoice>& fallback) const {
  std::vector<ModelChoice> list;
  // Keeps the first, better-ranked occurrence of a repeated choice.
  auto append = [&list](const ModelChoice& c) {
    if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
  };
  std::set<ModelJob> visited;
  // Compaction visits itself, then the helper; other jobs visit only themselves. The visited set
  // ends the walk should the fallbacks ever form a loop.
  for (std::optional<ModelJob> current = job; current && visited.insert(*current).second;
       current = fallbackJob(*current)) {
    if (auto own = choice(*current)) {
      // With no compaction pick and helper pick X, compaction yields X, then the chat's model. The
      // passed fallback counts only once the walk reaches a helper without a pick, so embeddings
      // and speech jobs ignore it.
      append(*own);
    } else if (*current == ModelJob::helper && fallback) {
      append(*fallback);
    }
  }
  if (fallsBackToChat(job)) append(ModelChoice::sameAsChat());
  return list;
}

// Helper and compaction always resolve, because their list ends with the chat's model; the other
// jobs give nothing without a pick of their own.
std::optional<ModelChoice> ModelDefaults::resolvedChoice(ModelJob job) const {
  auto list = candidates(job);
  if (list.empty()) return std::nullopt;
  return list.front();
}

}  // namespace OrvaneCore
