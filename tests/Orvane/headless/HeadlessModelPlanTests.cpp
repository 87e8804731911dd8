// The model of a session started through the agent API: loaded models by
// identifier, library models matched loosely, the agent's model, automatic
// loading, models not marked for coding, the on-device model, and the hint
// that ends every refusal.
#include <Orvane/headless/HeadlessModelPlan.hpp>

#include <gtest/gtest.h>

using namespace Orvane;
using APIServerKit::HeadlessAgentError;
using namespace std::chrono_literals;

namespace {

StorageKit::LocalModel planLibraryModel(std::string id, std::string name, bool tools, int age = 0,
                                        std::optional<std::string> repo = std::nullopt) {
  StorageKit::LocalModel m;
  m.id = std::move(id);
  m.displayName = std::move(name);
  m.hfRepo = std::move(repo);
  m.capabilities.chat = true;
  m.capabilities.toolCalling = tools;
  m.addedAt = OrvaneCore::Date(std::chrono::hours(1000 - age));
  return m;
}

EngineKit::LoadedModel planLoadedModel(const std::string& id) {
  EngineKit::LoadedModel m;
  m.request.modelID = OrvaneCore::OrvaneModelID(id);
  return m;
}

struct PlanChoices : HeadlessModelChoices {
  PlanChoices() {
    libraryModels = {planLibraryModel("qwen-coder-7b", "Qwen Coder 7B", true, 5, "org/Qwen2.5-Coder-7B"),
                     planLibraryModel("qwen-coder-14b", "Qwen Coder 14B", true, 1),
                     planLibraryModel("chatty", "Chatty", false, 0)};
    StorageKit::LocalModel embedder = planLibraryModel("embed", "Nomic Embed", false);
    embedder.capabilities.embeddings = true;
    libraryModels.push_back(embedder);
    StorageKit::LocalModel away = planLibraryModel("away-coder", "Away Coder", true, 0);
    libraryModels.push_back(away);
    available = [](const StorageKit::LocalModel& m) { return m.id != "away-coder"; };
    displayName = [this](const OrvaneCore::OrvaneModelID& id) {
      for (const auto& m : libraryModels)
        if (m.id == id.rawValue()) return m.displayName;
      return id.rawValue();
    };
  }
};

const std::string planHint = " Send \"model\": \"qwen-coder-14b\" (Qwen Coder 14B) to use a downloaded coding model.";

std::string planRefusal(const std::function<void()>& f, HeadlessAgentError::Case expected) {
  try {
    f();
  } catch (const HeadlessAgentError& e) {
    EXPECT_EQ(e.errorCase(), expected) << e.message();
    return e.message();
  }
  ADD_FAILURE() << "no refusal";
  return {};
}

}  // namespace

TEST(HeadlessModelPlan, ChoosesByNameTable) {
  PlanChoices c;
  c.autoLoad = true;
  c.loadedModels = {planLoadedModel("chatty"), planLoadedModel("qwen-coder-7b")};
  c.loadedChatModel = planLoadedModel("qwen-coder-7b");
  struct Case {
    std::optional<std::string> requested, agentModel;
    std::string modelID;
    bool isLoaded;
  };
  const std::vector<Case> cases = {
      {" chatty ", std::nullopt, "chatty", true},                 // a loaded model by id, library not asked
      {"QWEN_CODER.14b", std::nullopt, "qwen-coder-14b", false},  // normalised name, not loaded: load it
      {"Qwen2.5-Coder", std::nullopt, "qwen-coder-7b", true},     // part of the repository name, loaded
      {"qwen coder 7b", std::nullopt, "qwen-coder-7b", true},     // equal wins over contained
      {std::nullopt, "Qwen Coder 14B", "qwen-coder-14b", false},  // the agent's model
      {std::nullopt, "not installed", "qwen-coder-7b", true},     // the agent's model falls back
      {"  ", std::nullopt, "qwen-coder-7b", true},                // blank: the chat model
      {std::nullopt, std::nullopt, "qwen-coder-7b", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.requested.value_or("-") + " / " + k.agentModel.value_or("-"));
    const auto plan = c.plan(k.requested, k.agentModel);
    EXPECT_EQ(planModelID(plan), k.modelID);
    EXPECT_EQ(std::holds_alternative<EngineKit::LoadedModel>(plan), k.isLoaded);
  }
}

