// The model of a session started through the agent API, end to end: models
// refused before anything is stored, a library model loaded before the first
// turn by the engine manager (the llama-server stand-in, and the real helper
// program on a tiny model), and a load that fails.
#include "HeadlessBridgeFixture.hpp"

#include <tinymodel/TinyModel.hpp>

#include <cstdlib>
#include <fstream>

using namespace headlessbridgetest;
using APIServerKit::HeadlessAgentAPI::SessionResponse;
using APIServerKit::HeadlessAgentAPI::SessionStatus;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Steers the stand-ins the engine manager starts; cleared when the test ends.
struct EngineSwitches {
  explicit EngineSwitches(const std::string& value) { ::setenv("ORVANE_FAKE_ENGINE", value.c_str(), 1); }
  ~EngineSwitches() { ::unsetenv("ORVANE_FAKE_ENGINE"); }
  EngineSwitches(const EngineSwitches&) = delete;
  EngineSwitches& operator=(const EngineSwitches&) = delete;
};

std::string sessionBody(const fs::path& folder, const std::string& model) {
  fs::create_directories(folder);
  return json{{"prompt", "Say hi"}, {"project_path", folder.string()}, {"model", model}}.dump();
}

}  // namespace

TEST(HeadlessSessionModels, ModelsThatCannotRunTheSessionAreRefusedBeforeAnythingIsStored) {
  BridgeFixture f;
  f.addModel("chatty", "Chatty", false);
  f.addModel("coder", "Coder 7B", true);
  // A loaded model that is not marked for coding, beside the loaded "tiny".
  auto loaded = f.state->models.loadedModels();
  auto chatty = loaded.front();
  chatty.request.modelID = OrvaneCore::OrvaneModelID("chatty");
  loaded.push_back(chatty);
  f.state->models.loadedModels.set(loaded);
  f.settings.apiServerAutoLoad.set(false);
  const std::string hint = " Send \"model\": \"";
  const std::string hintEnd = " to use a downloaded coding model.";

  struct Case {
    std::string model;
    int status;
    std::string code;     // none when empty
    std::string message;  // the whole text, or its start when it ends with the hint
    bool endsWithHint;
  };
  const std::vector<Case> cases = {
      {"coder", 400, "", "Model Coder 7B isn't loaded, and the server may not load models (Settings → Server).", false},
      {"Coder 7B", 400, "", "Model Coder 7B isn't loaded, and the server may not load models (Settings → Server).",
       false},
      {"chatty", 422, "model_cannot_code", "Chatty isn't marked for coding, so it can't work in a project.", true},
      {"  Chatty  ", 422, "model_cannot_code", "Chatty isn't marked for coding, so it can't work in a project.", true},
      {"nothing", 400, "", "Model nothing isn't installed, or matches several models.", false},
      {"apple-foundation", 422, "model_cannot_code",
       "Apple Intelligence can't run coding projects; load a downloaded model.", true},
      {"Apple Intelligence (on device)", 422, "model_cannot_code",
       "Apple Intelligence can't run coding projects; load a downloaded model.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const auto r = f.send("POST", "/v1/agent/sessions", plainKey, sessionBody(f.folder.path() / "site", c.model));
    EXPECT_EQ(r.status, c.status) << r.body;
    const auto error = json::parse(r.body)["error"];
    if (c.code.empty())
      EXPECT_TRUE(error.value("code", json()).is_null()) << r.body;
    else
      EXPECT_EQ(error["code"], c.code);
    const std::string message = error["message"];
    if (c.endsWithHint) {
      EXPECT_TRUE(message.starts_with(c.message + hint)) << message;
      EXPECT_TRUE(message.ends_with(hintEnd)) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
  // The project made for the new folder stays; no session was stored.
  EXPECT_TRUE(f.state->chats.threads().empty());
  EXPECT_TRUE(f.state->agents.agents().empty());
  EXPECT_EQ(f.state->chats.projects().size(), 1u);
}

// The engine-started stand-in loads slowly and answers with the script; or
// it exits before it listens, and the load fails.
TEST(HeadlessSessionModels, ALibraryModelIsLoadedFirstOrItsFailureEndsTheSession) {
  ORVANE_IN_PID_NAMESPACE();
  struct Case {
    std::string name;
    std::string switches;
    std::vector<std::string> events;
    std::string status;
    std::optional<std::string> error;
  };
  TestSupport::TempDirectory scripts;
  const fs::path script = scripts.path() / "script.json";
  const std::vector<Case> cases = {
      {"loaded",
       "load_ms=1500,script=" + script.string(),
       {"model_load", "model_load", "text", "done"},
       "finished",
       std::nullopt},
      {"failed", "exit=3", {"model_load", "model_load", "done"}, "failed", "Coder 7B could not be loaded."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(script) << json::array({AgentKitTurnTests::scriptedText("Hi from the loaded model.")}).dump();
    EngineSwitches switches(c.switches);
    BridgeFixture f(true);
    f.addModel("coder", "Coder 7B", true);
    f.settings.apiServerAutoLoad.set(true);
    const auto created = f.send("POST", "/v1/agent/sessions", plainKey, sessionBody(f.folder.path() / "site", "coder"));
    ASSERT_EQ(created.status, 201) << created.body;
    const auto response = APIServerKit::HeadlessAgentJSON::read<SessionResponse>(created.body);
    EXPECT_EQ(response.status, "running");
    EXPECT_EQ(response.model, "coder");
    const std::string path = "/v1/agent/sessions/" + response.sessionID.uuidString();
    auto events = f.sendLater("GET", path + "/events", plainKey);
    // Running while the model loads; a message meanwhile is refused as busy.
    EXPECT_EQ(json::parse(f.send("GET", path, plainKey).body)["status"], "running");
    const auto busy = f.send("POST", path + "/messages", plainKey, R"({"text":"more"})");
    EXPECT_EQ(busy.status, 409) << busy.body;

    const auto body = f.await(events, 60s).body;
    EXPECT_EQ(frameTypes(body), c.events) << body;
    const auto data = frameData(body);
    ASSERT_GE(data.size(), 2u);
    EXPECT_EQ(data[0], (json{{"type", "model_load"}, {"model", "coder"}, {"phase", "loading"}}));
    EXPECT_EQ(data[1]["phase"], c.name);
    EXPECT_EQ(data.back()["status"], c.status);
    ASSERT_TRUE(f.pumpUntil([&] {
      const auto s = APIServerKit::HeadlessAgentJSON::read<SessionStatus>(f.send("GET", path, plainKey).body);
      return s.status == c.status;
    }));
    const auto status = APIServerKit::HeadlessAgentJSON::read<SessionStatus>(f.send("GET", path, plainKey).body);
    EXPECT_EQ(status.error, c.error);
    if (c.name == "loaded") {
      EXPECT_EQ(f.chatID(), "coder");
      ASSERT_EQ(status.messages.size(), 2u);
      EXPECT_EQ(status.messages[1].content, "Hi from the loaded model.");
    } else {
      // A follow-up message after the failure is accepted: it runs on the
      // application's chat model.
      bridgeStandIn().replies({AgentKitTurnTests::scriptedText("Here instead.")});
      const auto followUp = f.send("POST", path + "/messages", plainKey, R"({"text":"Try again"})");
      EXPECT_EQ(followUp.status, 202) << followUp.body;
      ASSERT_TRUE(f.pumpUntil([&] {
        const auto s = APIServerKit::HeadlessAgentJSON::read<SessionStatus>(f.send("GET", path, plainKey).body);
        return s.status == "finished";
      }));
      const auto after = APIServerKit::HeadlessAgentJSON::read<SessionStatus>(f.send("GET", path, plainKey).body);
      EXPECT_EQ(after.error, std::nullopt);
      ASSERT_FALSE(after.messages.empty());
      EXPECT_EQ(after.messages.back().content, "Here instead.");
    }
  }
}

// One session on the real helper program: a tiny random-weight model writes
// nonsense, so only what holds whatever it writes is checked.
TEST(HeadlessSessionModels, ASessionLoadsATinyModelInTheHelperAndRunsItsTurnThere) {
  ORVANE_IN_PID_NAMESPACE();
  BridgeFixture f(true, true);
  tinymodel::TinyModelOptions options;
  options.tieWordEmbeddings = false;
  options.successorHead = 6.0f;
  const fs::path model = f.folder.path() / "models" / "Tiny-MLX";
  tinymodel::writeFolder(model, options);
  // Room for the agent's instructions and tools, which the tiny tokenizer
  // spells out nearly a token per character.
  auto config = json::parse(std::ifstream(model / "config.json"));
  config["max_position_embeddings"] = 32768;
  std::ofstream(model / "config.json") << config.dump();
  StorageKit::RegistrationContext context;
  context.id = "tiny-mlx";
  f.library->registerMLX(model, StorageKit::LibrarySource::download, context);
  f.run(f.state->flows().library.refreshLibrary());
  // In power mode every chat model may code.
  f.settings.mode.set(Orvane::AppMode::power);
  f.settings.agentShortPrompt.set(Orvane::AppSettings::Choice::on);
  f.settings.apiServerAutoLoad.set(true);

  const auto created =
      f.send("POST", "/v1/agent/sessions", plainKey, sessionBody(f.folder.path() / "site", "tiny-mlx"));
  ASSERT_EQ(created.status, 201) << created.body;
  const auto response = APIServerKit::HeadlessAgentJSON::read<SessionResponse>(created.body);
  EXPECT_EQ(response.model, "tiny-mlx");
  const std::string path = "/v1/agent/sessions/" + response.sessionID.uuidString();
  auto events = f.sendLater("GET", path + "/events", plainKey);
  const auto body = f.await(events, 240s).body;
  const auto kinds = frameTypes(body);
  ASSERT_GE(kinds.size(), 3u) << body;
  const auto data = frameData(body);
  EXPECT_EQ(data[0]["phase"], "loading");
  EXPECT_EQ(data[1]["phase"], "loaded");
  EXPECT_NE(std::ranges::find(kinds, "metrics"), kinds.end()) << body;
  EXPECT_EQ(kinds.back(), "done");
  // The prompt names the session's temporary folder, so what the model writes
  // differs from run to run; when it writes only blank lines the turn ends
  // with the no-answer note instead of a reply.
  const bool blank = data.back()["status"] == "failed";
  if (!blank) {
    EXPECT_EQ(data.back()["status"], "finished") << body;
  }

  ASSERT_TRUE(f.pumpUntil([&] { return !f.bridge->session(response.sessionID, {"P", false})->isRunning(); }));
  const auto status = APIServerKit::HeadlessAgentJSON::read<SessionStatus>(f.send("GET", path, plainKey).body);
  ASSERT_FALSE(status.messages.empty());
  EXPECT_EQ(status.messages[0].role, "user");
  if (blank) {
    EXPECT_EQ(status.status, "failed");
    EXPECT_EQ(status.error, "Stopped: the model ended without an answer. Continue to let it try again, or rephrase "
                            "the request.");
  } else {
    EXPECT_EQ(status.status, "finished");
    ASSERT_GE(status.messages.size(), 2u);
    EXPECT_EQ(status.messages[1].role, "assistant");
  }
  ASSERT_TRUE(status.generationMetrics);
  EXPECT_TRUE(status.generationMetrics->completionTokens);
  EXPECT_EQ(f.chatID(), "tiny-mlx");
  EXPECT_EQ(f.state->loadedChatModel()->engine.id, OrvaneCore::EngineID::mlx);
}
