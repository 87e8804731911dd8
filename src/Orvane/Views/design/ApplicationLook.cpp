/*
 * Joins the desktop's look and the appearance model's orders into one shown appearance. The
 * constructor installs callbacks into the model, and changes from the desktop, the model or a
 * forced appearance end in lookChanged(), which applies the palette and then signals.
 */
#include <Orvane/Views/design/ApplicationLook.hpp>

#include <QTimer>

#include <Orvane/Views/design/WindowPalette.hpp>

namespace OrvaneViews {

namespace {

// Dereferenced without a check, so both names must exist for the light and dark choices.
std::string_view lightName() { return *OrvaneCore::appearanceName(OrvaneCore::AppearanceChoice::light); }
std::string_view darkName() { return *OrvaneCore::appearanceName(OrvaneCore::AppearanceChoice::dark); }

}  // namespace

ApplicationLook& ApplicationLook::shared() {
  // Never deleted, so the callbacks that capture it stay valid during shutdown.
  static ApplicationLook* look = new ApplicationLook();  // lives for the whole run
  return *look;
}

ApplicationLook::ApplicationLook() : desktop_(std::make_unique<DesktopLook>(QDBusConnection::sessionBus())) {
  connect(desktop_.get(), &DesktopLook::changed, this, &ApplicationLook::lookChanged);
  auto& model = Orvane::AppearanceModel::shared();
  Orvane::AppearanceModel::Application application;
  application.setAppearance = [this](std::optional<std::string_view> name) {
    std::optional<std::string> next;
    if (name) next = std::string(*name);
    // Asking for the appearance already forced causes no repaint or signal. No name lifts the
    // force.
    if (next == forced_) return;
    forced_ = std::move(next);
    lookChanged();
  };
  application.shownAppearance = [this]() -> std::optional<std::string_view> { return appearanceName(); };
  application.nextTurn = [this](std::function<void()> work) { QTimer::singleShot(0, this, std::move(work)); };
  application.systemReducesMotion = [this] { return desktop_->reducesMotion(); };
  application.recolour = [this] { lookChanged(); };
  model.setApplication(std::move(application));
  token_ = model.registrar().observe([this](std::string_view) { lookChanged(); });
  // Sets the first palette directly, without a signal.
  applyPalette(dark(), highContrast());
}

void ApplicationLook::watchDesktop(QDBusConnection bus) {
  // The old watcher and its connection go; the callbacks read desktop_ through this and so use the
  // new one.
  desktop_ = std::make_unique<DesktopLook>(std::move(bus));
  connect(desktop_.get(), &DesktopLook::changed, this, &ApplicationLook::lookChanged);
  lookChanged();
}

bool ApplicationLook::dark() const {
  if (forced_) return *forced_ == darkName();
  return desktop_->prefersDark();
}

std::string_view ApplicationLook::appearanceName() const {
  const bool isDark = dark();
  // Applies to a forced appearance too.
  if (desktop_->highContrast())
    return isDark ? Orvane::AppearanceModel::highContrastDark : Orvane::AppearanceModel::highContrastLight;
  return isDark ? darkName() : lightName();
}

bool ApplicationLook::highContrast() const { return Orvane::AppearanceModel::isHighContrast(appearanceName()); }

bool ApplicationLook::reducesMotion() const { return Orvane::AppearanceModel::reducesMotion(); }

void ApplicationLook::lookChanged() {
  // The palette comes first, so listeners already find it in place.
  applyPalette(dark(), highContrast());
  Q_EMIT changed();
}

}  // namespace OrvaneViews

#include "moc_ApplicationLook.cpp"
