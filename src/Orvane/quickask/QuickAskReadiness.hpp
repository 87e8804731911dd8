// The chat model a quick question is answered with: the loaded one, else the
// library's best chat model, loaded as the application's chat model and
// waited for on the root state's monotonic clock. Waiting ends when the
// model is loaded, when a load error shows (one seen before the question
// counts only after a load has shown since), after 15 s without any load
// showing, or after 600 s in all. The load goes on after a time-out or a
// cancellation, and its model stays the chat model.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <EngineKit/LoadedModel.hpp>
#include <StorageKit/LocalModel.hpp>
#include <conc/Task.hpp>

namespace Orvane {

class AppState;
class ChatFlow;
class LoadRoad;

// The flows a question reaches: the load road for its model and engine, the
// chat flow for the system prompt and the thread list of a saved exchange.
struct QuickAskFlows {
  LoadRoad& loading;
  ChatFlow& chat;
};

namespace QuickAskReadiness {

inline constexpr std::chrono::milliseconds pollInterval{150};
inline constexpr std::chrono::seconds unseenLoadLimit{15};
inline constexpr std::chrono::seconds loadLimit{600};
inline constexpr std::string_view timedOutMessage =
    "The model didn't load. Open Orvane and load it from the model picker.";

// Called with the chosen model's display name when its load starts.
using OnLoading = std::function<void(const std::string& name)>;
// Starts loading a library model as the chat model; the root state's
// `loadModel` unless a test gives its own.
using StartLoad = std::function<void(AppState&, const StorageKit::LocalModel&)>;

// Throws QuickAskError (noModel, loadFailed) or a cancellation.
conc::Task<EngineKit::LoadedModel> ensureChatModel(std::shared_ptr<AppState> state, LoadRoad& loading,
                                                   OnLoading onLoading = {}, StartLoad startLoad = {});

}  // namespace QuickAskReadiness

}  // namespace Orvane
