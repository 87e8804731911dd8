// The application's side of the shared appearance model: it answers the
// model's questions (the appearance shown, the desktop's motion switch),
// takes its orders (a forced light or dark appearance, recolouring) and
// gives every window the palette of the appearance shown. One per process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QDBusConnection>
#include <QObject>

#include <Orvane/state/settings/AppearanceModel.hpp>

#include <Orvane/Views/design/DesktopLook.hpp>

namespace OrvaneViews {

class ApplicationLook final : public QObject {
  Q_OBJECT
 public:
  // Made on first use, watching the session bus's portal, and installed
  // into the shared appearance model.
  static ApplicationLook& shared();

  // Follows the portal on another bus (tests use a private one).
  void watchDesktop(QDBusConnection bus);

  // The appearance shown: the forced one, else the desktop's, in its
  // high-contrast form when the desktop asks for it.
  std::string_view appearanceName() const;
  bool dark() const;
  bool highContrast() const;
  bool reducesMotion() const;
  const DesktopLook& desktop() const { return *desktop_; }

 Q_SIGNALS:
  // The look changed: colours, sizes or motion may differ.
  void changed();

 private:
  ApplicationLook();
  void lookChanged();

  std::unique_ptr<DesktopLook> desktop_;
  std::optional<std::string> forced_;
  Orvane::ObservationRegistrar::Token token_;
};

}  // namespace OrvaneViews
