// The root state's copy of the model library on a real database, the names
// it gives models, switching the chat model, and the engines it hands out
// (checked at the llama-server stand-in, which records request headers).
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <EngineKit/ChatRequest.hpp>
#include <EngineKit/EngineClient.hpp>
#include <sql/Connection.hpp>

#include <Orvane/state/ModelNotices.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include "ModelLifecycleFixture.hpp"

using lifecycletest::LifecycleFixture;
using lifecycletest::lifecycleLocalModel;
using OrvaneCore::OrvaneModelID;
using namespace std::chrono_literals;

namespace {

// Fills in just the id, file and embeddings flag. The entry goes straight into the loaded list, so
// no engine process stands behind it.
EngineKit::LoadedModel copyLoaded(const std::string& id, const std::filesystem::path& url, bool embeddings = false) {
  EngineKit::LoadedModel m;
  m.request.modelID = OrvaneModelID(id);
  m.request.modelURL = url;
  m.request.embeddingsOnly = embeddings;
  return m;
}

// Reads the stream to its end and drops the chunks; an empty chunk marks the end. The stream is
// taken by value, so the coroutine owns it while suspended.
conc::Task<void> drainChat(conc::AsyncStream<EngineKit::ChatChunk> stream) {
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk) break;
  }
}

}  // namespace

// `f.announced` counts notifications by property name, so a refresh that assigned an equal list
// would show up as a second count. The fixture is built without an engine, as only the database
// matters here.
TEST(ModelLibraryCopy, RefreshesAssignOnlyChangesAndKeepTheCopyOnFailure) {
  LifecycleFixture f(false);
  auto& s = *f.state;
  f.library->registerModel(lifecycleLocalModel("a", "Alpha"));
  f.run(s.flows().library.refreshLibrary());
  ASSERT_EQ(s.models.libraryModels().size(), 1u);
  EXPECT_EQ(f.announced["libraryModels"], 1);
  f.run(s.flows().library.refreshLibrary());
  EXPECT_EQ(f.announced["libraryModels"], 1) << "an equal read does not notify";

  // Two refreshes overlap, with a model registered between them: the later
  // one's read stands, whichever finishes last.
  auto older = conc::spawn(f.main, s.flows().library.refreshLibrary());
  // Lets the older refresh get under way before "n" is registered, so that its read can predate
  // the new model.
  f.main.runUntilIdle();
  f.library->registerModel(lifecycleLocalModel("n", "New"));
  f.run(s.flows().library.refreshLibrary());
  // The older refresh has to finish before the check: if it still assigned its own result at that
  // point, "n" would be gone from the copy.
  ASSERT_TRUE(f.pumpUntil([&] { return older.isDone(); }));
  EXPECT_TRUE(s.libraryModel("n"));

  // Without its table the next read fails. The failure is logged and the copy keeps "a" and "n",
  // hence the two models below.
  f.database->write([](sql::Connection& c) { c.execute("DROP TABLE local_model"); });
  f.run(s.flows().library.refreshLibrary());
  EXPECT_EQ(s.models.libraryModels().size(), 2u) << "the previous copy stays";
  EXPECT_NE(f.logText().find("library: "), std::string::npos);
}

