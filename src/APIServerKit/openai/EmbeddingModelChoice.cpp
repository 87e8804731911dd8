// Which loaded model serves an embedding or rerank request: the one named,
// else the only one loaded for the job, else the library model named or the
// only suitable one downloaded, loaded on demand while automatic loading is
// on. When it cannot tell, the refusal lists what the client may name.
#include <APIServerKit/openai/OpenAIRoutes.hpp>

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/loading/AutoLoader.hpp>
#include <APIServerKit/models/ModelResolver.hpp>
#include <APIServerKit/server/RouteEnvironment.hpp>

#include <EngineKit/EngineHost.hpp>
#include <StorageKit/ServedModel.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

namespace APIServerKit::OpenAIRoutes {

namespace {

// No items give an empty string, one item stands alone, and two give `a, b`.
std::string commaList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

bool suits(const OrvaneCore::ModelCapabilities& capabilities, bool reranking) {
  return reranking ? capabilities.rerank : capabilities.embeddings;
}

// A library lookup whose failure counts as not found.
std::optional<StorageKit::LocalModel> lookUp(StorageKit::ModelCatalog& catalog, const std::string& name,
                                             const std::map<std::string, std::string>& aliases) {
  try {
    return catalog.model(name, aliases);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// Tries the cheapest and most exact match first, and throws notFound when the choice stays
// ambiguous or empty. Only the last step can load a model; the earlier returns hand back one that
// is already loaded.
EngineKit::LoadedModel chooseEmbeddingModel(const std::optional<std::string>& name, bool reranking,
                                            const RouteEnvironment& environment,
                                            const std::shared_ptr<http::Cancellation>& cancellation) {
  const std::string kind = reranking ? "reranking" : "embedding";
  // A snapshot: the choice below works on this list and doesn't see models loaded or unloaded
  // afterwards.
  const auto loaded = conc::spawn(conc::globalExecutor(), environment.engines->loadedModels()).get();
  std::vector<EngineKit::LoadedModel> candidates;
  // The two kinds never overlap: a model with both flags set counts as a reranker and is left out
  // for embeddings.
  for (const auto& m : loaded)
    if (reranking ? m.request.reranking : (m.request.embeddingsOnly && !m.request.reranking)) candidates.push_back(m);
  // The pointer refers into `candidates`, which must not change while it is in use.
  auto candidate = [&](const std::string& id) -> const EngineKit::LoadedModel* {
    for (const auto& m : candidates)
      if (m.request.modelID.rawValue() == id) return &m;
    return nullptr;
  };

  // An exact ID of a loaded model wins without asking the catalogue, so it works even if the
  // library can't be read.
  if (name)
    if (const auto* m = candidate(*name)) return *m;

  std::optional<StorageKit::LocalModel> named;
  if (name && !name->empty()) {
    auto found = lookUp(*environment.catalog, *name, environment.aliases());
    // A name that is found but doesn't suit the job, such as a chat model asked for embeddings,
    // leaves `named` unset and is handled below like an unknown name.
    if (found && suits(found->capabilities, reranking)) {
      // The client may have used an alias, so the loaded models are searched again under the
      // library's own ID before anything is loaded.
      if (const auto* m = candidate(found->id)) return *m;
      named = std::move(found);
    }
  }

  if (!named) {
    // Also reached with a name that led nowhere: the single loaded model then answers in its
    // place, and the log records the substitution.
    if (candidates.size() == 1) {
      const std::string id = candidates[0].request.modelID.rawValue();
      logModelFallback(environment.logger, name, id, "the only loaded " + kind + " model");
      return candidates[0];
    }
    if (candidates.size() > 1) {
      std::vector<std::string> ids;
      for (const auto& m : candidates) ids.push_back(m.request.modelID.rawValue());
      throw APIError::notFound("Name one of the loaded " + kind + " models: " + commaList(ids) + ".",
                               "model_not_found");
    }
    std::vector<std::string> downloaded;
    try {
      for (const auto& served : environment.catalog->servedModels())
        if (suits(served.capabilities, reranking)) downloaded.push_back(served.id);
    } catch (...) {
      // The walk may have thrown halfway, so the entries gathered until then are dropped instead
      // of being taken for the full list.
      downloaded.clear();  // an unreadable library counts as empty
    }
    if (downloaded.size() == 1) {
      // No aliases are passed, as the ID comes from the catalogue itself. The lookup can still
      // fail and leave `named` unset.
      named = lookUp(*environment.catalog, downloaded[0], {});
      if (named) logModelFallback(environment.logger, name, downloaded[0], "the only downloaded " + kind + " model");
    }
    // Fewer than two covers both an empty library and a single entry whose lookup failed. With two
    // or more, the next refusal lists them.
    if (!named && downloaded.size() < 2)
      throw APIError::notFound(reranking ? "No reranking model is loaded or downloaded. Download one in Orvane (for "
                                           "example BGE Reranker v2 M3) to use reranking."
                                         : "No embedding model is loaded or downloaded. Download one in Orvane (for "
                                           "example nomic-embed-text) to use embeddings.",
                               "model_not_found");
    if (!named)
      throw APIError::notFound(
          "Name one of the downloaded " + kind + " models in `model`: " + commaList(downloaded) + ".",
          "model_not_found");
  }

  AutoLoader loader = serverAutoLoader(environment, cancellation);
  // `named` is set on every path that gets here, as the block above returns, throws or fills it.
  return loader.ensureLoaded(ResolvedModel{*named}, false);
}

}  // namespace APIServerKit::OpenAIRoutes
