// Whether a model may run the coding agent, what stands in the way when the
// loaded one may not, which model to offer, how large a model is, and the
// short labels of the model lists. Decisions over stored facts only.
#include <filesystem>

#include <CatalogKit/HFModelSummary.hpp>
#include <OrvaneCore/text/ByteSize.hpp>
#include <StorageKit/ModelLibrary.hpp>

#include <Orvane/loading/LoadRoad.hpp>
#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/library/LibraryFlow.hpp>
#include <Orvane/agent/AgentTurnTypes.hpp>

namespace Orvane {

using StorageKit::LocalModel;

namespace {

// Trailing slashes are removed first because filename() is empty for a path that ends in one:
// "/models/abc/" gives "abc". The size check leaves a lone "/" as it is.
std::string lastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return std::filesystem::path(p).filename().string();
}

// The names a model's size may be read from, in the order they are tried.
std::vector<std::string> sizeNames(const LocalModel& model) {
  std::vector<std::string> names;
  if (model.hfRepo) names.push_back(*model.hfRepo);
  names.push_back(model.displayName);
  names.push_back(lastComponent(model.rootPath));
  return names;
}

std::optional<std::int64_t> weightBytes(const LocalModel& model) { return static_cast<std::int64_t>(model.sizeBytes); }

}  // namespace

// Each readiness except ready must have a text, since runAgentTurn dereferences the result for
// noModel without a check.
std::optional<std::string> codingUnavailableText(CodingReadiness readiness) {
  switch (readiness) {
    case CodingReadiness::noModel: return "Load a coding model first.";
    case CodingReadiness::needsDownloadedModel:
      return "Coding needs a downloaded model. The on-device model can chat and work with documents, but not run code "
             "in a project.";
    case CodingReadiness::pickCodingModel:
      return "Pick a coding model to work in a project. Models marked \u201CTools\u201D can edit files and run "
             "commands.";
    case CodingReadiness::ready: return std::nullopt;
  }
  return std::nullopt;
}

// Coding or tool calling is enough by itself; power mode admits any other chat model. Availability
// is not looked at, so callers that want to load the model check it separately, as
// latestCodingModel does.
bool AgentFlow::isCodingCapable(const LocalModel& model) const {
  const auto& c = model.capabilities;
  if (!c.chat || c.embeddings || c.rerank) return false;
  if (c.coding || c.toolCalling) return true;
  return state_.settings().isPowerMode();
}

// Judges the active session; without an active controller it counts as having no persona.
CodingReadiness AgentFlow::codingReadiness() const {
  const auto controller = state_.activeAgent();
  return codingReadiness(state_.activeProject(), controller ? controller->persona() : std::nullopt);
}

CodingReadiness AgentFlow::codingReadiness(const std::optional<ChatKit::StoredProject>& project,
                                           const std::optional<AgentKit::AgentPersona>& persona) const {
  const auto chat = state_.loadedChatModel();
  if (!chat) return CodingReadiness::noModel;
  // The on-device model is ready in a project that does not allow coding, whatever the persona.
  // Otherwise it is ready only with a persona that lacks the code ability; with no persona at all
  // it is not.
  if (chat->isAppleFoundation) {
    if (project && !project->allowCoding) return CodingReadiness::ready;
    if (!persona) return CodingReadiness::needsDownloadedModel;
    return persona->options.allows(AgentKit::AgentAbility::code) ? CodingReadiness::needsDownloadedModel
                                                                 : CodingReadiness::ready;
  }
  const auto model = state_.libraryModel(chat->request.modelID.rawValue());
  // A loaded model without a library entry has no known capabilities and counts as one that cannot
  // code.
  return model && isCodingCapable(*model) ? CodingReadiness::ready : CodingReadiness::pickCodingModel;
}

std::optional<std::string> AgentFlow::codingUnavailableReason() const {
  return codingUnavailableText(codingReadiness());
}

