/*
 * Paints the stickers, symbols, logo and mascot as Qt Quick items. Property setters store a value
 * and emit a signal, and the constructors connect those signals to update(), which schedules a
 * paint. Painting works from the current size each time: geometry comes as plain numbers from
 * DesignGeometry and is turned into Qt types by the small helpers here. Only the symbol keeps a
 * loaded resource, its SVG renderer, between paints.
 */
#include <Orvane/Views/design/PaintedMarks.hpp>

#include <QPainter>
#include <QQuickWindow>
#include <QPainterPath>
#include <QSvgRenderer>

#include <Orvane/Views/design/DesignGeometry.hpp>
#include <Orvane/Views/design/PaletteBridge.hpp>
#include <Orvane/Views/design/SymbolIcons.hpp>

namespace OrvaneViews {

namespace {

QRectF qtRect(const Rect& r) { return {r.x, r.y, r.width, r.height}; }
QPointF qtPoint(const Point& p) { return {p.x, p.y}; }

StickerShape stickerShape(const QString& name) {
  if (name == QLatin1String("sparkle")) return StickerShape::sparkle;
  if (name == QLatin1String("flower")) return StickerShape::flower;
  // An unknown or empty name also draws the burst.
  return StickerShape::burst;
}

// Replays the steps in order. It reads the points without checking, so a move or line must carry
// one point and a cubic three, as stickerPath() gives them.
QPainterPath painterPath(const std::vector<PathStep>& steps) {
  QPainterPath path;
  // Under Qt's default odd-even rule, overlapping parts of a path could cancel out and leave
  // holes; winding keeps those that turn the same way filled.
  path.setFillRule(Qt::WindingFill);
  for (const auto& step : steps) {
    switch (step.kind) {
      case PathStep::Kind::move: path.moveTo(qtPoint(step.points[0])); break;
      case PathStep::Kind::line: path.lineTo(qtPoint(step.points[0])); break;
      case PathStep::Kind::cubic:
        path.cubicTo(qtPoint(step.points[0]), qtPoint(step.points[1]), qtPoint(step.points[2]));
        break;
      case PathStep::Kind::close: path.closeSubpath(); break;
    }
  }
  return path;
}

void setUp(QQuickPaintedItem& item) {
  item.setAntialiasing(true);
  // Keeps the area around the marks transparent.
  item.setOpaquePainting(false);
}

}  // namespace

StickerPath::StickerPath(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setUp(*this);
  connect(this, &StickerPath::appearanceChanged, this, [this] { update(); });
  // The line width depends on the size, so a resize must tell its bindings as well as repaint; one
  // signal does both.
  connect(this, &QQuickItem::widthChanged, this, &StickerPath::appearanceChanged);
  connect(this, &QQuickItem::heightChanged, this, &StickerPath::appearanceChanged);
}

void StickerPath::setShape(const QString& shape) {
  // An equal value stops here, which saves a repaint and keeps bindings from triggering each other
  // without end.
  if (shape == shape_) return;
  shape_ = shape;
  Q_EMIT appearanceChanged();
}
void StickerPath::setFill(const QColor& fill) {
  if (fill == fill_) return;
  fill_ = fill;
  Q_EMIT appearanceChanged();
}
void StickerPath::setStroke(const QColor& stroke) {
  if (stroke == stroke_) return;
  stroke_ = stroke;
  Q_EMIT appearanceChanged();
}

double StickerPath::lineWidth() const { return stickerLineWidth(std::min(width(), height())); }

void StickerPath::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  const auto path = painterPath(stickerPath(stickerShape(shape_), {0, 0, width(), height()}));
  painter->fillPath(path, fill_);
  // The pen is centred on the outline, so half of it lies outside the fill. At 100 points it is
  // about 3.3 wide and reaches some 1.7 beyond a burst's tip, within the 3 units left free there.
  QPen pen(stroke_, lineWidth(), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  pen.setMiterLimit(10);
  painter->strokePath(path, pen);
}

SymbolPainting::SymbolPainting(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setUp(*this);
  connect(this, &SymbolPainting::symbolChanged, this, [this] { update(); });
  connect(this, &SymbolPainting::colourChanged, this, [this] { update(); });
}

// Defined here because the header only declares QSvgRenderer, and unique_ptr needs the complete
// type to delete it.
SymbolPainting::~SymbolPainting() = default;

void SymbolPainting::setSymbol(const QString& symbol) {
  if (symbol == symbol_) return;
  symbol_ = symbol;
  const auto file = symbolFile(symbol.toStdString());
  // Replaced before the signal goes out, so a binding on loaded sees the new icon's state. With no
  // file the renderer is dropped and paint() draws nothing.
  renderer_ = file.empty() ? nullptr : std::make_unique<QSvgRenderer>(QString::fromStdString(file));
  Q_EMIT symbolChanged();
}

void SymbolPainting::setColour(const QColor& colour) {
  if (colour == colour_) return;
  colour_ = colour;
  Q_EMIT colourChanged();
}

bool SymbolPainting::loaded() const { return renderer_ && renderer_->isValid(); }

void SymbolPainting::paint(QPainter* painter) {
  if (!loaded() || width() <= 0 || height() <= 0) return;
  // The icon's own colours are replaced by one: drawn apart, then filled
  // where it drew.
  const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  // Sized in device pixels to stay sharp: a 16 by 16 item at ratio 2 gets 32 by 32 pixels. Setting
  // the same ratio on the image lets the drawing below keep using the item's coordinates.
  QImage image((QSizeF(width(), height()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  {
    // The block ends this painter before the image is drawn onto the item.
    QPainter icon(&image);
    icon.setRenderHint(QPainter::Antialiasing);
    renderer_->setAspectRatioMode(Qt::KeepAspectRatio);
    renderer_->render(&icon, QRectF(0, 0, width(), height()));
    // SourceIn keeps the alpha already in the image and takes only the new colour, so soft edges
    // stay soft and empty parts stay empty.
    icon.setCompositionMode(QPainter::CompositionMode_SourceIn);
    icon.fillRect(QRectF(0, 0, width(), height()), colour_);
  }
  painter->drawImage(QPointF(0, 0), image);
}

LogoPainting::LogoPainting(QQuickItem* parent) : QQuickPaintedItem(parent) { setUp(*this); }

// Paints from back to front: shadow, face, outline, strokes, dot. Only the width sets the scale,
// so the item should be square.
void LogoPainting::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  const auto logo = logoGeometry(width());
  const QColor ink = opaqueColour(logoInk);
  painter->setPen(Qt::NoPen);
  painter->setBrush(ink);
  painter->drawRoundedRect(qtRect(logo.shadow), logo.cornerRadius, logo.cornerRadius);
  painter->setBrush(opaqueColour(logoFace));
  painter->drawRoundedRect(qtRect(logo.face), logo.cornerRadius, logo.cornerRadius);
  // The outline is 4 grid units wide and centred on the face's edge at 2, so its outer side falls
  // exactly on the item's edge at 0.
  QPen outline(ink, logo.faceLineWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
  painter->setPen(outline);
  painter->setBrush(Qt::NoBrush);
  painter->drawRoundedRect(qtRect(logo.face), logo.cornerRadius, logo.cornerRadius);
  for (const auto& stroke : logo.strokes) {
    QColor colour = ink;
    // The upper stroke has an opacity of 0.7, so the face shows through it.
    colour.setAlphaF(static_cast<float>(stroke.opacity));
    QPen pen(colour, stroke.width, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter->setPen(pen);
    painter->drawLine(qtPoint(stroke.from), qtPoint(stroke.to));
  }
  painter->setPen(QPen(ink, logo.dotLineWidth));
  painter->setBrush(opaqueColour(logoDot));
  painter->drawEllipse(qtRect(logo.dot));
}

MascotPainting::MascotPainting(QQuickItem* parent) : QQuickPaintedItem(parent) { setUp(*this); }

void MascotPainting::paint(QPainter* painter) {
  // Pixels overlap by half a point to the right and below, and later ones cover that strip. The
  // height follows from the width; the item's own height is not read.
  for (const auto& pixel : mascotPixels(width())) painter->fillRect(qtRect(pixel.rect), opaqueColour(pixel.colour));
}

}  // namespace OrvaneViews

#include "moc_PaintedMarks.cpp"
