/*
 * Holds the app's look in one instance whose getters and setters report to an observation
 * registrar, and mirrors scale, contrast and accent in a struct guarded by a mutex. A setter for a
 * mirrored value writes the copy first, then the member through `assign`. The size and font
 * helpers start from a style's base size and pass it through `scaled`, which takes its factor from
 * the mirrored copy and not from the member. The first call of `shared` has to come from the main
 * thread, because it records the thread id that `scaled` later compares against.
 */
#include <Orvane/state/settings/AppearanceModel.hpp>

#include <cmath>
#include <mutex>
#include <thread>

namespace Orvane {

namespace {

// Contrast and accent start with the same values as the model's own members, so a read before the
// first assignment gives the same answer from either place. A changed default has to change in
// both.
struct SharedLook {
  std::mutex mutex;
  double interfaceScale = 1.0;
  bool increaseContrast = false;
  OrvaneCore::AccentChoice accent = OrvaneCore::AccentChoice::yellow;
};

SharedLook& sharedLook() {
  static SharedLook look;
  return look;
}

// The thread that made the shared model: the main thread.
std::thread::id& mainThread() {
  static std::thread::id id;
  return id;
}

// Doubling, rounding and halving lands on a multiple of 0.5: 14.3 becomes 28.6, then 29, then
// 14.5.
double halfPoints(double value) { return std::round(value * 2) / 2; }

}  // namespace

AppearanceModel& AppearanceModel::shared() {
  static AppearanceModel* model = [] {
    mainThread() = std::this_thread::get_id();
    return new AppearanceModel();  // lives for the whole run
  }();
  return *model;
}

template <class T>
void AppearanceModel::assign(T& member, T value, std::string_view property) {
  // The comparison below reads the member, so a setter counts as a read of its property too. An
  // equal value stops before `willSet`; otherwise `willSet` runs while the member still holds the
  // old value and `didSet` once it holds the new one.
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

// The copies are written before observers hear of a change, so that an
// observer that reads them (the views' colours and sizes) sees the new value.
void AppearanceModel::setIncreaseContrast(bool value) {
  {
    // The inner block releases the lock before `assign` notifies anyone. The mutex is not
    // recursive, so an observer that called `sharedIncreaseContrast` during a notification made
    // under the lock would deadlock.
    std::lock_guard lock(sharedLook().mutex);
    sharedLook().increaseContrast = value;
  }
  assign(increaseContrast_, value, "increaseContrast");
}

void AppearanceModel::setAccent(AccentChoice value) {
  {
    std::lock_guard lock(sharedLook().mutex);
    sharedLook().accent = value;
  }
  assign(accent_, value, "accent");
}

void AppearanceModel::setInterfaceScale(OrvaneCore::InterfaceScale value) {
  {
    std::lock_guard lock(sharedLook().mutex);
    // The factor is mirrored as given; `scaled` snaps it on each read.
    sharedLook().interfaceScale = value.factor;
  }
  assign(interfaceScale_, value, "interfaceScale");
}

void AppearanceModel::applyToApp() {
  if (application_.setAppearance) application_.setAppearance(nsAppearance());
}

void AppearanceModel::refresh() {
  ++refreshCount_;
  if (application_.recolour) {
    application_.recolour();
    return;
  }
  std::optional<std::string_view> shown;
  if (application_.shownAppearance) shown = application_.shownAppearance();
  const auto dark = OrvaneCore::appearanceName(AppearanceChoice::dark);
  const auto light = OrvaneCore::appearanceName(AppearanceChoice::light);
  if (application_.setAppearance) application_.setAppearance(shown && shown == dark ? light : dark);
  if (application_.nextTurn) {
    // A bare `this` may outlive the call here because the shared instance is never destroyed.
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

OrvaneCore::RGBColour AppearanceModel::sharedAccentRGB() { return OrvaneCore::colour(sharedAccent()); }

void AppearanceModel::markScaleRead() const { registrar_.access("interfaceScale"); }

double AppearanceModel::scaled(double length) {
  // `shared()` has to run before the comparison, since making the model is what fills in the main
  // thread's id. Other threads skip the registrar and still get the factor from the locked copy.
  const auto& model = shared();
  if (std::this_thread::get_id() == mainThread()) model.markScaleRead();
  return halfPoints(length * OrvaneCore::InterfaceScale::snapping(sharedInterfaceScale()).factor);
}

double AppearanceModel::preferredPointSize(TextStyle style) {
  switch (style) {
    case TextStyle::largeTitle: return 26;
    case TextStyle::title: return 22;
    case TextStyle::title2: return 17;
    case TextStyle::title3: return 15;
    case TextStyle::headline: return 13;
    case TextStyle::subheadline: return 11;
    case TextStyle::body: return 13;
    case TextStyle::callout: return 12;
    case TextStyle::footnote: return 10;
    case TextStyle::caption: return 10;
    case TextStyle::caption2: return 10;
  }
  // Reached only by a value outside the enumerators; it falls back to the body size.
  return 13;
}

double AppearanceModel::scaledPointSize(TextStyle style) { return scaled(preferredPointSize(style)); }

AppearanceModel::FontWeight AppearanceModel::defaultWeight(TextStyle style) {
  switch (style) {
    case TextStyle::headline: return FontWeight::bold;
    case TextStyle::caption2: return FontWeight::medium;
    default: return FontWeight::regular;
  }
}

AppearanceModel::InterfaceFont AppearanceModel::interfaceFont(TextStyle style, std::optional<FontDesign> design,
                                                              std::optional<FontWeight> weight) {
  InterfaceFont font{scaledPointSize(style), defaultWeight(style), FontDesign::standard};
  if (design && *design == FontDesign::monospaced) {
    font.design = FontDesign::monospaced;
  } else if (design && *design != FontDesign::standard) {
    // A rounded or serif design drops the style's own size and weight: `largeTitle` in serif
    // starts from 13 points, not 26. The explicit weight is applied after this, so it still wins.
    font = {scaledPointSize(TextStyle::body), FontWeight::regular, *design};
  }
  if (weight) font.weight = *weight;
  return font;
}

bool AppearanceModel::isHighContrast(std::optional<std::string_view> appearance) {
  // The app's own switch decides first, whatever the name says. With it off, a missing name counts
  // as normal contrast.
  if (sharedIncreaseContrast()) return true;
  return appearance && (*appearance == highContrastLight || *appearance == highContrastDark);
}

bool AppearanceModel::reducesMotion() {
  auto& model = shared();
  // The getter records the read for observation but takes no lock, so this belongs on the thread
  // that assigns the setting. The desktop is asked only when the setting is off.
  if (model.reduceMotion()) return true;
  return model.application_.systemReducesMotion && model.application_.systemReducesMotion();
}

}  // namespace Orvane
