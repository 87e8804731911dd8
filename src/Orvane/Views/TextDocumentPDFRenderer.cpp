/*
 * Turns an HTML string into the bytes of an A4 PDF, built wholly in memory. The HTML is loaded
 * into a text document that asks `loadResource` for its pictures, then printed through a PDF
 * writer into a buffer over a byte array. The writer's page layout and resolution come first,
 * because the document's page size, and from it the picture width, are computed from them.
 */
#include <Orvane/Views/TextDocumentPDFRenderer.hpp>

#include <stdexcept>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>
#include <QUrl>

namespace OrvaneViews {

namespace {

// Pictures larger than this many pixels are not decoded.
constexpr qint64 maxPicturePixels = 40'000'000;

// A document whose pictures are read from "data:" URLs only.
class ExportDocument final : public QTextDocument {
 public:
  // Widest picture in pixels before scaling down; 0 leaves pictures at their own size.
  qreal pictureWidth = 0;

 protected:
  QVariant loadResource(int type, const QUrl& name) override {
    if (type != QTextDocument::ImageResource || name.scheme() != QLatin1String("data")) return {};
    const QByteArray url = name.toString(QUrl::FullyEncoded).toLatin1();
    const qsizetype comma = url.indexOf(',');
    // The header before the comma must end in ";base64", as in "data:image/png;base64,"; any other
    // data URL yields no picture.
    if (comma < 0 || !url.left(comma).endsWith(";base64")) return {};
    const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromPercentEncoding(url.mid(comma + 1)));
    QImage image;
    // Widened to 64 bits before multiplying, so that large dimensions cannot overflow an int.
    if (!image.loadFromData(bytes) || qint64(image.width()) * image.height() > maxPicturePixels) return {};
    if (pictureWidth > 0 && image.width() > pictureWidth)
      image = image.scaledToWidth(int(pictureWidth), Qt::SmoothTransformation);
    return image;
  }
};

}  // namespace

std::vector<std::uint8_t> TextDocumentPDFRenderer::render(const std::string& html) {
  QByteArray pdf;
  QBuffer buffer(&pdf);
  if (!buffer.open(QIODevice::WriteOnly)) throw std::runtime_error("the PDF could not be made");
  {
    // The inner block destroys the writer before the buffer is closed and its bytes are checked.
    QPdfWriter writer(&buffer);
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(15, 15, 15, 15),
                                     QPageLayout::Millimeter));
    writer.setResolution(96);
    writer.setCreator(QStringLiteral("Orvane"));
    ExportDocument document;
    // With a page size set, `print` keeps this pagination instead of laying out a copy with
    // margins and page numbers of its own. 180 mm between the margins at 96 dpi is about 680
    // pixels.
    document.setPageSize(writer.pageLayout().paintRectPixels(writer.resolution()).size());
    // Set before the HTML, since loading a picture reads it.
    document.pictureWidth = document.pageSize().width() - 2 * document.documentMargin();
    document.setHtml(QString::fromStdString(html));
    writer.setTitle(document.metaInformation(QTextDocument::DocumentTitle));
    document.print(&writer);
  }
  buffer.close();
  // `print` reports no result, so the PDF signature is what tells output from failure; an empty
  // array throws too.
  if (!pdf.startsWith("%PDF-")) throw std::runtime_error("the PDF could not be made");
  return std::vector<std::uint8_t>(pdf.begin(), pdf.end());
}

}  // namespace OrvaneViews