// A model never used counts by the date it was added: one added on the 9th and never used beats
// one last used on the 5th. On equal dates the earlier one in the library stays, because the
// comparison is strict.
std::optional<LocalModel> AgentFlow::latestCodingModel() const {
  std::optional<LocalModel> best;
  for (const auto& model : state_.models.libraryModels()) {
    if (!isCodingCapable(model)) continue;
    if (!StorageKit::ModelLibrary::availability(model).isAvailable()) continue;
    const auto date = model.lastUsedAt.value_or(model.addedAt);
    if (!best || date > best->lastUsedAt.value_or(best->addedAt)) best = model;
  }
  return best;
}

// With no usable model the models screen opens instead, so the user can get one.
void AgentFlow::loadLatestCodingModel() {
  if (const auto model = latestCodingModel()) {
    loading_.loadModel(*model);
  } else {
    state_.chats.screen.set(SidebarItem::models());
  }
}

// The catalogue's figure comes first. A catalogue ID without an entry, or an entry without a
// count, falls through to the names, where the first that yields a count wins; nothing means the
// size is unknown.
std::optional<double> AgentFlow::parameterBillions(const LocalModel& model) const {
  if (model.catalogueModelID) {
    if (const auto entry = library_.catalogueModel(*model.catalogueModelID); entry && entry->paramsB)
      return entry->paramsB;
  }
  for (const auto& name : sizeNames(model)) {
    if (const auto count = CatalogKit::HFModelName::paramsB(name)) return count;
  }
  return std::nullopt;
}

std::optional<std::string> AgentFlow::smallModelNote(const LocalModel& model) const {
  // Only a model without a catalogue ID is judged by its names, and a single name that marks it as
  // non-chat is enough to suppress the note.
  if (!model.catalogueModelID) {
    for (const auto& name : sizeNames(model)) {
      if (CatalogKit::HFModelName::isNonChat(name, {})) return std::nullopt;
    }
  }
  const auto note = AgentKit::AgentModelProfile::smallModelNote(weightBytes(model), parameterBillions(model),
                                                                model.capabilities, state_.settings().isPowerMode());
  return note ? std::optional<std::string>(*note) : std::nullopt;
}

bool AgentFlow::loadedModelIsSmallForCoding() const {
  const auto chat = state_.loadedChatModel();
  if (!chat) return false;
  const auto model = state_.libraryModel(chat->request.modelID.rawValue());
  if (!model) return false;
  // Passes true where smallModelNote passes the model's capabilities and power mode, and skips its
  // test of the names, so the two can answer differently for the same model.
  return AgentKit::AgentModelProfile::smallModelNote(weightBytes(*model), parameterBillions(*model), true).has_value();
}

bool AgentFlow::loadedModelUsesTextToolCalls() const {
  const auto chat = state_.loadedChatModel();
  return chat && agentModelProfile(*chat).toolCallStyle == AgentKit::ToolCallStyle::text;
}

// Joins the format, the optional label, the size and the abilities. A GGUF model with the label
// "Q4" that can use tools reads in chat mode as "GGUF · Q4 · ", then its size, then " · Tools".
std::string AgentFlow::modelSubtitle(const LocalModel& model, const std::optional<std::string>& label) const {
  std::vector<std::string> parts;
  parts.push_back(model.format == OrvaneCore::ModelFormat::mlx ? "MLX" : "GGUF");
  if (label) parts.push_back(*label);
  parts.push_back(OrvaneCore::ByteSize::format(model.sizeBytes));
  if (model.capabilities.vision) parts.push_back("Sees images");
  const bool capable = isCodingCapable(model);
  // Chat mode mentions tools only when the model has them. Outside it one of three texts is always
  // added, and a model that is not capable is never also called too small.
  if (state_.chats.workMode() == WorkMode::chat) {
    if (capable) parts.push_back("Tools");
  } else if (!capable) {
    parts.push_back("Not coding-capable");
  } else if (AgentKit::AgentModelProfile::smallModelNote(weightBytes(model), parameterBillions(model), true)) {
    parts.push_back("Tools \u00B7 Too small for most coding");
  } else {
    parts.push_back("Tools");
  }
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += " \u00B7 ";
    out += part;
  }
  return out;
}

}  // namespace Orvane
