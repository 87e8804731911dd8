#include <Orvane/Views/OnboardingModel.hpp>

#include <QCoreApplication>
#include <QVariantMap>

#include <OrvaneCore/ByteSize.hpp>
#include <StorageKit/ModelAvailability.hpp>

#include <Orvane/AppState.hpp>
#include <Orvane/Onboarding.hpp>
#include <Orvane/Views/StateBridges.hpp>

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
  Q_EMIT changed();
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
