// The sampling of a chat turn (catalogue presets from the live and the
// shipped catalogue, the thread's own sampling, thinking budgets) and web
// search in a chat turn against a local search server.
#include <climits>
#include <fstream>

#include <CatalogKit/CatalogueStore.hpp>
#include <ChatKit/threads/ThreadSampling.hpp>
#include <http/Server.hpp>

#include <Orvane/chat/BuiltInCatalogue.hpp>
#include <Orvane/chat/WebSearchTurn.hpp>

#include "ChatFlowFixture.hpp"

namespace {

using namespace chatflowtest;
using ChatKit::GenerationSettings;
using Orvane::TurnNotes;
using OrvaneCore::ReasoningLevel;

// The shipped catalogue with its first model's sampling replaced (or removed).
std::string catalogueWith(const std::optional<nlohmann::json>& sampling) {
  const char* source = std::getenv("ORVANE_SOURCE_DIR");
  std::ifstream in(std::string(source ? source : ".") + "/src/CatalogKit/resources/catalogue.json");
  // Parsing throws when the file is missing, so a wrong source folder ends the test instead of
  // giving an empty catalogue.
  nlohmann::json document = nlohmann::json::parse(in);
  auto& model = document["models"][0];
  if (sampling) {
    model["sampling"] = *sampling;
  } else {
    // The key is removed, not set to null, so the model looks like one that never had sampling
    // values.
    model.erase("sampling");
  }
  return document.dump();
}

// Has no `non_thinking` part, which lets a test tell this sampling from one with both parts.
const nlohmann::json thinkingOnly = {{"thinking", {{"temperature", 0.6}, {"top_p", 0.95}, {"top_k", 20}}}};

struct TurnSettingsFixture : ChatFlowFixture {
  EngineKit::LoadedModel model;
  std::string firstModelID;

