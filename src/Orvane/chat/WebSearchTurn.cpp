// Web search in a chat turn: whether the chat model can call tools, the note
// for a message that asks for a search the model cannot make, and the search
// a turn's session offers its model.
#include <chrono>
#include <memory>

#include <DocKit/WebSearchClient.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <http/Session.hpp>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/agent/AgentTurnTypes.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/chat/WebSearchTurn.hpp>

namespace Orvane {

namespace {

constexpr std::size_t webSearchHitLimit = 8;
// Starts with a space because it is appended directly to the model's display name.
constexpr std::string_view refusalTail =
    " can't call tools, so it can't search the web. This answer comes from what it already knows. Load a model with "
    "tool support (Qwen or Gemma, for one) to search from Chat.";

// One search across the usable sources; the parameters are copies, so the
// search outlives the function object that started it.
conc::Task<ChatKit::ChatWebSearch::Result> runSearch(std::shared_ptr<DocKit::WebSearchClient> client,
                                                     UsableWebSearch usable, std::string query) {
  // Looks up a source's key by its ID; a source without one gets none and is still passed to the
  // search. The captured copy keeps the keys independent of the caller.
  auto keys = [usable](const DocKit::WebSearchSource& source) -> std::optional<std::string> {
    const auto found = usable.keys.find(source.id);
    if (found == usable.keys.end()) return std::nullopt;
    return found->second;
  };
  auto searching = client->search(query, usable.sources, keys, webSearchHitLimit);
  const auto outcome = co_await std::move(searching);
  ChatKit::ChatWebSearch::Result result;
  for (const auto& r : outcome.results) result.hits.push_back({r.title, r.url, r.snippet});
  // With no hits the model is given the outcome's own text for the query; otherwise the hits are
  // framed together with the query and the current time.
  result.text = result.hits.empty()
                    ? outcome.modelText(query)
                    : ChatKit::ChatWebSearch::frameResults(query, result.hits, std::chrono::system_clock::now());
  co_return result;
}

}  // namespace

// A match alone shows nothing to the person: `webSearchRefusal` also checks the model's abilities
// and the search sources.
bool asksForWebSearch(std::string_view text) {
  const std::string lower = OrvaneCore::TextUnits::lowercased(text);
  for (std::string_view word :
       {"search", "look up", "lookup", "google", "browse", "the web", "online", "internet", "latest news"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Apple's foundation model is accepted without a lookup. Any other model needs a library entry
// that declares tool calling, so one not found in the library counts as unable.
bool ChatFlow::chatModelCallsTools(const EngineKit::LoadedModel& model) const {
  if (model.isAppleFoundation) return true;
  const auto library = state_.libraryModel(model.request.modelID.rawValue());
  return library && library->capabilities.toolCalling;
}

// Gives a note only when the text asks for a search, the model can't call tools and a usable
// source exists. Without a source, a model with tool support couldn't search either, so the advice
// to load one would mislead.
std::optional<std::string> ChatFlow::webSearchRefusal(const EngineKit::LoadedModel& model,
                                                      const std::optional<std::string>& text) const {
  if (!text || !asksForWebSearch(*text) || chatModelCallsTools(model) || !agent_.usableWebSearchSources()) {
    return std::nullopt;
  }
  return state_.modelDisplayName(model.request.modelID) + std::string(refusalTail);
}

// None unless the model can call tools and at least one source setup is usable, so the session
// then offers no search.
std::optional<ChatKit::ChatWebSearch> ChatFlow::chatWebSearch(const EngineKit::LoadedModel& model) const {
  if (!chatModelCallsTools(model)) return std::nullopt;
  auto usable = agent_.usableWebSearchSources();
  if (!usable) return std::nullopt;
  auto client = std::make_shared<DocKit::WebSearchClient>();
  // The function object shares ownership of the client and holds the sources. Each call copies
  // both into its own `runSearch`, so the function can be called again and a running search
  // doesn't depend on it.
  return ChatKit::ChatWebSearch(3, [client, usable = std::move(*usable)](std::string query) {
    return runSearch(client, usable, std::move(query));
  });
}

}  // namespace Orvane
