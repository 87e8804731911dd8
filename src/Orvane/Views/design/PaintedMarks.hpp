// Painted items of module Orvane.Design: StickerPath (a sticker's filled and
// outlined shape), LogoPainting and MascotPainting (the brand marks' pixels
// and strokes), all from DesignGeometry, and SymbolPainting (a symbol's icon
// in one colour).
#pragma once

#include <memory>

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>
#include <QString>

class QSvgRenderer;

namespace OrvaneViews {

class StickerPath : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  // "burst", "sparkle" or "flower".
  Q_PROPERTY(QString shape READ shape WRITE setShape NOTIFY appearanceChanged)
  Q_PROPERTY(QColor fill READ fill WRITE setFill NOTIFY appearanceChanged)
  Q_PROPERTY(QColor stroke READ stroke WRITE setStroke NOTIFY appearanceChanged)
  Q_PROPERTY(double lineWidth READ lineWidth NOTIFY appearanceChanged)
 public:
  explicit StickerPath(QQuickItem* parent = nullptr);
  QString shape() const { return shape_; }
  void setShape(const QString& shape);
  QColor fill() const { return fill_; }
  void setFill(const QColor& fill);
  QColor stroke() const { return stroke_; }
  void setStroke(const QColor& stroke);
  double lineWidth() const;
  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void appearanceChanged();

 private:
  QString shape_ = QStringLiteral("burst");
  QColor fill_;
  QColor stroke_;
};

class SymbolPainting : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString symbol READ symbol WRITE setSymbol NOTIFY symbolChanged)
  Q_PROPERTY(QColor colour READ colour WRITE setColour NOTIFY colourChanged)
  // Whether the symbol's icon was found and read.
  Q_PROPERTY(bool loaded READ loaded NOTIFY symbolChanged)
 public:
  explicit SymbolPainting(QQuickItem* parent = nullptr);
  ~SymbolPainting() override;
  QString symbol() const { return symbol_; }
  void setSymbol(const QString& symbol);
  QColor colour() const { return colour_; }
  void setColour(const QColor& colour);
  bool loaded() const;
  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void symbolChanged();
  void colourChanged();

 private:
  QString symbol_;
  QColor colour_;
  std::unique_ptr<QSvgRenderer> renderer_;
};

class LogoPainting : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
 public:
  explicit LogoPainting(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;
};

class MascotPainting : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
 public:
  explicit MascotPainting(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;
};

}  // namespace OrvaneViews
