/*
 * Decides which model may run an API session, working on the snapshot held in
 * HeadlessModelChoices. plan() sorts the library into models that can code and models that can't,
 * looks for the wanted name among the first, and uses the second only to word a better refusal.
 * canCode() is the shared test behind plan(), latestCodingModel() and codingIssue(), so a change
 * there moves all three. codingIssue() returns a reason without throwing, and codingError() turns
 * that reason into the error to send.
 */
#include <Orvane/headless/HeadlessModelPlan.hpp>

#include <AgentKit/agents/AgentOptions.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

namespace Orvane {

namespace {

using APIServerKit::HeadlessAgentError;

constexpr std::string_view onDeviceID = EngineKit::LoadedModel::appleFoundationModelID;
constexpr std::string_view onDeviceName = "Apple Intelligence (on device)";

using OrvaneCore::TextUnits::trimmedText;

// Rows keep the order of `models`, because plan() applies the index a match returns directly to
// the list it passed in.
std::vector<std::vector<std::string>> namesOf(const std::vector<const StorageKit::LocalModel*>& models) {
  std::vector<std::vector<std::string>> names;
  for (const auto* m : models) names.push_back({m->displayName, m->id, m->id, m->hfRepo.value_or("")});
  return names;
}

// A missing persona sets no limit, so it counts as one that may code.
bool personaMayCode(const std::optional<AgentKit::AgentPersona>& persona) {
  return !persona || persona->options.allows(AgentKit::AgentAbility::code);
}

}  // namespace

std::string planModelID(const HeadlessModelPlan& plan) {
  if (const auto* loaded = std::get_if<EngineKit::LoadedModel>(&plan)) return loaded->modelID().rawValue();
  return std::get<StorageKit::LocalModel>(plan).id;
}

// Power mode lifts only the need for the coding or tool-calling mark; a model without chat, or one
// for embeddings or reranking, stays refused.
bool HeadlessModelChoices::canCode(const StorageKit::LocalModel& model) const {
  const auto& c = model.capabilities;
  if (!c.chat || c.embeddings || c.rerank) return false;
  return c.coding || c.toolCalling || powerMode;
}

std::optional<StorageKit::LocalModel> HeadlessModelChoices::latestCodingModel() const {
  std::optional<StorageKit::LocalModel> best;
  for (const auto& m : libraryModels) {
    if (!canCode(m) || (available && !available(m))) continue;
    // A model that was never used competes with the date it was added: one added on day 7 and
    // never used beats one last used on day 5. On a tie the earlier model in the library order
    // stays.
    if (!best || m.lastUsedAt.value_or(m.addedAt) > best->lastUsedAt.value_or(best->addedAt)) best = m;
  }
  return best;
}

std::string HeadlessModelChoices::codingModelHint() const {
  const auto latest = latestCodingModel();
  if (!latest) return " Download a coding model in Orvane first.";
  return " Send \"model\": \"" + latest->id + "\" (" + latest->displayName + ") to use a downloaded coding model.";
}

HeadlessModelPlan HeadlessModelChoices::plan(const std::optional<std::string>& requested,
                                             const std::optional<std::string>& agentModel) const {
  // A model that can code but whose files can't be reached goes into neither list, so a search
  // can't pick it. The pointers refer to libraryModels, which doesn't change during this const
  // call.
  std::vector<const StorageKit::LocalModel*> coding, other;
  for (const auto& m : libraryModels) {
    if (!canCode(m))
      other.push_back(&m);
    else if (!available || available(m))
      coding.push_back(&m);
  }

  // Resolves a loose name to exactly one coding model. With explicitRequest false the name is the
  // agent's own preference, and a failed match may fall back to the chat model; a name sent in the
  // request never does.
  auto search = [&](const std::string& name, bool explicitRequest) -> HeadlessModelPlan {
    const auto match = AgentKit::AgentModelMatch::match(name, namesOf(coding));
    if (match.kind == AgentKit::AgentModelMatch::Kind::one) {
      const auto& candidate = *coding[match.indices.front()];
      // An instance that is already loaded wins over the library entry, so autoLoad matters only
      // for a model that would have to be loaded first.
      for (const auto& loaded : loadedModels)
        if (loaded.request.modelID.rawValue() == candidate.id) return loaded;
      if (autoLoad) return candidate;
      throw HeadlessAgentError::invalid("Model " + candidate.displayName +
                                        " isn't loaded, and the server may not load models (Settings → Server).");
    }
    if (!explicitRequest && loadedChatModel) return *loadedChatModel;
    if (explicitRequest) {
      // Matching the refused models too separates a model that exists but can't code from a name
      // that fits nothing or fits several.
      const auto refused = AgentKit::AgentModelMatch::match(name, namesOf(other));
      if (refused.kind == AgentKit::AgentModelMatch::Kind::one)
        throw HeadlessAgentError::modelCannotCode(other[refused.indices.front()]->displayName +
                                                  " isn't marked for coding, so it can't work in a project." +
                                                  codingModelHint());
    }
    throw HeadlessAgentError::invalid("Model " + name + " isn't installed, or matches several models.");
  };

  if (requested) {
    const std::string name = trimmedText(*requested);
    if (!name.empty()) {
      // Exact identifiers of loaded models are tried before the library search, so a loaded model
      // is found here even when libraryModels doesn't list it.
      for (const auto& loaded : loadedModels)
        if (loaded.request.modelID.rawValue() == name || loaded.modelID().rawValue() == name) return loaded;
      return search(name, true);
    }
  }
  // A blank requested name lands here as well, as if none had been sent.
  if (agentModel) return search(*agentModel, false);
  if (loadedChatModel) return *loadedChatModel;
  throw HeadlessAgentError::invalid(std::string(noModelLoadedText));
}

void HeadlessModelChoices::checkOnDeviceRequest(const std::optional<std::string>& requested, bool projectAllowsCoding,
                                                const std::optional<AgentKit::AgentPersona>& persona) const {
  if (!requested) return;
  const std::string name = trimmedText(*requested);
  if (name != onDeviceID && name != onDeviceName) return;
  for (const auto& loaded : loadedModels)
    if (loaded.isAppleFoundation) return;
  // The refusal applies only when the session would really code: the project must allow it and the
  // persona, if there is one, must too.
  if (!projectAllowsCoding || !personaMayCode(persona)) return;
  throw HeadlessAgentError::modelCannotCode(std::string(onDeviceCantCodeText) + codingModelHint());
}

std::optional<CodingIssue> HeadlessModelChoices::codingIssue(
    const std::optional<EngineKit::LoadedModel>& model, bool projectAllowsCoding,
    const std::optional<AgentKit::AgentPersona>& persona) const {
  if (!model) return CodingIssue::noModel;
  if (model->isAppleFoundation) {
    if (!projectAllowsCoding || !personaMayCode(persona)) return std::nullopt;
    return CodingIssue::appleModel;
  }
  for (const auto& m : libraryModels)
    if (m.id == model->request.modelID.rawValue())
      return canCode(m) ? std::nullopt : std::optional(CodingIssue::notForCoding);
  // A loaded model without a library entry has no capabilities to check and is treated as not for
  // coding.
  return CodingIssue::notForCoding;
}

HeadlessAgentError HeadlessModelChoices::codingError(CodingIssue issue,
                                                     const std::optional<EngineKit::LoadedModel>& model,
                                                     const std::optional<std::string>& name) const {
  switch (issue) {
    case CodingIssue::noModel: return HeadlessAgentError::invalid(std::string(noModelLoadedText));
    case CodingIssue::appleModel:
      return HeadlessAgentError::modelCannotCode(std::string(onDeviceCantCodeText) + codingModelHint());
    case CodingIssue::notForCoding: break;
  }
  // The name is taken from the caller first, then from the display name lookup, then from the raw
  // identifier; without a name or a model the neutral wording stays.
  std::string who = "This model";
  if (name)
    who = *name;
  else if (model)
    who = displayName ? displayName(model->request.modelID) : model->request.modelID.rawValue();
  return HeadlessAgentError::modelCannotCode(who + " isn't marked for coding, so it can't work in a project." +
                                             codingModelHint());
}

}  // namespace Orvane
