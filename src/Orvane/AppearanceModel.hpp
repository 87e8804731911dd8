// The shared model of the look that every view reads (appearance, text size,
// contrast, motion, accent, interface scale), fed by the appearance settings.
// Each assignment notifies only on a change; the scale, the contrast and the
// accent are also copied where code off the main thread can read them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <OrvaneCore/Appearance.hpp>

#include <Orvane/Observation.hpp>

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

 private:
  AppearanceModel() = default;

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
