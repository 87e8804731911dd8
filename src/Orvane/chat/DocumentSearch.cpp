// Document search for a chat turn: the documents of the thread too large to
// go into the prompt whole get a stored passage index built with an
// embedding model, loaded next to the chat model when it is not loaded yet.
// The turn gets the retrieval context with that embedder, or without one
// (keyword ranking) whenever an embedder cannot be had. Nothing here throws
// to the turn.
#include <Orvane/chat/DocumentSearch.hpp>

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/retrieval/EngineEmbedder.hpp>
#include <EngineKit/EngineClient.hpp>
#include <EngineKit/EngineManager.hpp>
#include <FitKit/FitEstimator.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <OrvaneCore/text/LocalizedText.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/state/InspectedModel.hpp>
#include <Orvane/state/Cancellation.hpp>
#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

using ChatKit::StoredAttachment;
using OrvaneCore::ModelFormat;

namespace DocumentSearch {

// Half the budget, but never below 2000: a budget of 10000 gives 5000, 4000 gives 2000, and 3000
// also gives 2000.
std::int64_t sizeLimit(std::int64_t budgetCharacters) { return budgetCharacters >= 4000 ? budgetCharacters / 2 : 2000; }

// Filters progress reports that arrive late. They are posted to the main executor, so one can run
// after the progress was cleared or after the next document began; it then returns the current
// value unchanged.
std::optional<DocumentIndexProgress> reported(const std::optional<DocumentIndexProgress>& current,
                                              const std::string& filename, std::int64_t done, std::int64_t total) {
  if (!current || current->filename != filename) return current;
  return DocumentIndexProgress{filename, done, total};
}

}  // namespace DocumentSearch

namespace {

constexpr std::string_view logPrefix = "document search: ";

// The thread's documents whose extracted text has more characters than
// `limit`, in their order; unreadable lists and texts count as none.
std::vector<StoredAttachment> largeDocuments(ChatKit::ChatStore& store, const UUID& thread, bool isPrivate,
                                             std::int64_t limit) {
  std::vector<StoredAttachment> all;
  try {
    // The lists and texts are read through the store, so this function is run by way of
    // onChatStore.
    all = store.attachments(thread);
  } catch (const std::exception&) {
    return {};
  }
  std::vector<StoredAttachment> large;
  for (const auto& a : all) {
    if (a.kind != StoredAttachment::Kind::document) continue;
    std::string text;
    try {
      text = store.files().extractedText(a, isPrivate);
    } catch (const std::exception&) {
      continue;
    }
    // The comparison is strict: with a limit of 2000, a text of 2000 characters is left out and
    // one of 2001 is taken. The cast keeps it between signed numbers.
    if (static_cast<std::int64_t>(OrvaneCore::TextUnits::characterCount(text)) > limit) large.push_back(a);
  }
  return large;
}

// The documents whose stored index is not current for the model, checked
// one after another.
std::vector<StoredAttachment> unindexed(ChatKit::ChatStore& store, const std::vector<StoredAttachment>& documents,
                                        const std::string& modelID) {
  std::vector<StoredAttachment> out;
  for (const auto& d : documents)
    if (!store.hasFreshVectors(d, modelID)) out.push_back(d);
  return out;
}

// Wraps the blocking indexAttachment call in a task. The arguments are taken by value, so the
// store, document and embedder last as long as the work does.
conc::Task<void> buildIndex(std::shared_ptr<ChatKit::ChatStore> store, StoredAttachment document,
                            std::shared_ptr<const ChatKit::DocumentEmbedder> embedder,
                            ChatKit::ChatStore::IndexProgress progress) {
  // indexAttachment is a plain function and cannot await the cancellation state, so it is given
  // this task's token to notice a stop.
  const conc::CancellationToken token = co_await conc::currentToken();
  // Moves the long computation off the caller's executor, which is then free to show the progress
  // reports.
  co_await conc::hopTo(conc::globalExecutor());
  store->indexAttachment(document, *embedder, progress, token);
}

// Used in cleanup after a failure, where a standard exception from the unload must not replace the
// keyword fallback.
conc::Task<void> unloadQuietly(std::shared_ptr<EngineKit::EngineManager> engine, OrvaneCore::OrvaneModelID id) {
  try {
    co_await engine->unload(std::move(id));
  } catch (const std::exception&) {}
}

}  // namespace

