// The root state of the chat-flow fixture (real chat store over SQLite, a
// manual main executor and clock) for Quick Ask, with an engine whose stream
// the test feeds chunk by chunk, library models with files of their own, and
// a model load that only counts (the test writes the status it shows).
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <Orvane/quickask/QuickAskController.hpp>
#include <Orvane/quickask/QuickAskError.hpp>
#include <Orvane/quickask/QuickAskReadiness.hpp>

#include "ChatFlowFixture.hpp"
#include "support/FedChatEngine.hpp"

namespace quickasktest {

using namespace std::chrono_literals;

using FedEngine = TestSupport::FedChatEngine;

struct QuickAskFixture : chatflowtest::ChatFlowFixture {
  QuickAskFixture() {
    settings.onboardingStep.set(std::string("done"));
    controller->state = state;
    controller->flows.emplace(Orvane::QuickAskFlows{state->flows().loading, state->flows().chat});
    controller->startLoad = [this](Orvane::AppState&, const StorageKit::LocalModel& model) {
      loadsStarted.push_back(model.id);
      if (onLoad) onLoad(model);
    };
  }
  ~QuickAskFixture() {
    controller->stop();
    main.runUntilIdle();
  }

  // The engine as the loaded chat model (the root state hands it out as the
  // on-device model, the one model that runs in no engine process).
  EngineKit::LoadedModel useFedEngine() {
    state->appleModel = [engine = engine] { return Orvane::AppState::AppleModelResult(engine); };
    auto model = EngineKit::LoadedModel::appleFoundation(4096);
    state->models.loadedModels.set({model});
    state->models.chatModelID.set(model.request.modelID);
    return model;
  }
  void unloadAll() {
    state->models.loadedModels.set({});
    state->models.chatModelID.set(std::nullopt);
  }

  // A library model whose file exists unless `reachable` is false, used
  // `usedHoursAgo` hours ago (never when negative).
  StorageKit::LocalModel libraryModel(const std::string& id, bool reachable = true, int usedHoursAgo = -1,
                                      bool chat = true, bool embeddings = false) {
    StorageKit::LocalModel m;
    m.id = id;
    m.displayName = "Model " + id;
    m.rootPath = (folder.path() / (id + ".gguf")).string();
    if (reachable) {
      std::ofstream(m.rootPath) << "gguf";
    } else {
      m.rootPath = "/media/unplugged-drive/" + id + ".gguf";
      m.volumeID = "not-connected";
    }
    m.capabilities.chat = chat;
    m.capabilities.embeddings = embeddings;
    m.addedAt = std::chrono::system_clock::now() - 48h;
    if (usedHoursAgo >= 0) m.lastUsedAt = std::chrono::system_clock::now() - std::chrono::hours(usedHoursAgo);
    return m;
  }

  // Moves the manual clock on one poll at a time, running the main executor
  // after each step, until `done` holds or `total` has passed.
  template <class Pred>
  void advance(std::chrono::milliseconds total, Pred done) {
    main.runUntilIdle();
    for (std::chrono::milliseconds passed{0}; passed < total && !done(); passed += 150ms) {
      clock.advance(150ms);
      main.runUntilIdle();
    }
  }
  void advance(std::chrono::milliseconds total) {
    advance(total, [] { return false; });
  }

  std::shared_ptr<FedEngine> engine = std::make_shared<FedEngine>();
  std::shared_ptr<Orvane::QuickAskController> controller = std::make_shared<Orvane::QuickAskController>();
  std::vector<std::string> loadsStarted;
  std::function<void(const StorageKit::LocalModel&)> onLoad;
};

// The text of the error a finished handle ended with; empty when it ended well.
template <class T>
std::string failureOf(conc::TaskHandle<T>& handle) {
  try {
    handle.get();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

}  // namespace quickasktest
