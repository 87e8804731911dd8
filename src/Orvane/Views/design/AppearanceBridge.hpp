// The QML singleton Appearance (module Orvane.Design) over the shared
// appearance model: the six settings, the appearance shown, high contrast and
// reduced motion as properties, and the scaling and font rules as functions,
// so that a view binds to them and follows every change.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QFont>
#include <QObject>
#include <QString>

namespace OrvaneViews {

class AppearanceBridge final : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Appearance)
  QML_SINGLETON
  Q_PROPERTY(QString choice READ choice NOTIFY changed)
  Q_PROPERTY(bool dark READ dark NOTIFY changed)
  Q_PROPERTY(bool highContrast READ highContrast NOTIFY changed)
  Q_PROPERTY(bool reducesMotion READ reducesMotion NOTIFY changed)
  Q_PROPERTY(double interfaceScale READ interfaceScale NOTIFY changed)
  Q_PROPERTY(double textSize READ textSize NOTIFY changed)
  Q_PROPERTY(QString accent READ accent NOTIFY changed)
  Q_PROPERTY(bool hasDisplayFace READ hasDisplayFace NOTIFY changed)
  // Bumped on every change: bindings that call the functions below read it
  // so that they are evaluated again.
  Q_PROPERTY(int revision READ revision NOTIFY changed)
 public:
  explicit AppearanceBridge(QObject* parent = nullptr);

  QString choice() const;
  bool dark() const;
  bool highContrast() const;
  bool reducesMotion() const;
  double interfaceScale() const;
  double textSize() const;
  QString accent() const;
  bool hasDisplayFace() const;
  int revision() const { return revision_; }

  // A length times the interface scale, to the nearest half point.
  Q_INVOKABLE double scaled(double length) const;
  // The scaled size of a text style ("body", "callout", "caption2", …), in
  // points of the views (for symbols and lengths; a font takes textPoints).
  Q_INVOKABLE double pointSize(const QString& style) const;
  // A text size in points of the views as a font's pointSize.
  Q_INVOKABLE double textPoints(double size) const;
  // The interface font of a style; weight ("bold", "heavy", …) and design
  // ("monospaced", "serif", "rounded") are optional.
  Q_INVOKABLE QFont font(const QString& style, const QString& weight = {}, const QString& design = {}) const;
  // The display face at the scaled nominal size.
  Q_INVOKABLE QFont displayFont(double nominalSize) const;

 Q_SIGNALS:
  void changed();

 private:
  int revision_ = 0;
};

}  // namespace OrvaneViews
