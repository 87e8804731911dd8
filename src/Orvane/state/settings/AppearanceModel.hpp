// The shared model of the look that every view reads (appearance, text size,
// contrast, motion, accent, interface scale), fed by the appearance settings.
// Each assignment notifies only on a change; the scale, the contrast and the
// accent are also copied where code off the main thread can read them. The
// static functions turn lengths and text styles into interface sizes and
// fonts at the current scale.
//
// On Linux the desktop's own look reaches the model through `Application`:
// the views read the settings portal of the desktop (colour scheme, the
// animations switch, a contrast key where the portal offers one) and fall
// back to the lightness of the application palette without a portal, so
// without a contrast key only the application's own switch raises contrast.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <OrvaneCore/desktop/Appearance.hpp>

#include <Orvane/state/Observation.hpp>

namespace Orvane {

class AppearanceModel {
 public:
  using AppearanceChoice = OrvaneCore::AppearanceChoice;
  using AccentChoice = OrvaneCore::AccentChoice;

  // How the model reaches the application object. Both do nothing until the
  // shell sets them.
  struct Application {
    // Sets the application's appearance by the name that
    // OrvaneCore::appearanceName gives; nothing follows the desktop.
    std::function<void(std::optional<std::string_view>)> setAppearance;
    // The appearance the application shows now, named the same way.
    std::function<std::optional<std::string_view>()> shownAppearance;
    // Runs work on the next turn of the main loop; at once when unset.
    std::function<void(std::function<void()>)> nextTurn;
    // Whether the desktop asks for reduced motion (false when unset).
    std::function<bool()> systemReducesMotion;
    // Makes every window resolve its colours again. When set, `refresh`
    // calls only this instead of flipping the appearance and back.
    std::function<void()> recolour;
  };

  // Text styles of interface text, each with a preferred size and a default
  // weight.
  enum class TextStyle {
    largeTitle,
    title,
    title2,
    title3,
    headline,
    subheadline,
    body,
    callout,
    footnote,
    caption,
    caption2
  };
  enum class FontWeight { ultraLight, thin, light, regular, medium, semibold, bold, heavy, black };
  enum class FontDesign { standard, monospaced, rounded, serif };
  struct InterfaceFont {
    double pointSize = 13;
    FontWeight weight = FontWeight::regular;
    FontDesign design = FontDesign::standard;
    bool operator==(const InterfaceFont&) const = default;
  };

  // The one shared instance, made on first use.
  static AppearanceModel& shared();

  AppearanceChoice choice() const;
  OrvaneCore::TextSize textSize() const;
  bool increaseContrast() const;
  bool reduceMotion() const;
  AccentChoice accent() const;
  OrvaneCore::InterfaceScale interfaceScale() const;

  void setChoice(AppearanceChoice value);
  void setTextSize(OrvaneCore::TextSize value);
  void setIncreaseContrast(bool value);
  void setReduceMotion(bool value);
  void setAccent(AccentChoice value);
  void setInterfaceScale(OrvaneCore::InterfaceScale value);

  // The appearance to give the application: nothing for `system`.
  std::optional<std::string_view> nsAppearance() const { return OrvaneCore::appearanceName(choice_); }
  void applyToApp();
  // Flips the application to the opposite of what it shows (dark when it
  // shows neither), then on the next turn applies nsAppearance(): views that
  // draw the accent or contrast are redrawn.
  void refresh();
  int refreshCount() const { return refreshCount_; }

  void setApplication(Application application) { application_ = std::move(application); }
  ObservationRegistrar& registrar() { return registrar_; }

  // The copies readable from any thread.
  static double sharedInterfaceScale();
  static bool sharedIncreaseContrast();
  static AccentChoice sharedAccent();
  static OrvaneCore::RGBColour sharedAccentRGB();

  // `length` times the snapped shared scale, to the nearest half point
  // (halves away from zero). Any thread; on the main thread the read of the
  // scale is recorded for observation.
  static double scaled(double length);
  // The preferred size of a style (a table: the desktop offers no such
  // query) times the scale, to the nearest half point.
  static double scaledPointSize(TextStyle style);
  static double preferredPointSize(TextStyle style);
  static FontWeight defaultWeight(TextStyle style);
  // The interface font of a style: the style's size and default weight; a
  // monospaced design keeps both, another design takes the body size and no
  // weight of its own; a given weight replaces the weight.
  static InterfaceFont interfaceFont(TextStyle style, std::optional<FontDesign> design = std::nullopt,
                                     std::optional<FontWeight> weight = std::nullopt);
  // Whether colours resolved for an appearance (named as appearanceName and
  // highContrastAppearanceName give) take their high-contrast form.
  static bool isHighContrast(std::optional<std::string_view> appearance);
  // Whether animated changes are left out: the setting, or the desktop.
  static bool reducesMotion();

  // Names of appearances that the desktop's high-contrast mode gives.
  static constexpr std::string_view highContrastLight = "NSAppearanceNameAccessibilityHighContrastAqua";
  static constexpr std::string_view highContrastDark = "NSAppearanceNameAccessibilityHighContrastDarkAqua";

 private:
  AppearanceModel() = default;
  void markScaleRead() const;

  template <class T>
  void assign(T& member, T value, std::string_view property);

  ObservationRegistrar registrar_;
  Application application_;
  AppearanceChoice choice_ = AppearanceChoice::system;
  OrvaneCore::TextSize textSize_ = OrvaneCore::TextSize::standard();
  bool increaseContrast_ = false;
  bool reduceMotion_ = false;
  AccentChoice accent_ = AccentChoice::yellow;
  OrvaneCore::InterfaceScale interfaceScale_ = OrvaneCore::InterfaceScale::standard();
  int refreshCount_ = 0;
};

}  // namespace Orvane
