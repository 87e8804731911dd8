// Module Orvane.Design: the QML singletons Appearance, BrutalPalette and
// Design, the items WrappingRow, StickerPath, LogoPainting, MascotPainting,
// SymbolPainting and BubbleOutline, and the design pieces in QML.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace OrvaneViews {

// Registers the module's types (once; later calls do nothing) after making
// the shared look on the calling thread. The program registers every module
// of its views at once through registerViewTypes().
void registerDesignTypes();

// The QML singleton Design: table lookups the pieces share.
class DesignHelpers final : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Design)
  QML_SINGLETON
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
