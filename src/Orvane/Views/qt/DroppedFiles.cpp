/*
 * Turns MIME data into a list of local file URLs. URLs in the data are taken first; when pictures
 * are wanted, the data is then searched for one image, which is encoded as PNG and handed to the
 * given PastedPictures, its URL going last in the list. The search tries the program's own
 * decoder, then Qt's readers, then an image object held in the data, and stops at the first that
 * succeeds. A picture that cannot be read or saved gives an empty optional and leaves the URLs
 * already found in place.
 */
#include <Orvane/Views/qt/DroppedFiles.hpp>

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QMimeData>
#include <QStringList>

#include <OrvaneCore/composer/PastedPictures.hpp>
#include <images/ImageDecoding.hpp>
#include <sys/SettingValue.hpp>

#include <Orvane/state/AppLocations.hpp>

namespace OrvaneViews {

namespace {

// The formats our own decoder reads, most faithful first.
constexpr const char* decodedFormats[] = {"image/png", "image/jpeg", "image/webp", "image/gif"};

std::optional<QImage> fromBitmap(const images::Bitmap& bitmap) {
  if (bitmap.width <= 0 || bitmap.height <= 0) return std::nullopt;
  // This QImage only wraps the bitmap's pixels. Four bytes a pixel make the row stride: a bitmap
  // 100 pixels wide has rows of 400 bytes.
  QImage image(bitmap.rgba.data(), static_cast<int>(bitmap.width), static_cast<int>(bitmap.height),
               static_cast<qsizetype>(bitmap.width * 4), QImage::Format_RGBA8888);
  // The bitmap's buffer goes away with it: keep a copy of the pixels.
  return image.copy();
}

std::optional<QImage> decodedWithCap(const QByteArray& bytes) {
  try {
    const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    return fromBitmap(images::decode(std::span(first, static_cast<std::size_t>(bytes.size()))));
  } catch (const images::DecodeError&) {
    // Only a DecodeError counts as "no picture", which lets the search go on; other exceptions
    // pass to the caller.
    return std::nullopt;
  }
}

// Other picture formats that Qt reads (BMP, TIFF, ...), with the same pixel
// cap checked on the header's size before any pixel is decoded.
std::optional<QImage> readByQt(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const QSize size = reader.size();
  // The product is taken in 64 bits: sides of 50000 by 50000 give 2,500,000,000, more than a
  // 32-bit int holds. Data whose header yields no size is refused too, since the cap could not be
  // checked.
  if (!size.isValid() || static_cast<std::int64_t>(size.width()) * size.height() > images::defaultMaxPixels) {
    return std::nullopt;
  }
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  return image;
}

std::optional<QImage> picture(const QMimeData& data) {
  for (const char* format : decodedFormats) {
    if (data.hasFormat(format)) {
      if (auto image = decodedWithCap(data.data(format))) return image;
    }
  }
  for (const QString& format : data.formats()) {
    if (!format.startsWith("image/")) continue;
    if (std::any_of(std::begin(decodedFormats), std::end(decodedFormats), [&](const char* f) { return format == f; })) {
      // The program's own decoder has already tried these above; what it refused gets no second
      // try through Qt.
      continue;
    }
    if (auto image = readByQt(data.data(format))) return image;
  }
  // A picture put on the clipboard by this program itself.
  if (data.hasImage()) {
    const auto image = qvariant_cast<QImage>(data.imageData());
    if (!image.isNull() && static_cast<std::int64_t>(image.width()) * image.height() <= images::defaultMaxPixels) {
      return image;
    }
  }
  return std::nullopt;
}

std::optional<QUrl> savedAsPNG(const QImage& image, const OrvaneCore::PastedPictures& pictures) {
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return std::nullopt;
  const auto file = pictures.save(sys::Data(png.begin(), png.end()));
  if (!file) return std::nullopt;
  return QUrl::fromLocalFile(QString::fromStdString(file->string()));
}

}  // namespace

QList<QUrl> fileURLs(const QMimeData& data, bool includingPictures, const OrvaneCore::PastedPictures& pictures) {
  QList<QUrl> out;
  if (data.hasUrls()) {
    for (const QUrl& url : data.urls()) {
      if (url.isLocalFile() && !url.toLocalFile().isEmpty()) out.push_back(url);
    }
  }
  if (includingPictures) {
    if (const auto image = picture(data)) {
      if (const auto saved = savedAsPNG(*image, pictures)) out.push_back(*saved);
    }
  }
  return out;
}

QList<QUrl> fileURLs(const QMimeData& data, bool includingPictures) {
  return fileURLs(data, includingPictures,
                  OrvaneCore::PastedPictures(Orvane::AppLocations::current().pastedPicturesFolder()));
}

}  // namespace OrvaneViews
