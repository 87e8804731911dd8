/*
 * Keeps the look settings as observed members and mirrors three of them in a mutex-guarded struct.
 * Getters report their read to the registrar and setters go through assign(), which notifies
 * around a real change. The setters for contrast, accent and scale then update the mirror, which
 * the static shared functions read without touching the model or its registrar.
 */
#include <Orvane/AppearanceModel.hpp>

#include <mutex>

namespace Orvane {

namespace {

// These defaults are what the static readers return until a setter runs; contrast and accent start
// equal to the model's own members.
struct SharedLook {
  std::mutex mutex;
  double interfaceScale = 1.0;
  bool increaseContrast = false;
  OrvaneCore::AccentChoice accent = OrvaneCore::AccentChoice::yellow;
};

// A function-local static is initialised once even when several threads make the first call
// together.
SharedLook& sharedLook() {
  static SharedLook look;
  return look;
}

}  // namespace

AppearanceModel& AppearanceModel::shared() {
  static AppearanceModel* model = new AppearanceModel();  // lives for the whole run
  return *model;
}

template <class T>
void AppearanceModel::assign(T& member, T value, std::string_view property) {
  // The comparison below reads the member, so that read is reported as in a getter, even when the
  // value turns out equal.
  registrar_.access(property);
  if (member == value) return;
  registrar_.willSet(property);
  member = std::move(value);
  registrar_.didSet(property);
}

AppearanceModel::AppearanceChoice AppearanceModel::choice() const {
  registrar_.access("choice");
  return choice_;
}
OrvaneCore::TextSize AppearanceModel::textSize() const {
  registrar_.access("textSize");
  return textSize_;
}
bool AppearanceModel::increaseContrast() const {
  registrar_.access("increaseContrast");
  return increaseContrast_;
}
bool AppearanceModel::reduceMotion() const {
  registrar_.access("reduceMotion");
  return reduceMotion_;
}
AppearanceModel::AccentChoice AppearanceModel::accent() const {
  registrar_.access("accent");
  return accent_;
}
OrvaneCore::InterfaceScale AppearanceModel::interfaceScale() const {
  registrar_.access("interfaceScale");
  return interfaceScale_;
}

void AppearanceModel::setChoice(AppearanceChoice value) { assign(choice_, value, "choice"); }
void AppearanceModel::setTextSize(OrvaneCore::TextSize value) { assign(textSize_, value, "textSize"); }
void AppearanceModel::setReduceMotion(bool value) { assign(reduceMotion_, value, "reduceMotion"); }

void AppearanceModel::setIncreaseContrast(bool value) {
  assign(increaseContrast_, value, "increaseContrast");
  // Locked only after assign() has returned: an observer run by its notifications may call
  // sharedIncreaseContrast(), and this mutex cannot be locked twice by one thread.
  std::lock_guard lock(sharedLook().mutex);
  sharedLook().increaseContrast = value;
}

void AppearanceModel::setAccent(AccentChoice value) {
  assign(accent_, value, "accent");
  std::lock_guard lock(sharedLook().mutex);
  sharedLook().accent = value;
}

void AppearanceModel::setInterfaceScale(OrvaneCore::InterfaceScale value) {
  assign(interfaceScale_, value, "interfaceScale");
  std::lock_guard lock(sharedLook().mutex);
  sharedLook().interfaceScale = value.factor;
}

void AppearanceModel::applyToApp() {
  if (application_.setAppearance) application_.setAppearance(nsAppearance());
}

void AppearanceModel::refresh() {
  ++refreshCount_;
  std::optional<std::string_view> shown;
  if (application_.shownAppearance) shown = application_.shownAppearance();
  const auto dark = OrvaneCore::appearanceName(AppearanceChoice::dark);
  const auto light = OrvaneCore::appearanceName(AppearanceChoice::light);
  // With `system` chosen and dark shown, this sets light, and applyToApp() later passes nothing.
  // With light or no name shown, it sets dark first.
  if (application_.setAppearance) application_.setAppearance(shown && shown == dark ? light : dark);
  if (application_.nextTurn) {
    // Capturing `this` is sound because the instance shared() makes is never deleted, however late
    // the turn comes.
    application_.nextTurn([this] { applyToApp(); });
  } else {
    applyToApp();
  }
}

double AppearanceModel::sharedInterfaceScale() {
  std::lock_guard lock(sharedLook().mutex);
  return sharedLook().interfaceScale;
}

bool AppearanceModel::sharedIncreaseContrast() {
  std::lock_guard lock(sharedLook().mutex);
  return sharedLook().increaseContrast;
}

OrvaneCore::AccentChoice AppearanceModel::sharedAccent() {
  std::lock_guard lock(sharedLook().mutex);
  return sharedLook().accent;
}

}  // namespace Orvane
