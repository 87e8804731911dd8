// The model a sub-agent gets, through the root state: the engine manager with
// the llama-server stand-in as the llama.cpp build, GGUF files whose headers
// give memory profiles (their weights sparse files of a chosen size), and the
// fit estimate on a fixed 64 GB machine. Each test that starts engines runs in
// a PID namespace of its own.
#include <fstream>

#include <HardwareKit/HardwareSnapshot.hpp>

#include "../EngineKit/PidNamespace.hpp"
#include "CodingSessionsFixture.hpp"
#include "StorageKit/ModelFixtures.hpp"
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/server/APIServerController.hpp>

namespace subagentmodelstest {

using namespace codingsessionstest;
using AgentKit::SubAgentModelChoice;
using OrvaneCore::OrvaneModelID;

constexpr std::uint64_t gb = 1'000'000'000;

std::shared_ptr<const HardwareKit::HardwareSnapshot> machine() {
  return std::make_shared<HardwareKit::HardwareSnapshot>(HardwareKit::HardwareSnapshot::reference(64, std::nullopt, 8));
}

// With the local server's owner, not started; its secrets in a file of the
// test's own.
struct SubAgentFixture : SessionsFixture {
  SubAgentFixture()
      : SessionsFixture(true, machine(), [](chatflowtest::ChatFlowFixture& f) {
          ::setenv("ORVANE_SECRET_STORE", "file", 1);
          ::setenv("XDG_CONFIG_HOME", (f.folder.path() / "config").c_str(), 1);
          return std::make_shared<Orvane::APIServerController>(
              Orvane::APIServerController::Inputs{
                  .hardware = HardwareKit::HardwareSnapshot::reference(64, std::nullopt, 8),
                  .keychain = OrvaneCore::Keychain{"com.brisvale.orvane.sub-agent-tests"}},
              f.settings, f.main);
        }) {}
  ~SubAgentFixture() {
    ::unsetenv("ORVANE_SECRET_STORE");
    ::unsetenv("XDG_CONFIG_HOME");
  }

  // A coding model of the library whose file weighs `bytes`.
  StorageKit::LocalModel model(const std::string& id, const std::string& name, std::uint64_t bytes) {
    const fs::path file = folder.path() / "library" / (id + ".gguf");
    StorageKitTests::GGUFModel header;
    header.str("general.architecture", "qwen3")
        .str("general.name", name)
        .u32("qwen3.block_count", 4)
        .u32("qwen3.attention.head_count", 8)
        .u32("qwen3.attention.head_count_kv", 2)
        .u32("qwen3.embedding_length", 512)
        .u32("qwen3.context_length", 8192);
    header.write(file);
    fs::resize_file(file, bytes);
    StorageKit::LocalModel m;
    m.id = id;
    m.displayName = name;
    m.format = OrvaneCore::ModelFormat::gguf;
    m.rootPath = file.string();
    m.capabilities.chat = true;
    m.capabilities.toolCalling = true;
    m.addedAt = std::chrono::system_clock::now();
    return m;
  }

  // Loads a library model in the engine and lists it, as a load would.
  void load(const StorageKit::LocalModel& m) {
    EngineKit::LoadRequest request;
    request.modelID = OrvaneModelID(m.id);
    request.modelURL = m.rootPath;
    request.format = m.format;
    request.contextLength = 4096;
    state->flows().loading.addLoadedModel(value(engine->load(request)));
  }

