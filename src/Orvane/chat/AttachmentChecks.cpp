// Whether a file or picture may be attached now: a chat model must be loaded,
// read documents, and (for a picture sent as an image) see images on an
// engine that takes them, on a computer with memory enough, with room left
// in the message; and no reply or agent may be running unless the message
// would wait in the chat queue.
#include <HardwareKit/HardwareSnapshot.hpp>
#include <OrvaneCore/UserFacingError.hpp>

#include <Orvane/agent/AgentController.hpp>
#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>

namespace Orvane {

namespace {

constexpr std::string_view noModel = "Load a model to attach files.";
constexpr std::size_t maxImages = 4;

// Without a hardware snapshot the tier is worked out from 0 bytes.
HardwareKit::MemoryTier memoryTier(const std::shared_ptr<const HardwareKit::HardwareSnapshot>& hardware) {
  return HardwareKit::memoryTier(hardware ? hardware->physicalMemoryBytes : 0);
}

}  // namespace

// Asks three sources in turn, and the first that says yes decides: the library entry's
// capabilities, a projector file in the load request, and the inspected model's memory profile.
bool ChatFlow::chatModelSeesImages() const {
  const auto model = state_.loadedChatModel();
  if (!model) return false;
  if (const auto library = agent_.loadedChatLibraryModel(); library && library->capabilities.vision) return true;
  if (model->request.mmprojURL) return true;
  // The inspected model need not be the loaded one, so its profile counts only when the keys
  // agree.
  if (const auto& inspecting = state_.models.inspected();
      inspecting && inspecting->modelKey() == model->request.modelID.rawValue()) {
    const auto& profile = inspecting->info.memoryProfile;
    return profile && (profile->hasVisionProjector || profile->visionFamily.has_value());
  }
  return false;
}

std::optional<std::string> ChatFlow::documentBlocker() const {
  if (!state_.loadedChatModel()) return std::string(noModel);
  const auto library = agent_.loadedChatLibraryModel();
  // Only a model with a catalogue id can be refused here. One the catalogue doesn't know is let
  // through, as nothing is recorded against it.
  if (library && library->catalogueModelID && !library->capabilities.documents) {
    return std::string("This model isn't suited to reading documents. Choose one marked \"Documents\".");
  }
  return std::nullopt;
}

namespace {

// An engine with no recorded capabilities counts as one that can't take images, so pictures are
// read as text or refused until it is recorded.
bool engineTakesImages(const AppState& state, const EngineKit::LoadedModel& model) {
  const auto& recorded = state.models.engineCapabilities();
  const auto found = recorded.find(model.engine.id);
  return found != recorded.end() && found->second.contains(EngineKit::EngineCapabilities::vision);
}

}  // namespace

// The checks run from the model to the engine to the computer, and the first that fails gives the
// sentence. The count of images comes last, as it is the only one the person can mend by removing
// an attachment.
std::optional<std::string> ChatFlow::imageBlocker() const {
  const auto model = state_.loadedChatModel();
  if (!model) return std::string(noModel);
  if (!chatModelSeesImages())
    return OrvaneCore::UserFacingError(OrvaneCore::UserFacingError::Case::modelCantSeeImages).message();
  if (!engineTakesImages(state_, *model)) {
    return std::string("This model's engine can't read images yet. Update the engine in Settings.");
  }
  if (memoryTier(state_.hardware()) == HardwareKit::MemoryTier::gb8) {
    return std::string("Images need a computer with at least 16 GB of memory.");
  }
  return imageLimitMessage(state_.composer.composerAttachments());
}

std::optional<std::string> ChatFlow::imageLimitMessage(const std::vector<ChatKit::StoredAttachment>& attachments) {
  std::size_t images = 0;
  for (const auto& a : attachments) {
    if (a.kind == ChatKit::StoredAttachment::Kind::image) ++images;
  }
  // The question is whether one more fits: with three images there is no message and a fourth may
  // be added, with four there is.
  if (images < maxImages) return std::nullopt;
  return "You can attach up to " + std::to_string(maxImages) + " images to one message.";
}

// True when the model can read documents but the picture can't go in as an image. The image limit
// plays no part, so a fifth picture for a model that sees images is refused and not quietly turned
// into text.
bool ChatFlow::readsPicturesAsText() const {
  const auto model = state_.loadedChatModel();
  if (!model || documentBlocker()) return false;
  return memoryTier(state_.hardware()) == HardwareKit::MemoryTier::gb8 || !chatModelSeesImages() ||
         !engineTakesImages(state_, *model);
}

// Attaching is blocked as a whole only when neither pictures nor documents can be taken; if one
// kind still works there is no message.
std::optional<std::string> ChatFlow::attachBlocker() const {
  const auto image = imageBlocker();
  if (!image) return std::nullopt;
  auto document = documentBlocker();
  if (!document) return std::nullopt;
  // Without a model both checks return the same sentence, so it is given once.
  if (!state_.loadedChatModel()) return document;
  return *document + " " + *image;
}

// With nothing running the answer is yes. During a reply or an agent's run it is no in code mode,
// and elsewhere it depends on whether the message would wait in the queue.
bool ChatFlow::canAttachNow() const {
  const auto agent = state_.activeAgent();
  if (!state_.tasks.generationTask() && (!agent || !agent->isRunning())) return true;
  if (state_.chats.workMode() == WorkMode::code) return false;
  return sendWillWait();
}

}  // namespace Orvane
