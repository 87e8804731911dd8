// Which model runs a session started through the local server's agent API:
// a loaded model named by its identifier, a library model matched loosely by
// name (loaded first when the server may load models), the agent's own model,
// or the loaded chat model; and the refusals, each ending with what to send
// or change instead. Computed from one reading of the application's state.
#pragma once

#include <APIServerKit/agent/HeadlessAgentAPI.hpp>

#include <AgentKit/agents/AgentPersona.hpp>
#include <EngineKit/LoadedModel.hpp>
#include <StorageKit/LocalModel.hpp>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Orvane {

// A model an engine serves now, or a library model to load first.
using HeadlessModelPlan = std::variant<EngineKit::LoadedModel, StorageKit::LocalModel>;

// The model identifier of a plan: the loaded model's, or the library model's id.
std::string planModelID(const HeadlessModelPlan& plan);

enum class CodingIssue { noModel, appleModel, notForCoding };

// What the plan reads of the application's state.
struct HeadlessModelChoices {
  std::vector<EngineKit::LoadedModel> loadedModels;
  std::vector<StorageKit::LocalModel> libraryModels;
  std::optional<EngineKit::LoadedModel> loadedChatModel;
  bool autoLoad = false;
  bool powerMode = false;
  // Whether a library model's files can be reached now.
  std::function<bool(const StorageKit::LocalModel&)> available;
  // The display name of a loaded model's identifier.
  std::function<std::string(const OrvaneCore::OrvaneModelID&)> displayName;

  bool canCode(const StorageKit::LocalModel& model) const;
  // The newest library model marked for coding whose files can be reached.
  std::optional<StorageKit::LocalModel> latestCodingModel() const;

  // Throws HeadlessAgentError invalid or modelCannotCode.
  HeadlessModelPlan plan(const std::optional<std::string>& requested,
                         const std::optional<std::string>& agentModel) const;
  // Refuses a request for the on-device model, which can't be loaded here,
  // for a coding project (`projectAllowsCoding`) with no persona or one that
  // may code.
  void checkOnDeviceRequest(const std::optional<std::string>& requested, bool projectAllowsCoding,
                            const std::optional<AgentKit::AgentPersona>& persona) const;
  std::optional<CodingIssue> codingIssue(const std::optional<EngineKit::LoadedModel>& model, bool projectAllowsCoding,
                                         const std::optional<AgentKit::AgentPersona>& persona) const;
  APIServerKit::HeadlessAgentError codingError(CodingIssue issue, const std::optional<EngineKit::LoadedModel>& model,
                                               const std::optional<std::string>& name) const;
  // The sentence (beginning with a space) that ends every modelCannotCode text.
  std::string codingModelHint() const;
};

inline constexpr std::string_view noModelLoadedText =
    "No model is loaded in Orvane. Load a coding model or send `model`.";
inline constexpr std::string_view onDeviceCantCodeText =
    "Apple Intelligence can't run coding projects; load a downloaded model.";

}  // namespace Orvane
