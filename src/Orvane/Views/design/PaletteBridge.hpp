// The QML singleton BrutalPalette (module Orvane.Design): the named colours every
// view draws with, resolved for the appearance shown. Role colours follow
// light, dark and high contrast; the accent follows the setting; fixed fills
// and the verdict scale keep their codes in every appearance. A change of
// the look emits one `changed`, and bindings pick up the new colours.
#pragma once

#include <cstdint>

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>

namespace OrvaneViews {

// An opaque colour of a 0xRRGGBB code.
inline QColor opaqueColour(std::uint32_t code) { return QColor::fromRgb(static_cast<QRgb>(code | 0xFF000000u)); }

class PaletteBridge final : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(BrutalPalette)
  QML_SINGLETON
  Q_PROPERTY(QColor background READ background NOTIFY changed)
  Q_PROPERTY(QColor foreground READ foreground NOTIFY changed)
  Q_PROPERTY(QColor card READ card NOTIFY changed)
  Q_PROPERTY(QColor muted READ muted NOTIFY changed)
  Q_PROPERTY(QColor mutedForeground READ mutedForeground NOTIFY changed)
  Q_PROPERTY(QColor ink READ ink NOTIFY changed)
  Q_PROPERTY(QColor link READ link NOTIFY changed)
  Q_PROPERTY(QColor success READ success NOTIFY changed)
  Q_PROPERTY(QColor warning READ warning NOTIFY changed)
  Q_PROPERTY(QColor danger READ danger NOTIFY changed)
  Q_PROPERTY(QColor accent READ accent NOTIFY changed)
  Q_PROPERTY(QColor fixedInk READ fixedInk CONSTANT)
  Q_PROPERTY(QColor green READ green CONSTANT)
  Q_PROPERTY(QColor blue READ blue CONSTANT)
  Q_PROPERTY(QColor pink READ pink CONSTANT)
  Q_PROPERTY(QColor teal READ teal CONSTANT)
  Q_PROPERTY(QColor orange READ orange CONSTANT)
  Q_PROPERTY(QColor coral READ coral CONSTANT)
  Q_PROPERTY(QColor signalGreen READ signalGreen CONSTANT)
  Q_PROPERTY(QColor signalLime READ signalLime CONSTANT)
  Q_PROPERTY(QColor signalYellow READ signalYellow CONSTANT)
  Q_PROPERTY(QColor signalOrange READ signalOrange CONSTANT)
  Q_PROPERTY(QColor signalCoral READ signalCoral CONSTANT)
  Q_PROPERTY(QColor signalNeutral READ signalNeutral CONSTANT)
  Q_PROPERTY(QColor syntaxKeyword READ syntaxKeyword NOTIFY changed)
  Q_PROPERTY(QColor syntaxString READ syntaxString NOTIFY changed)
  Q_PROPERTY(QColor syntaxNumber READ syntaxNumber NOTIFY changed)
  Q_PROPERTY(QColor syntaxType READ syntaxType NOTIFY changed)
  Q_PROPERTY(QColor syntaxCall READ syntaxCall NOTIFY changed)
  Q_PROPERTY(QColor syntaxAttribute READ syntaxAttribute NOTIFY changed)
 public:
  explicit PaletteBridge(QObject* parent = nullptr);

  QColor background() const;
  QColor foreground() const;
  QColor card() const;
  QColor muted() const;
  QColor mutedForeground() const;
  QColor ink() const;
  QColor link() const;
  QColor success() const;
  QColor warning() const;
  QColor danger() const;
  QColor accent() const;
  QColor fixedInk() const;
  QColor green() const;
  QColor blue() const;
  QColor pink() const;
  QColor teal() const;
  QColor orange() const;
  QColor coral() const;
  QColor signalGreen() const;
  QColor signalLime() const;
  QColor signalYellow() const;
  QColor signalOrange() const;
  QColor signalCoral() const;
  QColor signalNeutral() const;
  QColor syntaxKeyword() const;
  QColor syntaxString() const;
  QColor syntaxNumber() const;
  QColor syntaxType() const;
  QColor syntaxCall() const;
  QColor syntaxAttribute() const;

 Q_SIGNALS:
  void changed();
};

}  // namespace OrvaneViews
