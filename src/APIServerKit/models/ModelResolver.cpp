/*
 * Matches a requested name against the loaded models, the catalogue and the aliases, from the most
 * exact match to the loosest. When nothing matches, a single suitable loaded model is used instead
 * and the substitution is logged; otherwise the error lists what can be named. The loaded models
 * are read once at the start, so every step, the error text included, works on the same snapshot.
 */
#include <APIServerKit/models/ModelResolver.hpp>

#include <APIServerKit/keys/Authenticator.hpp>

#include <EngineKit/EngineHost.hpp>
#include <StorageKit/ServedModel.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace APIServerKit {

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

std::string head(const std::string& trimmed) {
  if (trimmed.empty()) return "No model was named";
  return "The model \"" + trimmed + "\" isn't downloaded";
}

}  // namespace

std::string ResolvedModel::id() const {
  if (auto* l = loaded()) return l->request.modelID.rawValue();
  return library()->id;
}

// The root locale keeps the result independent of the machine's language; under Turkish rules "I"
// would not become "i" and keys would stop matching.
std::string unicodeLowercased(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

void logModelFallback(const std::optional<sys::Logger>& logger, const std::optional<std::string>& requested,
                      const std::string& chosen, const std::string& reason) {
  if (!logger) return;
  std::string name(trimWhiteSpace(requested.value_or("")));
  if (name.empty())
    logger->notice("API: no model was named; using " + chosen + ", " + reason);
  else
    logger->notice("API: model \"" + name + "\" isn't known; using " + chosen + ", " + reason);
}

ResolvedModel ModelResolver::resolve(const std::optional<std::string>& name, bool requireChat) const {
  // The pointers taken below, by `running` and in `candidates`, point into this vector, so it must
  // stay unchanged until the result has been copied out.
  const std::vector<EngineKit::LoadedModel> loaded = conc::spawn(conc::globalExecutor(), engines->loadedModels()).get();
  const std::string trimmed(trimWhiteSpace(name.value_or("")));
  const std::map<std::string, std::string> aliasMap = aliases ? aliases() : std::map<std::string, std::string>{};
  auto running = [&](const std::string& id) -> const EngineKit::LoadedModel* {
    for (const auto& m : loaded)
      if (m.request.modelID.rawValue() == id) return &m;
    return nullptr;
  };

  if (!trimmed.empty()) {
    if (auto* m = running(trimmed)) return {*m};
    if (auto model = catalog->model(trimmed, aliasMap)) {
      // The catalogue may know the model under another ID than the name given, so the loaded
      // models are searched again; a running copy wins over the library entry.
      if (auto* m = running(model->id)) return {*m};
      return {*model};
    }
    const std::string wanted = unicodeLowercased(trimmed);
    // The map is walked in key order, so of two keys that differ only in case the upper-case one
    // decides: "Chat" comes before "chat". If its target isn't running, the search ends and the
    // fallback below takes over.
    for (const auto& [key, value] : aliasMap) {
      if (unicodeLowercased(key) != wanted) continue;
      if (auto* m = running(value)) return {*m};
      break;  // no other alias entry is tried
    }
  }

  // The chat filter applies to this fallback alone. A name that matched above is returned even for
  // an embedding model, so callers that need text must check the result themselves.
  std::vector<const EngineKit::LoadedModel*> candidates;
  for (const auto& m : loaded)
    if (!requireChat || (!m.request.embeddingsOnly && !m.request.reranking)) candidates.push_back(&m);
  if (candidates.size() == 1) {
    const std::string id = candidates[0]->request.modelID.rawValue();
    logModelFallback(logger, name, id, std::string("the only loaded ") + (requireChat ? "chat " : "") + "model");
    return {*candidates[0]};
  }
  if (candidates.empty() && requireChat && !loaded.empty()) {
    std::vector<std::string> ids;
    for (const auto& m : loaded) ids.push_back(m.request.modelID.rawValue());
    throw APIError::notFound(head(trimmed) + ", and no chat model is loaded: " + joined(ids) +
                                 " can only embed or rerank. Load a chat model in Orvane or name one from /v1/models.",
                             "model_not_found");
  }
  throw notFoundError(trimmed, loaded);
}

APIError ModelResolver::notFoundError(const std::string& trimmedName,
                                      const std::vector<EngineKit::LoadedModel>& loaded) const {
  std::vector<std::string> names;
  for (const auto& m : loaded) names.push_back(m.request.modelID.rawValue());
  try {
    // Loaded models come first in the list, and a library model that is also loaded is not named
    // twice.
    for (const auto& served : catalog->servedModels())
      if (std::find(names.begin(), names.end(), served.id) == names.end()) names.push_back(served.id);
  } catch (...) {
    // The listing is a courtesy: without it the loaded models are named.
  }
  // When `resolve` gets here with models loaded, at least two of them were candidates: one would
  // have been chosen, and none would have raised the chat error or left `loaded` empty.
  std::string message = head(trimmedName) + ", " +
                        (loaded.empty() ? "and no model is loaded" : "and more than one model is loaded") +
                        ". Use one of the IDs from /v1/models, or add an alias in Orvane Settings → Developer. ";
  message += names.empty() ? "No models are downloaded yet." : "Available models: " + joined(names) + ".";
  return APIError::notFound(std::move(message), "model_not_found");
}

}  // namespace APIServerKit