// The context size comes from the loaded chat model, else from the model being inspected, else
// from the default. prepareDocumentSearch takes both its size limit and its fallback from this
// context.
ChatKit::RetrievalContext ChatFlow::baseRetrievalContext() const {
  std::int64_t context = DocumentSearch::defaultContextTokens;
  if (const auto chat = state_.loadedChatModel()) {
    context = chat->request.contextLength;
  } else if (const auto& inspecting = state_.models.inspected()) {
    context = inspecting->contextTokens;
  }
  return ChatKit::RetrievalContext::forContextTokens(context);
}

// MLX models need the embeddings capability themselves and an MLX engine that offers it. Models of
// other formats qualify by the capability or by name: one called "My-Embed-Small" passes without
// the flag, but an MLX model of that name does not. Library order is kept.
std::vector<StorageKit::LocalModel> ChatFlow::embeddingModelCandidates() const {
  const auto& capabilities = state_.models.engineCapabilities();
  const auto mlx = capabilities.find(OrvaneCore::EngineID::mlx);
  // An engine with no entry in the capabilities counts as unable to embed.
  const bool mlxEmbeds = mlx != capabilities.end() && mlx->second.contains(EngineKit::EngineCapabilities::embeddings);
  std::vector<StorageKit::LocalModel> out;
  for (const auto& m : state_.models.libraryModels()) {
    const bool qualifies =
        m.format == ModelFormat::mlx
            ? m.capabilities.embeddings && mlxEmbeds
            : m.capabilities.embeddings || OrvaneCore::LocalizedText::containsIgnoringCase(m.displayName, "embed");
    if (qualifies) out.push_back(m);
  }
  return out;
}

// "off" disables the embedder and an empty setting takes the first candidate. An id that is no
// longer among the candidates also falls through to the first one, not to none.
std::optional<StorageKit::LocalModel> ChatFlow::documentSearchEmbeddingModel() const {
  const std::string& setting = state_.settings().documentSearchModel();
  if (setting == "off") return std::nullopt;
  auto candidates = embeddingModelCandidates();
  if (!setting.empty()) {
    for (auto& c : candidates)
      if (c.id == setting) return std::move(c);
  }
  if (candidates.empty()) return std::nullopt;
  return std::move(candidates.front());
}