TEST(HeadlessModelPlan, RefusalsTable) {
  PlanChoices c;
  using Case = HeadlessAgentError::Case;
  EXPECT_EQ(planRefusal([&] { c.plan("qwen-coder-14b", std::nullopt); }, Case::invalid),
            "Model Qwen Coder 14B isn't loaded, and the server may not load models (Settings → Server).");
  EXPECT_EQ(planRefusal([&] { c.plan("qwen coder", std::nullopt); }, Case::invalid),
            "Model qwen coder isn't installed, or matches several models.");
  EXPECT_EQ(planRefusal([&] { c.plan("Nomic-Embed", std::nullopt); }, Case::modelCannotCode),
            "Nomic Embed isn't marked for coding, so it can't work in a project." + planHint);
  EXPECT_EQ(planRefusal([&] { c.plan("chatty", std::nullopt); }, Case::modelCannotCode),
            "Chatty isn't marked for coding, so it can't work in a project." + planHint);
  // A coding model on a disconnected drive is never chosen.
  EXPECT_EQ(planRefusal([&] { c.plan("Away Coder", std::nullopt); }, Case::invalid),
            "Model Away Coder isn't installed, or matches several models.");
  EXPECT_EQ(planRefusal([&] { c.plan(std::nullopt, std::nullopt); }, Case::invalid), noModelLoadedText);
  EXPECT_EQ(planRefusal([&] { c.plan(std::nullopt, " Ghost "); }, Case::invalid),
            "Model  Ghost  isn't installed, or matches several models.");
  // In power mode every chat model codes.
  c.powerMode = true;
  c.autoLoad = true;
  EXPECT_EQ(planModelID(c.plan("chatty", std::nullopt)), "chatty");
}

TEST(HeadlessModelPlan, OnDeviceModelAndCodingIssues) {
  PlanChoices c;
  using Case = HeadlessAgentError::Case;
  for (const std::string name : {"apple-foundation", " Apple Intelligence (on device) "})
    EXPECT_EQ(planRefusal([&] { c.checkOnDeviceRequest(name, true, std::nullopt); }, Case::modelCannotCode),
              std::string(onDeviceCantCodeText) + planHint);
  EXPECT_NO_THROW(c.checkOnDeviceRequest("Apple-Foundation", true, std::nullopt));   // case matters
  EXPECT_NO_THROW(c.checkOnDeviceRequest("apple-foundation", false, std::nullopt));  // a document project

  EXPECT_EQ(c.codingIssue(std::nullopt, true, std::nullopt), CodingIssue::noModel);
  EXPECT_EQ(c.codingIssue(planLoadedModel("qwen-coder-7b"), true, std::nullopt), std::nullopt);
  EXPECT_EQ(c.codingIssue(planLoadedModel("chatty"), true, std::nullopt), CodingIssue::notForCoding);
  EXPECT_EQ(c.codingIssue(planLoadedModel("unknown"), true, std::nullopt), CodingIssue::notForCoding);
  EXPECT_EQ(c.codingError(CodingIssue::notForCoding, planLoadedModel("chatty"), std::nullopt).message(),
            "Chatty isn't marked for coding, so it can't work in a project." + planHint);
  EXPECT_EQ(c.codingError(CodingIssue::notForCoding, std::nullopt, std::nullopt).message(),
            "This model isn't marked for coding, so it can't work in a project." + planHint);
  EXPECT_EQ(c.codingError(CodingIssue::noModel, std::nullopt, std::nullopt),
            HeadlessAgentError::invalid(std::string(noModelLoadedText)));

  // Without a reachable coding model the hint says to download one.
  c.libraryModels.resize(1);
  c.libraryModels[0].capabilities.toolCalling = false;
  EXPECT_EQ(c.codingModelHint(), " Download a coding model in Orvane first.");
}
