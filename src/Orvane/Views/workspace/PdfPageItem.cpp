/*
 * Draws one PDF page into a bitmap and keeps it until the path, the page or the width changes.
 * setPath() opens the document; aspect() and paint() each make the page object they need from it.
 * paint() renders only when the kept bitmap is empty, so a setter that changes the picture has to
 * clear rendered_ and ask for an update.
 */
#include <Orvane/Views/workspace/PdfPageItem.hpp>

#include <QPainter>
#include <QQmlEngine>
#include <QQuickWindow>

#include <poppler-document.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <cmath>

namespace OrvaneViews {

namespace {

// Rendering is capped so that a huge page size cannot ask for a huge bitmap.
constexpr double maxRenderedPixels = 16'000'000;

std::shared_ptr<poppler::document> openDocument(const QString& path) {
  std::shared_ptr<poppler::document> doc(poppler::document::load_from_file(path.toStdString()));
  // A document still locked by a password counts as not opened, so the item has no pages.
  if (!doc || doc->is_locked()) return nullptr;
  return doc;
}

}  // namespace

PdfPageItem::PdfPageItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  connect(this, &QQuickItem::widthChanged, this, [this] {
    rendered_ = {};
    update();
  });
}

PdfPageItem::~PdfPageItem() = default;

void PdfPageItem::setPath(const QString& path) {
  if (path == path_) return;
  path_ = path;
  document_ = openDocument(path);
  rendered_ = {};
  Q_EMIT documentChanged();
  // The aspect is announced by pageChanged, and a new document can change it at the same page
  // number.
  Q_EMIT pageChanged();
  update();
}

void PdfPageItem::setPage(int page) {
  if (page == page_) return;
  page_ = page;
  rendered_ = {};
  Q_EMIT pageChanged();
  update();
}

int PdfPageItem::pageCount() const { return document_ ? document_->pages() : 0; }

double PdfPageItem::aspect() const {
  if (!document_ || page_ < 0 || page_ >= document_->pages()) return 0;
  std::unique_ptr<poppler::page> page(document_->create_page(page_));
  if (!page) return 0;
  const auto rect = page->page_rect(poppler::media_box);
  // Pages turned by a quarter swap their sides: a media box of 600 by 800 then gives 600 / 800 =
  // 0.75.
  const bool turned = page->orientation() == poppler::page::landscape || page->orientation() == poppler::page::seascape;
  const double w = turned ? rect.height() : rect.width();
  const double h = turned ? rect.width() : rect.height();
  return w > 0 ? h / w : 0;
}

void PdfPageItem::paint(QPainter* painter) {
  if (!document_ || page_ < 0 || page_ >= document_->pages() || width() <= 0) return;
  if (rendered_.isNull()) {
    std::unique_ptr<poppler::page> page(document_->create_page(page_));
    if (!page) return;
    const auto rect = page->page_rect(poppler::media_box);
    if (rect.width() <= 0 || rect.height() <= 0) return;
    const double scale = width() * (window() ? window()->devicePixelRatio() : 1.0) / rect.width();
    double dpi = 72.0 * scale;
    const double pixels = rect.width() * rect.height() * scale * scale;
    // Pixels grow with the square of the dpi, hence the root: 64 million wanted pixels halve the
    // dpi, which leaves 16 million.
    if (pixels > maxRenderedPixels) dpi *= std::sqrt(maxRenderedPixels / pixels);
    poppler::page_renderer renderer;
    renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
    renderer.set_image_format(poppler::image::format_argb32);
    const poppler::image image = renderer.render_page(page.get(), dpi, dpi);
    if (!image.is_valid()) return;
    // This QImage only borrows the buffer of the local poppler image; copy() gives rendered_
    // pixels that outlive it.
    rendered_ = QImage(reinterpret_cast<const uchar*>(image.const_data()), image.width(), image.height(),
                       image.bytes_per_row(), QImage::Format_ARGB32)
                    .copy();
  }
  painter->fillRect(boundingRect(), Qt::white);
  painter->drawImage(boundingRect(), rendered_);
}

}  // namespace OrvaneViews

#include "moc_PdfPageItem.cpp"