// Returns the plain base context at once when there is no store, no large document, no embedding
// model or no engine. Otherwise it finds or loads an embedder, brings the stored indexes up to
// date and only then attaches the embedder to the context.
conc::Task<DocumentRetrieval> ChatFlow::prepareDocumentSearch(UUID thread) {
  const auto self = state_.shared_from_this();
  const auto base = baseRetrievalContext();
  DocumentRetrieval result{base, std::nullopt};
  const auto store = state_.services().store;
  if (!store) co_return result;

  const bool isPrivate = isThreadPrivate(thread, false);
  const std::int64_t limit = DocumentSearch::sizeLimit(base.budgetCharacters);
  auto finding = onChatStore(
      store, [thread, isPrivate, limit](ChatKit::ChatStore& s) { return largeDocuments(s, thread, isPrivate, limit); });
  const auto large = co_await std::move(finding);
  if (large.empty()) co_return result;

  const auto model = documentSearchEmbeddingModel();
  const auto engine = state_.services().engine;
  if (!model || !engine) co_return result;
  const std::string modelID = model->id;

  // An empty list does not end the search: the embedder is still prepared and attached, as ranking
  // stored passages against a question needs the question embedded too.
  auto checking = onChatStore(store, [large, modelID](ChatKit::ChatStore& s) { return unindexed(s, large, modelID); });
  const auto toIndex = co_await std::move(checking);

  // Whatever fails from here on ends the search with the base context; a
  // model this call loaded is unloaded again.
  std::optional<EngineKit::LoadedModel> loadedHere;
  std::optional<EngineKit::LoadedModel> serving;
  // The same model loaded without embeddingsOnly does not count as serving, so a separate load is
  // tried for it.
  for (const auto& m : state_.models.loadedModels())
    if (m.request.modelID.rawValue() == modelID && m.request.embeddingsOnly) serving = m;

  std::exception_ptr failure;
  try {
    if (!serving) {
      const auto format = model->format;
      auto inspecting = ModelFileInfo::inspect(model->rootPath, format);
      const ModelFileInfo info = co_await std::move(inspecting);

      // Stands in when no hardware has been read yet. It is static so that the reference below
      // always has a living object to bind to.
      static const HardwareKit::HardwareSnapshot noHardware{};
      const auto& hardwareNow = state_.hardware() ? *state_.hardware() : noHardware;
      const auto engineID = format == ModelFormat::mlx ? OrvaneCore::EngineID::mlx : OrvaneCore::EngineID::llamaCpp;
      InspectedModel inspected;
      // The inspected length is used only if it is known and smaller than embedderContextTokens;
      // otherwise that constant applies.
      inspected.info = info;
      inspected.contextTokens = info.contextLength && *info.contextLength < DocumentSearch::embedderContextTokens
                                    ? *info.contextLength
                                    : DocumentSearch::embedderContextTokens;
      inspected.kvQuant = FitKit::FitEstimator::defaultKVQuant(hardwareNow, engineID);
      inspected.parallelSlots = 1;
      inspected.isAutoContext = false;
      inspected.libraryID = modelID;
      // Without a memory profile there is no estimate, fits below is false and the model is not
      // loaded.
      if (info.memoryProfile) {
        FitKit::FitRequest request;
        request.profile = *info.memoryProfile;
        request.contextTokens = inspected.contextTokens;
        request.kvCacheQuant = inspected.kvQuant;
        request.engine = engineID;
        request.hardware = hardwareNow;
        request.alreadyLoadedBytes = 0;
        request.parallelSlots = 1;
        inspected.fit = FitKit::FitEstimator::estimate(request);
      }
      const bool fits = inspected.fit && (inspected.fit->label == FitKit::FitLabel::runsGreat ||
                                          inspected.fit->label == FitKit::FitLabel::runsOK);
      // A candidate may have been picked by its name alone, so the inspected file decides whether
      // it really is an embedder. Returning here needs no cleanup, as nothing has been loaded yet.
      if (!info.isEmbedder || info.isRerankModel || !fits) {
        if (state_.services().log)
          state_.services().log->info(std::string(logPrefix) + model->displayName +
                                      " can't be loaded next to the chat model; using keywords");
        co_return result;
      }
      auto loading = engine->load(inspected.loadRequest());
      // Recorded as soon as the load succeeds, so that any later failure finds the model to
      // unload.
      loadedHere = co_await std::move(loading);
      serving = loadedHere;
    }

    auto client = std::make_shared<const EngineKit::EngineClient>(*serving);
    auto embedder = std::make_shared<const ChatKit::DocumentEmbedder>(
        ChatKit::engineEmbedder(modelID, std::move(client), model->displayName + " " + model->rootPath));

    for (const auto& document : toIndex) {
      const std::string filename = document.filename;
      // Must be set before the build starts. DocumentSearch::reported accepts only reports whose
      // filename matches the one shown, so without this first value each report for the document
      // would be dropped.
      state_.composer.documentIndexProgress.set(DocumentIndexProgress{filename, 0, 1});
      // Called from the indexing work on the global executor, so it posts the change to the main
      // executor instead of touching the composer directly. The weak pointer lets a late report do
      // nothing once the state is gone.
      auto progress = [weak = state_.weak_from_this(), &executor = state_.services().mainExecutor, filename](
                          std::int64_t done, std::int64_t total) {
        executor.post([weak, filename, done, total] {
          const auto state = weak.lock();
          if (!state) return;
          auto& shown = state->composer.documentIndexProgress;
          shown.set(DocumentSearch::reported(shown(), filename, done, total));
        });
      };
      co_await buildIndex(store, document, embedder, std::move(progress));
    }
    state_.composer.documentIndexProgress.set(std::nullopt);
    // Attached only after every document in the list is indexed; a failure partway leaves the turn
    // with keyword ranking.
    result.context->embedder = std::move(embedder);
    // Passes the duty to unload to the caller. It is empty when the embedder was already being
    // served.
    result.model = loadedHere;
    co_return result;
  } catch (...) {
    // Stored for the code below, because the unload has to be awaited and a catch handler cannot
    // do that.
    failure = std::current_exception();
  }

  // The failed document would otherwise stay on display as still being indexed.
  state_.composer.documentIndexProgress.set(std::nullopt);
  // A stopped turn is no failure to log.
  if (state_.services().log && !isCancellation(failure)) {
    // Kept for exceptions that do not derive from std::exception and so carry no text.
    std::string description = "unknown error";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      description = e.what();
    } catch (...) {}
    state_.services().log->error(std::string(logPrefix) + description + "; using keywords");
  }
  if (loadedHere) {
    // A stopped turn's task may not wait any more: the unload then runs on
    // its own, so that the model never stays loaded.
    if (co_await conc::isCancelled()) {
      conc::spawn(state_.services().mainExecutor, unloadQuietly(engine, loadedHere->request.modelID));
    } else {
      co_await unloadQuietly(engine, loadedHere->request.modelID);
    }
  }
  // Built afresh from base, so nothing set on result before the failure reaches the turn, and no
  // model is left for it to unload.
  co_return DocumentRetrieval{base, std::nullopt};
}

}  // namespace Orvane