  std::vector<std::string> engineModels() {
    std::vector<std::string> ids;
    for (const auto& m : value(engine->loadedModels())) ids.push_back(m.request.modelID.rawValue());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::vector<std::string> listedModels() const {
    std::vector<std::string> ids;
    for (const auto& m : state->models.loadedModels()) ids.push_back(m.request.modelID.rawValue());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::map<std::string, int> inUse() const {
    std::map<std::string, int> out;
    for (const auto& [id, count] : state->agents.subAgentModelsInUse) out[id.rawValue()] = count;
    return out;
  }

  SubAgentModelChoice choose(const std::string& named, const std::string& sessionModel) {
    return value(state->flows().agent.subAgentModel(named, OrvaneModelID(sessionModel)));
  }
  void release(const SubAgentModelChoice& choice) {
    ASSERT_TRUE(choice.model);
    run(choice.model->release());
  }
};

std::optional<std::string> noteOf(const SubAgentModelChoice& choice) {
  EXPECT_EQ(choice.kind, SubAgentModelChoice::Kind::sessionModel);
  return choice.note;
}

TEST(SubAgentModels, ThePlanAndTheLoadedModelsNeedNoLoad) {
  ORVANE_IN_PID_NAMESPACE();
  SubAgentFixture f;
  const auto a = f.model("qwen-a", "Qwen A", 2 * gb);
  const auto b = f.model("llama-b", "Llama B", 2 * gb);
  auto away = a;
  away.id = "mistral-away";
  away.displayName = "Mistral Away";
  away.rootPath = "/media/unplugged-drive/mistral.gguf";
  f.state->models.libraryModels.set({a, b, away});
  f.load(a);
  f.load(b);
  f.state->models.chatModelID.set(OrvaneModelID(a.id));

  // The session's own model: nothing loaded or counted.
  EXPECT_EQ(noteOf(f.choose("qwen-a", a.id)), std::nullopt);
  EXPECT_TRUE(f.inUse().empty());
  // A model on a drive that is not connected is never a candidate.
  EXPECT_EQ(noteOf(f.choose("Mistral Away", a.id)),
            "The agent's model \u201CMistral Away\u201D is not installed, so the sub-agent worked with the "
            "session's model.");

  // Already loaded: counted, shared, and released without an unload.
  const auto shared = f.choose("Llama B", a.id);
  ASSERT_EQ(shared.kind, SubAgentModelChoice::Kind::use);
  EXPECT_EQ(shared.model->model, "llama-b");
  EXPECT_EQ(shared.model->name, "Llama B");
  EXPECT_EQ(shared.model->contextLength, 4096);
  EXPECT_EQ(f.inUse(), (std::map<std::string, int>{{"llama-b", 1}}));
  const auto second = f.choose("llama-b", a.id);
  EXPECT_EQ(f.inUse(), (std::map<std::string, int>{{"llama-b", 2}}));
  f.release(shared);
  f.release(shared);  // a second release of one hand-out does nothing
  EXPECT_EQ(f.inUse(), (std::map<std::string, int>{{"llama-b", 1}}));
  f.release(second);
  EXPECT_TRUE(f.inUse().empty());
  EXPECT_EQ(f.engineModels(), (std::vector<std::string>{"llama-b", "qwen-a"}));
}

TEST(SubAgentModels, AModelThatDoesNotFitIsLoadedOnlyWhenOthersMayGo) {
  ORVANE_IN_PID_NAMESPACE();
  SubAgentFixture f;
  const auto chat = f.model("chat-a", "Chat A", 14 * gb);
  const auto busy = f.model("busy-b", "Busy B", 14 * gb);
  const auto idle = f.model("idle-c", "Idle C", 14 * gb);
  const auto wanted = f.model("wanted-d", "Wanted D", 14 * gb);
  const auto huge = f.model("huge-e", "Huge E", 40 * gb);
  f.state->models.libraryModels.set({chat, busy, idle, wanted, huge});
  f.load(chat);
  f.load(busy);
  f.state->models.chatModelID.set(OrvaneModelID(chat.id));
  const std::string doesNotFit =
      "The agent's model Huge E does not fit in memory next to the session's model, so the sub-agent worked with "
      "the session's model.";

  // Swapping off: the note, nothing unloaded.
  EXPECT_EQ(noteOf(f.choose("Huge E", chat.id)), doesNotFit);
  EXPECT_EQ(f.engineModels(), (std::vector<std::string>{"busy-b", "chat-a"}));

  // Swapping on while the local server runs: nothing is unloaded either.
  auto limits = f.settings.agentDelegationLimits();
  limits.swapModelIfNeeded = true;
  f.settings.agentDelegationLimits.set(limits);
  f.state->server()->state.set(APIServerKit::APIServer::Running{"127.0.0.1", 1234});
  EXPECT_EQ(noteOf(f.choose("Huge E", chat.id)), doesNotFit);
  EXPECT_EQ(f.engineModels(), (std::vector<std::string>{"busy-b", "chat-a"}));
  f.state->server()->state.set(APIServerKit::APIServer::Stopped{});

  // Swapping on: the chat model and a model another sub-agent uses stay; the
  // idle one goes before the second check, and the wanted model is loaded.
  const auto other = f.choose("Busy B", chat.id);
  ASSERT_EQ(other.kind, SubAgentModelChoice::Kind::use);
  f.load(idle);
  const auto loaded = f.choose("Wanted D", chat.id);
  ASSERT_EQ(loaded.kind, SubAgentModelChoice::Kind::use) << loaded.note.value_or("");
  EXPECT_EQ(loaded.model->model, "wanted-d");
  EXPECT_EQ(f.engineModels(), (std::vector<std::string>{"busy-b", "chat-a", "wanted-d"}));
  EXPECT_EQ(f.listedModels(), (std::vector<std::string>{"busy-b", "chat-a", "wanted-d"}));
  EXPECT_EQ(f.inUse(), (std::map<std::string, int>{{"busy-b", 1}, {"wanted-d", 1}}));

  // Released at count 0: the model loaded for it is unloaded; the shared one is not.
  f.release(loaded);
  EXPECT_EQ(f.engineModels(), (std::vector<std::string>{"busy-b", "chat-a"}));
  f.release(other);
  EXPECT_EQ(f.engineModels(), (std::vector<std::string>{"busy-b", "chat-a"}));
  EXPECT_TRUE(f.inUse().empty());

  // Still too big after making room: the note, and what went stays gone.
  EXPECT_EQ(noteOf(f.choose("Huge E", chat.id)), doesNotFit);
  EXPECT_EQ(f.engineModels(), (std::vector<std::string>{"chat-a"}));
}

TEST(SubAgentModels, AFileThatCannotBeReadEndsWithTheSessionsModelAndALogLine) {
  ORVANE_IN_PID_NAMESPACE();
  SubAgentFixture f;
  const auto chat = f.model("chat-a", "Chat A", 2 * gb);
  auto broken = f.model("broken-b", "Broken B", 2 * gb);
  std::ofstream(broken.rootPath, std::ios::trunc) << "not a model";
  f.state->models.libraryModels.set({chat, broken});
  EXPECT_EQ(noteOf(f.choose("Broken B", chat.id)),
            "The agent's model Broken B could not be loaded, so the sub-agent worked with the session's model.");
  EXPECT_NE(f.log.readBack().find("sub-agent model load failed: "), std::string::npos);
  EXPECT_TRUE(f.inUse().empty());
  EXPECT_TRUE(f.engineModels().empty());
}

}  // namespace subagentmodelstest