  TurnSettingsFixture() {
    model = useStandIn({});
    // Read from the same document that `catalogueWith` edits, so the id belongs to the very model
    // whose sampling the tests replace.
    firstModelID = CatalogKit::Catalogue::decode(catalogueWith(std::nullopt)).models.at(0).id;
  }
  // Replaces the live catalogue as a whole; the shipped copy stays as it was.
  void useLive(const std::optional<nlohmann::json>& sampling) {
    CatalogKit::CatalogueState live;
    live.catalogue = CatalogKit::Catalogue::decode(catalogueWith(sampling));
    state->downloads.catalogue.set(live);
  }
  void useBuiltIn(const std::optional<nlohmann::json>& sampling) {
    const fs::path file = folder.path() / "shipped-catalogue.json";
    // The stream is a temporary, closed at the end of this statement, so the text is completely on
    // disk before the catalogue object below can read it.
    std::ofstream(file) << catalogueWith(sampling);
    // A new object for each call, so a catalogue that an earlier one has read can't be used again.
    state->builtInCatalogue = std::make_shared<Orvane::BuiltInCatalogue>(file);
  }
  void libraryEntry(std::optional<std::string> catalogueID, std::optional<std::string> repo = std::nullopt,
                    std::string file = "stand-in.gguf", bool tools = false) {
    StorageKit::LocalModel entry;
    // The entry takes the id of the loaded model; this is the link by which the chat flow can get
    // from the running model to its library entry.
    entry.id = model.request.modelID.rawValue();
    entry.displayName = "Stand-in";
    entry.catalogueModelID = std::move(catalogueID);
    entry.hfRepo = std::move(repo);
    entry.rootPath = (folder.path() / file).string();
    entry.capabilities.toolCalling = tools;
    // Replaces the whole library, so after each call this is its only entry.
    state->models.libraryModels.set({entry});
  }
  // Runs one completion and unwraps its result. The default thread id is random and so belongs to
  // no stored thread.
  GenerationSettings complete(GenerationSettings settings, TurnNotes notes, UUID thread = UUID::random()) {
    return value(state->flows().chat.completeTurnSettings(std::move(settings), std::move(notes), thread));
  }
};

TEST(TurnSampling, CataloguePresetsComeFromTheLiveCatalogueElseTheShippedCopy) {
  TurnSettingsFixture f;
  const nlohmann::json both = {{"thinking", {{"temperature", 0.6}}}, {"non_thinking", {{"temperature", 0.3}}}};
  f.libraryEntry(f.firstModelID);
  // The live catalogue knows the model but has no sampling for it, which must lead on to the
  // shipped copy. The temperature 0.3 exists only there, so it proves the source.
  f.useLive(std::nullopt);
  f.useBuiltIn(both);
  const auto fromCopy = f.state->flows().chat.chatModelSampling();
  ASSERT_TRUE(fromCopy);
  EXPECT_EQ(fromCopy->nonThinking->temperature, 0.3);

  f.useLive(thinkingOnly);
  ASSERT_TRUE(f.state->flows().chat.chatModelSampling());
  // The two catalogues aren't merged: the live entry now has sampling, so it is used alone, and
  // the 0.3 still in the shipped copy doesn't fill the gap.
  EXPECT_FALSE(f.state->flows().chat.chatModelSampling()->nonThinking);

  // Found by repository and file name (letter case ignored) when the entry
  // has no catalogue id.
  const auto shipped = CatalogKit::Catalogue::decode(catalogueWith(std::nullopt)).models.at(0).variants.at(0);
  std::string upper = shipped.files.at(0).path;
  // The cast to unsigned char is needed because `toupper` is undefined for negative values, which
  // a plain char can hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  f.libraryEntry(std::nullopt, shipped.hfRepo, upper);
  EXPECT_TRUE(f.state->flows().chat.chatModelSampling());
  // The repository alone isn't enough for a match; the file name must fit too.
  f.libraryEntry(std::nullopt, shipped.hfRepo, "other.gguf");
  EXPECT_FALSE(f.state->flows().chat.chatModelSampling());
  // The file name alone isn't enough either.
  f.libraryEntry(std::nullopt, std::nullopt, upper);
  EXPECT_FALSE(f.state->flows().chat.chatModelSampling());
  f.libraryEntry("not-in-any-catalogue");
  EXPECT_FALSE(f.state->flows().chat.chatModelSampling());
  f.state->models.libraryModels.set({});
  EXPECT_FALSE(f.state->flows().chat.chatModelSampling());
}

// Neither kind of broken file may throw out of `chatModelSampling`; both simply leave the model
// without a preset.
TEST(TurnSampling, MissingOrUndecodableShippedCatalogueCountsAsNone) {
  TurnSettingsFixture f;
  f.libraryEntry(f.firstModelID);
  f.state->builtInCatalogue = std::make_shared<Orvane::BuiltInCatalogue>(f.folder.path() / "missing.json");
  EXPECT_FALSE(f.state->flows().chat.chatModelSampling());
  std::ofstream(f.folder.path() / "bad.json") << "{ not json";
  f.state->builtInCatalogue = std::make_shared<Orvane::BuiltInCatalogue>(f.folder.path() / "bad.json");
  EXPECT_FALSE(f.state->flows().chat.chatModelSampling());
}

TEST(TurnSampling, CompletionTable) {
  TurnSettingsFixture f;
  OrvaneCore::ModelSampling thinkingPreset;
  // The values are, in order, temperature, top-p, top-k, min-p, presence penalty and repeat
  // penalty. They all differ, so a mix-up of two fields would show in the checks.
  thinkingPreset.thinking = OrvaneCore::SamplingPreset{0.6, 0.95, 20, 0.05, 1.5, 1.1};
  OrvaneCore::ModelSampling bothPresets = thinkingPreset;
  bothPresets.nonThinking = OrvaneCore::SamplingPreset{0.3, 0.8, 40, std::nullopt, std::nullopt, std::nullopt};

  // This thread has no sampling of its own, so in the rows that use it the result depends only on
  // the incoming settings and the notes.
  const auto thread = f.store->createThread(false, std::nullopt, std::nullopt, "New chat");
  const auto topPOne = f.store->createThread(false, std::nullopt, std::nullopt, "New chat");
  // The values of a thread's sampling are temperature, top-p and the reply limit; one that is
  // nullopt leaves the decision to the other sources.
  f.store->setSampling(topPOne.id, ChatKit::ThreadSampling{std::nullopt, 1.0, std::nullopt});
  const auto hugeLimit = f.store->createThread(false, std::nullopt, std::nullopt, "New chat");
  f.store->setSampling(hugeLimit.id, ChatKit::ThreadSampling{1.9, std::nullopt, LLONG_MAX});

  // The fourth argument always stays nullopt; the rows vary only temperature, top-p, reply limit
  // and reasoning level.
  auto with = [](double t, std::optional<double> p, std::optional<std::int64_t> max,
                 std::optional<ReasoningLevel> level) { return GenerationSettings(t, p, max, std::nullopt, level); };
  // `customT` and `topP` say whether those incoming values count as the person's own choice, which
  // a preset may not replace.
  auto notes = [](bool power, bool customT, bool topP, std::optional<OrvaneCore::ModelSampling> sampling,
                  bool onDevice = false) {
    TurnNotes n;
    n.powerMode = power;
    n.customTemperature = customT;
    n.effectiveTopP = topP;
    n.catalogueSampling = std::move(sampling);
    n.onDevice = onDevice;
    return n;
  };
  struct Case {
    std::string name;
    GenerationSettings in;
    TurnNotes notes;
    UUID thread;
    std::function<void(const GenerationSettings&)> check;
  };
  // Three rows fix the range of the thinking budget at the high level. A reply limit of 1,000
  // gives 750, three quarters of it. The same share of 100 would be 75, but 128 is expected, so
  // there is a lower bound. A limit just below the integer maximum gives 12,288, the level's own
  // budget, and the sum must get there without overflowing.
  const std::vector<Case> cases{
      {"no catalogue entry keeps the application values", with(0.7, std::nullopt, std::nullopt, std::nullopt),
       notes(false, false, false, std::nullopt), thread.id,
       [](const GenerationSettings& s) {
         EXPECT_EQ(s.temperature, 0.7);
         EXPECT_FALSE(s.topP);
         EXPECT_FALSE(s.topK);
         // With no reasoning level in the settings there is still a budget, here 4,096.
         EXPECT_EQ(s.thinkingBudget, 4096);
       }},
      {"reasoning off with only a thinking preset uses it", with(0.7, std::nullopt, std::nullopt, ReasoningLevel::off),
       notes(false, false, false, thinkingPreset), thread.id,
       [](const GenerationSettings& s) {
         // The preset's 0.6 replaces 0.7 although reasoning is off, because the model has no other
         // preset to offer.
         EXPECT_EQ(s.temperature, 0.6);
         EXPECT_EQ(s.topK, 20);
         EXPECT_EQ(s.minP, 0.05);
         EXPECT_EQ(s.presencePenalty, 1.5);
         EXPECT_EQ(s.repeatPenalty, 1.1);
         // Reasoning that is off gets no budget, even when the thinking preset supplies the
         // sampling.
         EXPECT_FALSE(s.thinkingBudget);
       }},
      {"reasoning off prefers the non-thinking preset", with(0.7, std::nullopt, std::nullopt, ReasoningLevel::off),
       notes(false, false, false, bothPresets), thread.id,
       [](const GenerationSettings& s) {
         // This model also has a thinking preset with 0.6 and 0.95, so 0.3 and 0.8 show which one
         // was chosen.
         EXPECT_EQ(s.temperature, 0.3);
         EXPECT_EQ(s.topP, 0.8);
       }},
      {"power mode at 0.7 is not custom: the preset's temperature wins", with(0.7, std::nullopt, std::nullopt, {}),
       notes(true, false, false, thinkingPreset), thread.id,
       [](const GenerationSettings& s) { EXPECT_EQ(s.temperature, 0.6); }},
      {"a custom temperature and top-p stay", with(1.2, 0.5, std::nullopt, {}), notes(true, true, true, thinkingPreset),
       thread.id,
       [](const GenerationSettings& s) {
         EXPECT_EQ(s.temperature, 1.2);
         EXPECT_EQ(s.topP, 0.5);
         // Custom values hold field by field: temperature and top-p stay, while the unset top-k is
         // still filled from the preset.
         EXPECT_EQ(s.topK, 20);
       }},
      {"a thread top-p of 1 removes top-p and keeps the preset's out", with(0.7, 0.5, std::nullopt, {}),
       notes(true, false, false, thinkingPreset), topPOne.id,
       [](const GenerationSettings& s) {
         // The thread's 1.0 removes the incoming 0.5 and also blocks the preset's 0.95. The thread
         // sets no temperature, so that one still comes from the preset.
         EXPECT_FALSE(s.topP);
         EXPECT_EQ(s.temperature, 0.6);
       }},
      {"beginner mode never reads the thread", with(0.7, std::nullopt, std::nullopt, {}),
       notes(false, false, false, std::nullopt), topPOne.id, [](const GenerationSettings& s) { EXPECT_FALSE(s.topP); }},
      {"100 reply tokens at high give a budget of 128", with(0.7, std::nullopt, 100, ReasoningLevel::high),
       notes(false, false, false, std::nullopt), thread.id,
       [](const GenerationSettings& s) { EXPECT_EQ(s.thinkingBudget, 128); }},
      {"1,000 reply tokens at high give 750", with(0.7, std::nullopt, 1000, ReasoningLevel::high),
       notes(false, false, false, std::nullopt), thread.id,
       [](const GenerationSettings& s) { EXPECT_EQ(s.thinkingBudget, 750); }},
      {"a stored limit near the integer maximum gives the level's budget",
       with(0.7, std::nullopt, LLONG_MAX - 1, ReasoningLevel::high), notes(false, false, false, std::nullopt),
       thread.id, [](const GenerationSettings& s) { EXPECT_EQ(s.thinkingBudget, 12288); }},
      {"a huge thread limit is capped before the budget", with(0.7, std::nullopt, std::nullopt, ReasoningLevel::low),
       notes(true, false, false, thinkingPreset), hugeLimit.id,
       [](const GenerationSettings& s) {
         // The thread's limit of LLONG_MAX fills the missing reply limit and is cut to 131,072.
         // That leaves far more room than the low level needs, so the budget is the level's 1,024.
         EXPECT_EQ(s.maxTokens, 131072);
         EXPECT_EQ(s.thinkingBudget, 1024);
         EXPECT_EQ(s.temperature, 1.9);  // the thread's temperature beats the preset
       }},
      {"the on-device model gets no preset and no budget", with(0.7, std::nullopt, 1000, ReasoningLevel::high),
       notes(true, false, false, thinkingPreset, true), topPOne.id,
       [](const GenerationSettings& s) {
         // For any other model the same input would take 0.6 from the preset and a budget of 750
         // from the 1,000 reply tokens; `onDevice` switches both off.
         EXPECT_EQ(s.temperature, 0.7);
         EXPECT_FALSE(s.topK);
         EXPECT_FALSE(s.minP);
         EXPECT_FALSE(s.presencePenalty);
         EXPECT_FALSE(s.repeatPenalty);
         EXPECT_FALSE(s.thinkingBudget);
       }},
  };
  for (const auto& c : cases) {
    // The checks sit in lambdas and look alike, so the trace adds the name of the row to a
    // failure.
    SCOPED_TRACE(c.name);
    c.check(f.complete(c.in, c.notes, c.thread));
  }
}

// A SearXNG stand-in on 127.0.0.1 answering every search with `hits` results.
struct SearchServer {
  // Atomic because the test changes and reads the counters on its own thread while the server's
  // handler uses them.
  std::atomic<int> hits{0};
  std::atomic<int> requests{0};
  // Written by the handler under the mutex before it answers; the test reads it after the search
  // has returned.
  std::string lastQuery;
  std::mutex mutex;
  // Declared last and so destroyed first, before the counters and the mutex that its handler uses.
  std::unique_ptr<http::Server> server;
  SearchServer() {
    http::Router router;
    router.get("/searx/search", [this](http::RequestContext& c) {
      ++requests;
      {
        std::lock_guard lock(mutex);
        lastQuery = c.queryParam("q").value_or("");
      }
      nlohmann::json results = nlohmann::json::array();
      // `hits` is read anew for each request, so a test can change the number of results while the
      // server runs.
      for (int i = 1; i <= hits; ++i) {
        results.push_back({{"title", "Result " + std::to_string(i)},
                           {"url", "https://example.org/" + std::to_string(i)},
                           {"content", "Snippet " + std::to_string(i)}});
      }
      return http::Response::text(200, nlohmann::json{{"results", results}}.dump(), "application/json");
    });
    server = std::make_unique<http::Server>(std::move(router));
    server->start();
  }
  // The path `/searx` is part of the base address, while the route is `/searx/search`. A search
  // therefore arrives only if the client appends to the base path and doesn't replace it.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/searx"; }
};

struct WebSearchFixture : TurnSettingsFixture {
  SearchServer search;
  // Switching off stores an empty chain, which leaves no source to search with.
  void useSearch(bool on) {
    std::vector<DocKit::WebSearchSource> chain;
    if (on) {
      DocKit::WebSearchSource source;
      source.id = UUID::random();
      source.provider = DocKit::WebSearchProvider::searxng;
      source.baseURL = search.base();
      chain.push_back(source);
    }
    settings.webSearchChain.set(chain);
  }
};

// The match ignores letter case and looks inside words: `research` counts because it contains
// `search`. It is otherwise literal, so `look-up` with a hyphen fails, as do `web` and `news`
// alone.
TEST(ChatWebSearchTurn, TheNineWordsAskForASearch) {
  for (std::string_view text :
       {"Search for tides", "please LOOK UP this", "lookup", "Google it", "browse a bit", "on the web", "is it online",
        "the Internet says", "latest news please", "my research notes"}) {
    EXPECT_TRUE(Orvane::asksForWebSearch(text)) << text;
  }
  for (std::string_view text : {"", "what is a tide?", "web", "news", "look-up"}) {
    EXPECT_FALSE(Orvane::asksForWebSearch(text)) << text;
  }
}

TEST(ChatWebSearchTurn, RefusalNoteOnlyWithAUsableSourceAndAModelWithoutTools) {
  WebSearchFixture f;
  f.state->flows().chat.installChatTurnCalls();
  f.libraryEntry(std::nullopt);
  f.useSearch(false);
  // Without a search source there is nothing to refuse, so a model without tools gets neither the
  // note nor a search.
  EXPECT_FALSE(f.state->flows().chat.webSearchRefusal(f.model, std::string("latest news")));
  EXPECT_FALSE(f.state->flows().chat.chatWebSearch(f.model));

  f.useSearch(true);
  // The note starts with the display name of the library entry, not with its id or file name.
  EXPECT_EQ(f.state->flows().chat.webSearchRefusal(f.model, std::string("latest news")),
            "Stand-in can't call tools, so it can't search the web. This answer comes from what it already knows. "
            "Load a model with tool support (Qwen or Gemma, for one) to search from Chat.");
  // With the same model and source, a message that doesn't ask for a search, or no message at all,
  // gives no note.
  EXPECT_FALSE(f.state->flows().chat.webSearchRefusal(f.model, std::string("what is a tide?")));
  EXPECT_FALSE(f.state->flows().chat.webSearchRefusal(f.model, std::nullopt));
  EXPECT_FALSE(f.state->flows().chat.chatWebSearch(f.model));

  // Only the tool support changes here, and it turns both answers round: no note, but a search.
  f.libraryEntry(std::nullopt, std::nullopt, "stand-in.gguf", true);
  EXPECT_FALSE(f.state->flows().chat.webSearchRefusal(f.model, std::string("latest news")));
  EXPECT_TRUE(f.state->flows().chat.chatWebSearch(f.model));

  const auto onDevice = EngineKit::LoadedModel::appleFoundation(4096);
  EXPECT_TRUE(f.state->flows().chat.chatModelCallsTools(onDevice));
  EXPECT_TRUE(f.state->flows().chat.chatWebSearch(onDevice));
  f.useSearch(false);
  EXPECT_FALSE(f.state->flows().chat.chatWebSearch(onDevice));
  // Deciding about a note or a search must not send a request to the search server.
  EXPECT_EQ(f.search.requests, 0);
}

TEST(ChatWebSearchTurn, SearchesFrameAtMostEightHitsAndSayWhenNothingWasFound) {
  WebSearchFixture f;
  f.libraryEntry(std::nullopt, std::nullopt, "stand-in.gguf", true);
  f.useSearch(true);
  const auto web = f.state->flows().chat.chatWebSearch(f.model);
  ASSERT_TRUE(web);
  EXPECT_EQ(web->maxRounds, 3);

  // More results than the eight that may be passed on, so the cut has something to remove.
  f.search.hits = 12;
  const auto found = f.value(web->search("tide tables & more"));
  ASSERT_EQ(found.hits.size(), 8u);
  EXPECT_EQ(found.hits[0], (ChatKit::ChatWebSearch::Hit{"Result 1", "https://example.org/1", "Snippet 1"}));
  // The `&` must be escaped in the request; unescaped, it would end the parameter and the server
  // would see only the words before it.
  EXPECT_EQ(f.search.lastQuery, "tide tables & more");
  EXPECT_TRUE(found.text.starts_with("Live web search results for \"tide tables & more\", retrieved today, "));
  EXPECT_NE(found.text.find(ChatKit::ChatWebSearch::dateText(std::chrono::system_clock::now())), std::string::npos);
  // Each hit is a numbered title with its address and snippet on lines indented by three spaces;
  // the eighth is the last.
  EXPECT_NE(found.text.find("\n8. Result 8\n   https://example.org/8\n   Snippet 8"), std::string::npos);
  EXPECT_EQ(found.text.find("Result 9"), std::string::npos);

  f.search.hits = 0;
  const auto none = f.value(web->search("tide tables"));
  EXPECT_TRUE(none.hits.empty());
  // An empty result still gives the model a text, which names the search service that was tried
  // and how it ended.
  EXPECT_EQ(none.text, "No web results for 'tide tables'. Tried SearXNG (self-hosted): no results.");
}

TEST(ChatWebSearchTurn, FramingDateIsTheFullDateInPosixEnglish) {
  // 2026-12-19 12:00 UTC is a Saturday in every time zone within ±11 hours.
  const auto noon = std::chrono::sys_days{std::chrono::year{2026} / 12 / 19} + std::chrono::hours(12);
  EXPECT_EQ(ChatKit::ChatWebSearch::dateText(noon), "Saturday, December 19, 2026");
}

// The refusal note reaches the person after a real reply; regenerating shows none.
TEST(ChatWebSearchTurn, RefusalNoteAfterTheReplyAndNeverOnRegenerate) {
  WebSearchFixture f;
  f.state->flows().chat.installChatTurnCalls();
  f.libraryEntry(std::nullopt);
  f.useSearch(true);
  // One reply for the send and one for regenerating, in this order. The first is empty and ends
  // with `length`, so its turn has a reply-limit note besides the refusal note.
  f.standIn->enqueue({streamedReply({}, "length"), streamedReply({{{"content", "Again."}}})});
  f.selectNewChat();
  ASSERT_TRUE(f.state->flows().chat.send("search the latest news on tides"));
  ASSERT_TRUE(f.waitForTurn());
  const auto note = f.state->agents.agentNotice();
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->starts_with("Stand-in can't call tools, so it can't search the web."));
  // The reply-limit note of the empty, cut reply follows, joined by one space.
  EXPECT_NE(note->find("to search from Chat. "), std::string::npos);
  // Cleared so that a notice found after regenerating could come only from that second turn.
  f.state->agents.agentNotice.set(std::nullopt);
  f.state->flows().chat.regenerateLastReply();
  ASSERT_TRUE(f.waitForTurn());
  EXPECT_FALSE(f.state->agents.agentNotice());
  // The message asks for a search, but in neither turn may a model without tools cause one.
  EXPECT_EQ(f.search.requests, 0);
}

}  // namespace
