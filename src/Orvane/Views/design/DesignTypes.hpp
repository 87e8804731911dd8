// Module Orvane.Design: the QML singletons Appearance, BrutalPalette and
// Design, and the items WrappingRow, StickerPath, LogoPainting,
// MascotPainting and SymbolPainting. Register once before loading QML that
// uses the design pieces.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace OrvaneViews {

void registerDesignTypes();

// The QML singleton Design: table lookups the pieces share.
class DesignHelpers final : public QObject {
  Q_OBJECT
 public:
  explicit DesignHelpers(QObject* parent = nullptr) : QObject(parent) {}
  // The fit badge of a verdict ("runsGreat", "runsOK", "tight", "tooBig"):
  // symbol, text and fill.
  Q_INVOKABLE QVariantMap fitBadge(const QString& label) const;
  // What a progress bar reads: "In progress" without a whole percentage,
  // else the percentage truncated towards zero and " percent".
  Q_INVOKABLE QString progressValueText(const QVariant& value) const;
};

}  // namespace OrvaneViews
