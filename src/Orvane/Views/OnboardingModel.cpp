/*
 * Turns the settings, hardware facts and model catalogue into flat strings, flags and lists for
 * the first-run screens, and carries the person's choices back. A change in the app state or its
 * settings runs refresh(), which rebuilds the cached fields and then emits changed(). Choices go
 * the other way: a method reads the text it is given, writes a setting or calls a Flow function,
 * and leaves the cached fields alone, so the next refresh() shows the outcome.
 */
#include <Orvane/Views/OnboardingModel.hpp>

#include <QCoreApplication>
#include <QVariantMap>

#include <FitKit/SpeedHint.hpp>
#include <OrvaneCore/ByteSize.hpp>
#include <StorageKit/ModelAvailability.hpp>

#include <Orvane/AppState.hpp>
#include <Orvane/Onboarding.hpp>
#include <Orvane/Views/StateBridges.hpp>
#include <Orvane/Views/models/DownloadFaces.hpp>
#include <Orvane/Views/models/ModelsScreenModels.hpp>

namespace OrvaneViews {

namespace Flow = Orvane::Onboarding;
using Orvane::OnboardingStep;

namespace {

QString text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QVariantMap row(const QString& title, const QString& symbol, const QString& value) {
  return {{"title", title}, {"symbol", symbol}, {"value", value}};
}

}  // namespace

OnboardingModel::OnboardingModel(Orvane::AppState& state, Services services, QObject* parent)
    : QObject(parent), state_(state), services_(std::move(services)) {
  // A caller may supply its own reading of free space; without one the disk is asked directly.
  // This is settled before bridge_ exists, because refresh() calls freeSpace without testing it.
  if (!services_.freeSpace)
    services_.freeSpace = [](const std::string& folder) { return StorageKit::DiskSpace::available(folder); };
  bridge_ = std::make_unique<StateBridges>(
      std::vector<Orvane::ObservationRegistrar*>{&state_.registrar(), &state_.settings().registrar()},
      [this] { refresh(); });
}

OnboardingModel::~OnboardingModel() = default;

void OnboardingModel::refresh() {
  const auto& settings = state_.settings();
  const auto current = Flow::currentStep(settings);
  step_ = text(OrvaneCore::rawValue(current));
  const auto back = Flow::backTarget(current, settings);
  back_ = back ? text(OrvaneCore::rawValue(*back)) : QString();
  iconFill_ = Flow::iconFillIndex(settings.onboardingStep());

  // Linux never sets this status; the gate stays for a computer it is set for.
  const auto& status = state_.status.status();
  const auto* error = status ? std::get_if<OrvaneCore::UserFacingError>(&status->value) : nullptr;
  showsGate_ = error && error->kind() == OrvaneCore::UserFacingError::Case::unsupportedMac;
  gateDetail_ = showsGate_ ? text(error->message()) : QString();

  // Cleared before the hardware test, so that nothing from an earlier pass remains when the
  // hardware is not known.
  summaryRows_.clear();
  memoryMessage_.clear();
  if (const auto& hardware = state_.hardware()) {
    summaryRows_.append(row("Chip", "cpu", text(hardware->chipName)));
    summaryRows_.append(
        row("Memory", "memorychip", text(OrvaneCore::ByteSize::formatWholeGigabytes(hardware->physicalMemoryBytes))));
    const auto& root = state_.modelsRoot();
    if (const auto free = Flow::freeDiskBytes(services_.freeSpace(root.url().string()), hardware->freeDiskBytes))
      summaryRows_.append(row("Free disk", "internaldrive", text(OrvaneCore::ByteSize::format(*free))));
    memoryMessage_ = text(Flow::memoryMessage(hardware->memoryTier()));
  }

  mode_ = settings.mode() ? text(OrvaneCore::rawValue(*settings.mode())) : QString();
  useCase_ = settings.useCase() ? text(OrvaneCore::rawValue(*settings.useCase())) : QString();
  memoryOn_ = settings.memoryActive();
  // Runs before changed(), so that views reading on the signal get the model step from the same
  // pass as the other fields.
  refreshModelStep();
  Q_EMIT changed();
}

namespace {

QString sizeText(const CatalogKit::CatalogueEntry& entry) {
  return text(OrvaneCore::ByteSize::format(entry.variant->totalBytes()));
}

QString speedText(const CatalogKit::CatalogueEntry& entry) {
  const auto hint = FitKit::SpeedHint::text(entry.fit ? entry.fit->tokensPerSecond : std::nullopt);
  return hint ? text(*hint) : QString();
}

// One button of the model step. modelAction() compares the id, so both places must spell it alike.
QVariantMap action(const char* id, const QString& title, bool primary, bool enabled, bool isDefault,
                   const QString& help = {}) {
  return {{"id", id},           {"title", title},         {"primary", primary},
          {"enabled", enabled}, {"isDefault", isDefault}, {"help", help}};
}

}  // namespace

// Builds the recommendation card and its buttons. Everything is cleared first, so the early return
// below leaves an empty card with Choose Another Model as its one button.
void OnboardingModel::refreshModelStep() {
  recommendation_.clear();
  quickStart_.clear();
  modelActions_.clear();
  catalogueOffline_ = Flow::catalogueOffline(state_);
  refreshing_ = state_.downloads.networkActivity().contains(Orvane::NetworkActivity::catalogue);
  modelActions_.append(action("another", "Choose Another Model", false, true, false));
  const auto recommended = Flow::defaultPick(state_);
  if (!recommended || !recommended->variant) return;
  // One reading serves both blocker checks below, so the two buttons are judged against the same
  // free space.
  const auto free = services_.freeSpace(state_.modelsRoot().url().string());
  const auto blocker = Flow::downloadBlocker(state_, *recommended, free);
  QString fit;
  if (recommended->fit) {
    const auto label = recommended->fit->result.label;
    // A tight fit gets the tooBig badge here, so these two labels look the same on this step.
    fit = fitBadgeName(label == FitKit::FitLabel::tight ? FitKit::FitLabel::tooBig : label);
  }
  const auto& licence = recommended->model.licence;
  recommendation_ = {{"name", text(recommended->model.name)},
                     {"description", text(recommended->model.shortDescription)},
                     {"size", sizeText(*recommended)},
                     {"speed", speedText(*recommended)},
                     {"fit", fit},
                     {"licence", licence ? text(licence->name) : QString()},
                     {"licenceURL", licence && licence->url ? text(*licence->url) : QString()},
                     {"blocker", blocker ? text(*blocker) : QString()}};
  const auto quick = Flow::quickStartPick(state_);
  // quickStart_ stays empty unless the quick pick has a variant, so a filled map further down also
  // proves that quick can be dereferenced.
  if (quick && quick->variant)
    quickStart_ = {{"name", text(quick->model.name)}, {"size", sizeText(*quick)}, {"speed", speedText(*quick)}};

  const bool inLibrary = state_.libraryModel(recommended->variant->id).has_value();
  const bool canDownload = !catalogueOffline_;
  if (!quickStart_.isEmpty() && !inLibrary) {
    // The quick pick is checked on its own. If the recommended model is blocked and the quick one
    // is not, Start in a Few Minutes can stay enabled while Best for This Computer is disabled.
    const bool quickFree = !Flow::downloadBlocker(state_, *quick, free);
    modelActions_.append(action(
        "quickStart", "Start in a Few Minutes", true, quickFree && canDownload, false,
        "Download " + quickStart_["name"].toString() + " (" + quickStart_["size"].toString() + ") and start chatting"));
    modelActions_.append(action("bestForComputer", "Best for This Computer", true, !blocker && canDownload, true,
                                "Chat with " + quickStart_["name"].toString() + " now while " +
                                    recommendation_["name"].toString() + " downloads, then switch"));
  } else if (!inLibrary) {
    modelActions_.append(action("download", "Download and Start", true, !blocker && canDownload, true));
  } else {
    modelActions_.append(action("startChatting", "Start Chatting", true, true, true));
  }
}

void OnboardingModel::retryCatalogue() { startCatalogueRefresh(state_); }

// The picks are worked out again at the click, since the cached maps hold display text and not the
// entries. An id that matches no branch does nothing, nor does quickStart once there is no quick
// pick.
void OnboardingModel::modelAction(const QString& id) {
  if (id == "another") return Flow::chooseAnotherModel(state_);
  const auto recommended = Flow::defaultPick(state_);
  if (!recommended || !recommended->variant) return;
  const auto quick = Flow::quickStartPick(state_);
  if (id == "quickStart" && quick) {
    Flow::startFirstDownload(state_, *quick, std::nullopt);
  } else if (id == "bestForComputer" && quick) {
    // The quick model goes first and the recommended one second, in line with the button's promise
    // to chat now and switch later.
    Flow::startFirstDownload(state_, *quick, recommended);
  } else if (id == "download") {
    Flow::startFirstDownload(state_, *recommended, std::nullopt);
  } else if (id == "startChatting") {
    // Looked up again because the library may have changed since the button was drawn. A model
    // that is already loaded is not loaded a second time.
    if (const auto model = state_.libraryModel(recommended->variant->id); model && !state_.isLoaded(*model))
      state_.loadModel(*model);
    Flow::startFirstDownload(state_, *recommended, std::nullopt);
  }
}

void OnboardingModel::goTo(const QString& step) {
  if (const auto target = OrvaneCore::fromRawValue<OnboardingStep>(step.toStdString())) Flow::goToStep(state_, *target);
}

void OnboardingModel::goBack() {
  if (const auto target = Flow::backTarget(Flow::currentStep(state_.settings()), state_.settings()))
    Flow::goToStep(state_, *target);
}

void OnboardingModel::chooseMode(const QString& mode) {
  const auto chosen = OrvaneCore::fromRawValue<Orvane::AppMode>(mode.toStdString());
  if (!chosen) return;
  auto& settings = state_.settings();
  // Stored before afterChoice() reads the settings, so that the next step follows from the new
  // mode. Beginners go to the use case step first.
  settings.mode.set(*chosen);
  Flow::goToStep(state_, *chosen == Orvane::AppMode::beginner ? OnboardingStep::useCase : Flow::afterChoice(settings));
}

void OnboardingModel::chooseUseCase(const QString& useCase) {
  const auto chosen = OrvaneCore::fromRawValue<CatalogKit::UseCase>(useCase.toStdString());
  if (!chosen) return;
  state_.settings().useCase.set(*chosen);
  Flow::goToStep(state_, Flow::afterChoice(state_.settings()));
}

void OnboardingModel::setMemoryOn(bool on) { state_.settings().memoryEnabled.set(on); }
void OnboardingModel::moveOnToStarters() { Flow::moveOnToStarters(state_); }
void OnboardingModel::finish() { Flow::finish(state_); }

void OnboardingModel::quit() {
  if (services_.quit)
    services_.quit();
  else
    QCoreApplication::quit();
}

}  // namespace OrvaneViews