TEST(ModelLibraryCopy, NamesLookupsAndSwitchingTheChatModel) {
  LifecycleFixture f(false);
  auto& s = *f.state;
  // Two models that can chat, one embedder (fourth argument) and one reranker (fifth).
  s.models.libraryModels.set({lifecycleLocalModel("a", "Alpha"), lifecycleLocalModel("emb", "Embedder", true, true),
                              lifecycleLocalModel("c", "Gamma"),
                              lifecycleLocalModel("r", "Ranker", true, false, true)});
  // The last entry that can chat has an id outside the library, which decides the chat model name
  // further down.
  s.models.loadedModels.set({copyLoaded("a", "/m/a-file.gguf"), copyLoaded("emb", "/m/e.gguf", true),
                             copyLoaded("/m/Qwen3-4B-4bit", "/m/Qwen3-4B-4bit"),
                             copyLoaded("file:/m/model.Q8_0.gguf", "/m/model.Q8_0.gguf")});
  // A library name wins. Otherwise a path id shortens to its last component, and a .gguf file
  // loses just that extension, so "model.Q8_0.gguf" becomes "model.Q8_0". An id that fits neither
  // form comes back unchanged, and the on-device model has a fixed name.
  const std::vector<std::pair<std::string, std::string>> names{
      {"a", "Alpha"},
      {"/m/Qwen3-4B-4bit", "Qwen3-4B-4bit"},
      {"file:/m/model.Q8_0.gguf", "model.Q8_0"},
      {"unknown-id", "unknown-id"},
      {"apple-foundation", "Apple Intelligence (on device)"},
  };
  for (const auto& [id, name] : names) EXPECT_EQ(s.modelDisplayName(OrvaneModelID(id)), name) << id;

  std::vector<std::string> chatIDs;
  for (const auto& m : s.flows().library.chatLibraryModels()) chatIDs.push_back(m.id);
  EXPECT_EQ(chatIDs, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(s.isLoaded(*s.libraryModel("a")));
  EXPECT_FALSE(s.isLoaded(*s.libraryModel("c")));
  // No chat model is set, so the last loaded one that can chat counts. `chatModelName` answers
  // from the library alone and gives nothing here, where `modelDisplayName` would shorten the id.
  EXPECT_EQ(s.flows().library.chatModelName(), std::nullopt) << "the last chat-capable model is not in the library";

  // Counted from here, because a refused switch must leave the running poll alone.
  const int polls = f.announced["metricsTask"];
  s.flows().library.switchChatModel(*s.libraryModel("emb"));
  // The second argument of the notice text tells a reranker from an embedder. Both refusals come
  // with a notice and leave the chat model unset.
  EXPECT_EQ(s.agents.agentNotice(), Orvane::nonChatModelNoticeText("Embedder", false));
  s.flows().library.switchChatModel(*s.libraryModel("r"));
  EXPECT_EQ(s.agents.agentNotice(), Orvane::nonChatModelNoticeText("Ranker", true));
  s.flows().library.switchChatModel(*s.libraryModel("c"));
  EXPECT_EQ(s.models.chatModelID(), std::nullopt) << "not loaded: ignored";
  EXPECT_EQ(f.announced["metricsTask"], polls);
  s.flows().library.switchChatModel(*s.libraryModel("a"));
  EXPECT_EQ(s.models.chatModelID(), OrvaneModelID("a"));
  EXPECT_EQ(f.announced["metricsTask"], polls + 1);
  s.flows().library.switchChatModel(*s.libraryModel("a"));
  EXPECT_EQ(f.announced["metricsTask"], polls + 1) << "the current chat model: the poll is not restarted";
  EXPECT_EQ(s.flows().library.chatModelName(), "Alpha");
}

// The models root is held in several places, and one call has to bring them all into line;
// otherwise some code would go on using the old folder.
TEST(ModelLibraryCopy, AMovedModelsFolderIsAdoptedEverywhere) {
  LifecycleFixture f(false);
  auto& s = *f.state;
  const auto moved = f.folder.path() / "elsewhere";
  s.flows().library.setModelsRoot(StorageKit::ModelsRoot(moved));
  EXPECT_EQ(s.modelsRoot().url(), moved);
  EXPECT_EQ(s.rootBox().get().url(), moved);
  // The redactor holds the root as text, so a move needs a new one. The secrets have to be handed
  // over again with it, or the new redactor would lack them.
  ASSERT_EQ(f.telemetry->redactors.size(), 1u);
  EXPECT_EQ(f.telemetry->redactors[0].modelsRoot, moved.string());
  EXPECT_EQ(f.telemetry->redactors[0].secrets, std::vector<std::string>{"hf-secret"});
  ASSERT_EQ(f.telemetry->events.size(), 1u);
  EXPECT_EQ(f.telemetry->events[0].feature, "storage_move");
}

// The fallback looks at what the library could chat with, not at what is loaded: nothing is loaded
// in either half of the test.
TEST(ModelLibraryCopy, TheOnDeviceFallBackAtStartUp) {
  LifecycleFixture f(false);
  auto& s = *f.state;
  // The client is just constructed; no step of this test needs an engine to answer at its address.
  s.appleModel = [] {
    return Orvane::AppState::AppleModelResult(std::make_shared<EngineKit::EngineClient>("http://127.0.0.1:9"));
  };
  f.settings.onboardingStep.set("done");
  s.models.libraryModels.set({lifecycleLocalModel("a", "Alpha")});
  s.flows().loading.useAppleOnDeviceModelIfNoChatModel();
  EXPECT_TRUE(s.models.loadedModels().empty()) << "a library model can chat";
  s.models.libraryModels.set(
      {lifecycleLocalModel("e", "E", true, true), lifecycleLocalModel("r", "R", true, false, true)});
  // Now the library holds an embedder and a reranker, neither of which can chat, so the on-device
  // model steps in.
  s.flows().loading.useAppleOnDeviceModelIfNoChatModel();
  EXPECT_EQ(s.models.chatModelID(), OrvaneModelID("apple-foundation"));
  // A poll started for the on-device model ends without asking an engine.
  s.flows().loading.startMetricsPolling();
  ASSERT_TRUE(f.pumpUntil([&] { return s.tasks.metricsTask()->isDone(); }));
}

TEST(ModelChatEngine, PrivateThreadsKeepPromptsOffTheDiskCache) {
  ORVANE_IN_PID_NAMESPACE();
  const auto record =
      std::filesystem::temp_directory_path() / ("orvane-chat-engine-" + std::to_string(::getpid()) + ".jsonl");
  ::setenv("ORVANE_FAKE_ENGINE", ("record=" + record.string()).c_str(), 1);
  {
    // The inner scope ends the fixture before the environment variable is unset again.
    LifecycleFixture f;
    auto& s = *f.state;
    ASSERT_TRUE(f.loadAndWait(f.gguf("a"), "A"));
    const auto loaded = *s.loadedChatModel();
    const auto privateThread = OrvaneCore::UUID::random();
    // The trailing `true` makes the thread private.
    s.chats.threads.set({ChatKit::ChatThread(privateThread, "t", {}, std::nullopt, std::nullopt, std::nullopt, true)});
    const auto send = [&](std::shared_ptr<EngineKit::ChatEngine> engine) {
      EngineKit::ChatRequest request;
      request.model = "a";
      request.messages.push_back(EngineKit::ChatMessage(EngineKit::ChatRole::user, "hi"));
      f.await(drainChat(engine->streamChat(request)));
      std::ifstream in(record);
      std::stringstream text;
      text << in.rdbuf();
      // Removed after each call, so the next one reads its own request and no earlier header.
      std::filesystem::remove(record);
      return text.str();
    };
    EXPECT_EQ(send(s.flows().loading.chatEngine(loaded)).find("orvane-no-disk-cache"), std::string::npos)
        << "no active thread";
    // The selected thread decides when `chatEngine` is called, so the same loaded model now yields
    // an engine that sends the header.
    s.chats.selectedChatID.set(privateThread);
    const std::string withHeader = send(s.flows().loading.chatEngine(loaded));
    EXPECT_NE(withHeader.find("orvane-no-disk-cache"), std::string::npos) << withHeader;
    // Passing `false` leaves the header out even while the private thread is selected.
    EXPECT_EQ(send(s.flows().loading.chatEngine(loaded, false)).find("orvane-no-disk-cache"), std::string::npos);

    // Two starts leave one poll.
    s.flows().loading.startMetricsPolling();
    // A copy of the handle, because the second start replaces the stored task. The first must end
    // by itself while its successor runs on.
    const auto first = *s.tasks.metricsTask();
    s.flows().loading.startMetricsPolling();
    ASSERT_TRUE(f.pumpUntil([&] { return first.isDone(); }));
    EXPECT_FALSE(s.tasks.metricsTask()->isDone());
  }
  ::unsetenv("ORVANE_FAKE_ENGINE");
}
