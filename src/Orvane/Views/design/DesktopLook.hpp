// What the desktop says about its look, read from the settings portal over
// D-Bus (org.freedesktop.portal.Settings): the colour scheme (1 is dark),
// the contrast key where the portal has one (1 is high), and GNOME's
// animations switch (off means reduced motion); changes follow the portal's
// SettingChanged signal. Without an answer the lightness of the palette the
// application started with decides dark or light, and contrast and motion
// stay at their defaults.
#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>

namespace OrvaneViews {

class DesktopLook final : public QObject {
  Q_OBJECT
 public:
  explicit DesktopLook(QDBusConnection bus, QObject* parent = nullptr);

  bool prefersDark() const { return colourScheme_ >= 0 ? colourScheme_ == 1 : startedDark_; }
  bool highContrast() const { return highContrast_; }
  bool reducesMotion() const { return reducesMotion_; }
  // Whether the portal has told its colour scheme.
  bool hasAnswer() const { return colourScheme_ >= 0; }

 Q_SIGNALS:
  void changed();

 private Q_SLOTS:
  void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  void read(const QString& group, const QString& key);
  void take(const QString& group, const QString& key, const QVariant& value);

  QDBusConnection bus_;
  bool startedDark_ = false;
  int colourScheme_ = -1;  // unknown until the portal answers
  bool highContrast_ = false;
  bool reducesMotion_ = false;
};

}  // namespace OrvaneViews
