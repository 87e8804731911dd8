// The sampling of one chat turn: the catalogue's recommended presets for the
// chat model (from the live catalogue, else the copy shipped with the
// program), the thread's own sampling in power mode, and the thinking budget
// of the reasoning level.
#include <exception>
#include <system_error>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/threads/ThreadSampling.hpp>
#include <CatalogKit/CatalogueStore.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <sys/FileUtil.hpp>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/chat/BuiltInCatalogue.hpp>
#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

namespace fs = std::filesystem;

// Resolves the Linux link to the running executable, so the lookup starts from the real program
// file and not from the working directory or a symlink used to start it. None when the link can't
// be read.
std::optional<fs::path> BuiltInCatalogue::besideProgram() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return CatalogKit::CatalogueStore::Configuration::bundledBeside(self);
}

// Reads and decodes the file on the first call and keeps the outcome. `read_` is set before the
// attempt, so a file that is absent or fails to decode is not tried again and later calls return
// null at once. The pointer refers to this object's own copy and must not outlive it.
const CatalogKit::Catalogue* BuiltInCatalogue::get() {
  if (!read_) {
    read_ = true;
    if (file_) {
      try {
        if (const auto document = sys::readFileIfExists(*file_)) {
          catalogue_ = CatalogKit::Catalogue::decode(*document);
        }
      } catch (const std::exception&) {
        catalogue_.reset();
      }
    }
  }
  return catalogue_ ? &*catalogue_ : nullptr;
}

// Tries the model's stored catalogue ID first. If that is absent or unknown to this catalogue, the
// repository and the bare file name must both match, ignoring case: a root path ending in
// "Foo-Q4.gguf" matches a variant file "sub/foo-q4.gguf" of the same repository. The result points
// into `catalogue`, so it lives no longer than that.
const CatalogKit::CatalogueModel* catalogueModel(const StorageKit::LocalModel& model,
                                                 const CatalogKit::Catalogue* catalogue) {
  if (!catalogue) return nullptr;
  if (model.catalogueModelID) {
    if (const auto* found = catalogue->model(*model.catalogueModelID)) return found;
  }
  if (!model.hfRepo) return nullptr;
  const std::string file = OrvaneCore::TextUnits::lowercased(fs::path(model.rootPath).filename().string());
  // A root path ending in a slash has an empty file name, which identifies no file.
  if (file.empty()) return nullptr;
  const std::string repo = OrvaneCore::TextUnits::lowercased(*model.hfRepo);
  for (const auto& entry : catalogue->models) {
    for (const auto& variant : entry.variants) {
      if (OrvaneCore::TextUnits::lowercased(variant.hfRepo) != repo) continue;
      for (const auto& f : variant.files) {
        if (OrvaneCore::TextUnits::lowercased(fs::path(f.path).filename().string()) == file) return &entry;
      }
    }
  }
  return nullptr;
}

// The live entry wins only when it carries a sampling. One without it still lends its ID to find
// the built-in entry, and if that ID is absent there, the model is matched against the built-in
// catalogue afresh.
std::optional<OrvaneCore::ModelSampling> ChatFlow::chatModelSampling() const {
  const auto library = agent_.loadedChatLibraryModel();
  if (!library) return std::nullopt;
  const auto& live = state_.downloads.catalogue().catalogue;
  const auto* entry = Orvane::catalogueModel(*library, live ? &*live : nullptr);
  if (entry && entry->sampling) return entry->sampling;
  const CatalogKit::Catalogue* builtIn = state_.builtInCatalogue ? state_.builtInCatalogue->get() : nullptr;
  if (!builtIn) return std::nullopt;
  const CatalogKit::CatalogueModel* copy = entry ? builtIn->model(entry->id) : nullptr;
  if (!copy) copy = Orvane::catalogueModel(*library, builtIn);
  return copy ? copy->sampling : std::nullopt;
}

// The order matters: the thread's own values go in first, then the preset is told which of them
// are already chosen, and the thinking budget comes last.
conc::Task<ChatKit::GenerationSettings> ChatFlow::completeTurnSettings(ChatKit::GenerationSettings settings,
                                                                       TurnNotes notes, UUID thread) {
  ChatKit::ThreadSampling own;
  // Outside power mode `own` stays empty, so the thread's stored values are neither applied nor
  // counted as chosen below.
  if (notes.powerMode) {
    auto reading = readStoredThread(state_.services().store, thread);
    if (const auto stored = co_await std::move(reading)) {
      own = ChatKit::ThreadSampling{stored->temperature, stored->topP, stored->maxTokens};
      settings = own.applied(settings);
    }
  }
  // On-device turns keep the thread's sampling but get no catalogue preset and no thinking budget.
  if (notes.onDevice) co_return settings;

  if (notes.catalogueSampling) {
    // An unset reasoning level counts as thinking; only an explicit `off` picks the other preset.
    const bool thinking = !settings.reasoningLevel || *settings.reasoningLevel != OrvaneCore::ReasoningLevel::off;
    settings.apply(notes.catalogueSampling->preset(thinking), notes.customTemperature || own.temperature.has_value(),
                   notes.effectiveTopP || own.topP.has_value());
  }
  // Derived from `maxTokens` as it stands after the steps above, so moving this up could base the
  // budget on a limit the thread has replaced.
  settings.thinkingBudget =
      ChatKit::GenerationSettings::defaultThinkingBudget(settings.reasoningLevel, settings.maxTokens);
  co_return settings;
}

}  // namespace Orvane
