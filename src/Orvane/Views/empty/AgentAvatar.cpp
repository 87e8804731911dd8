/*
 * Decides whether an agent's avatar is shown as text or as a picture, and loads the picture away
 * from the GUI thread. The item's setters lead to decide(), which sets the text at once and, when
 * the picture's source has changed, starts a read on the thread pool. The result returns to the
 * application's thread through arrived(), where a generation number sorts out stale reads. Files
 * go through a bounded cache shared by the pool's threads, while the item's own fields are touched
 * only outside the worker.
 */
#include <Orvane/Views/empty/AgentAvatar.hpp>

#include <sys/stat.h>

#include <list>
#include <mutex>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QThreadPool>

#include <AgentKit/agents/AgentPackage.hpp>
#include <images/ImageDecoding.hpp>

#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/markdown/ReplyImages.hpp>

namespace OrvaneViews {

namespace fs = std::filesystem;

namespace {

QImage avatarImage(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  try {
    const auto bitmap = images::decode(bytes);
    // This QImage only borrows the bitmap's buffer, with four bytes per pixel, so a row of 10
    // pixels is 40 bytes.
    QImage image(bitmap.rgba.data(), static_cast<int>(bitmap.width), static_cast<int>(bitmap.height),
                 static_cast<qsizetype>(bitmap.width * 4), QImage::Format_RGBA8888);
    // The deep copy is needed because the borrowed buffer dies with the bitmap on return.
    return image.copy();
  } catch (const images::DecodeError&) {
    return {};
  }
}

// Decoded avatar files by path, size and modification time, so that showing
// the same agent again reads nothing; a changed file has a new key. Bounded,
// the oldest dropped first; shared by the picture loaders' threads.
class AvatarFileCache {
 public:
  using Key = std::tuple<std::string, std::int64_t, std::int64_t>;

  std::optional<QImage> find(const Key& key) {
    std::lock_guard lock(mutex_);
    // A linear search is enough for at most 32 entries. A hit doesn't move its entry, so age
    // counts from when a picture was kept, not from its last use.
    for (const auto& [k, image] : entries_)
      if (k == key) return image;
    return std::nullopt;
  }
  void keep(Key key, QImage image) {
    std::lock_guard lock(mutex_);
    // New entries go to the front, so the back holds the oldest; a 33rd entry pushes that one out.
    entries_.emplace_front(std::move(key), std::move(image));
    while (entries_.size() > capacity) entries_.pop_back();
  }

 private:
  static constexpr std::size_t capacity = 32;
  std::mutex mutex_;
  std::list<std::pair<Key, QImage>> entries_;
};

AvatarFileCache& avatarFileCache() {
  // Built on first use; C++ guarantees that just one thread initialises a function's static.
  static AvatarFileCache cache;
  return cache;
}

QImage readAvatarFile(const fs::path& file) {
  // The size is the file's own, read before anything is opened; a FIFO, a
  // device or a folder named like a picture is never opened.
  struct stat info {};
  // stat() follows symbolic links, so a link is judged by its target. A file of exactly the
  // maximum size is still accepted.
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > maxAvatarFileBytes) return {};
  // Seconds and nanoseconds are joined into one number, so two writes within the same second can
  // still give different keys: 2 s and 5 ns become 2,000,000,005.
  const AvatarFileCache::Key key{file.string(), static_cast<std::int64_t>(info.st_size),
                                 static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
  if (auto kept = avatarFileCache().find(key)) return *kept;
  // Read with the same bound again: the file may have changed meanwhile.
  auto bytes = readBoundedRegularFile(file.string(), maxAvatarFileBytes);
  // Any other alternative in the variant means the read gave no bytes, and the result is a null
  // image.
  auto* data = std::get_if<std::vector<std::uint8_t>>(&bytes);
  if (!data) return {};
  QImage image = avatarImage(*data);
  // Failures aren't kept, so a file that could not be decoded is tried again next time.
  if (!image.isNull()) avatarFileCache().keep(key, image);
  return image;
}

}  // namespace

AvatarLook avatarLook(const std::string& avatar, const std::optional<fs::path>& folder, const std::string& fallback) {
  // Three cases: an empty avatar shows the fallback, a name that isn't an image file's is itself
  // the text (an emoji, say), and an image file name shows the fallback until its picture is
  // there.
  if (avatar.empty()) return {fallback, false, std::nullopt};
  if (!AgentKit::AgentPackage::isImageFileName(avatar)) return {avatar, false, std::nullopt};
  AvatarLook look{fallback, true, std::nullopt};
  // Without a folder there is no file to read, but triesPicture stays true because the image bytes
  // may come from memory.
  if (folder) look.file = *folder / avatar;
  return look;
}

QImage readAvatarPicture(std::span<const std::uint8_t> bytes, const std::optional<fs::path>& file) {
  // Bytes in memory win over the file, which is read only when they are empty or can't be decoded.
  if (QImage image = avatarImage(bytes); !image.isNull()) return image;
  if (!file) return {};
  return readAvatarFile(*file);
}

// ---- AvatarPicture

AvatarPicture::AvatarPicture(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  fallback_ = QString::fromUtf8("\xF0\x9F\xA4\x96");
  // Sets the text to the fallback even before any property has been assigned.
  decide();
}

AvatarPicture::~AvatarPicture() = default;

void AvatarPicture::setAvatar(const QString& avatar) {
  // An equal value returns early, which spares a new decision and keeps QML bindings from
  // signalling for nothing.
  if (avatar == avatar_) return;
  avatar_ = avatar;
  decide();
  Q_EMIT inputsChanged();
}

void AvatarPicture::setFolder(const QString& folder) {
  if (folder == folder_) return;
  folder_ = folder;
  decide();
  Q_EMIT inputsChanged();
}

void AvatarPicture::setImageData(const QByteArray& data) {
  if (data == imageData_) return;
  imageData_ = data;
  decide();
  Q_EMIT inputsChanged();
}

void AvatarPicture::setSize(double size) {
  if (size == size_) return;
  size_ = size;
  // A repaint is enough, as the choice of picture doesn't depend on the size.
  update();
  Q_EMIT inputsChanged();
}

void AvatarPicture::setFallback(const QString& fallback) {
  if (fallback == fallback_) return;
  fallback_ = fallback;
  decide();
  Q_EMIT inputsChanged();
}

void AvatarPicture::decide() {
  std::optional<fs::path> folder;
  if (!folder_.isEmpty()) folder = fs::path(folder_.toStdString());
  const auto look = avatarLook(avatar_.toStdString(), folder, fallback_.toStdString());
  text_ = qtText(look.text);
  std::optional<std::pair<QByteArray, std::string>> wanted;
  if (look.triesPicture && (!imageData_.isEmpty() || look.file))
    wanted = std::pair(imageData_, look.file ? look.file->string() : std::string());
  // Compares the sources, not the text: a new fallback changes text_ below but keeps the picture
  // and starts no read.
  if (wanted != wanted_) {
    wanted_ = wanted;
    // Raised even when no picture is wanted any more, so a read still under way is turned away in
    // arrived().
    ++generation_;
    picture_ = QImage();
    loading_ = wanted.has_value();
    if (wanted) {
      ++reads_;
      // The item may be destroyed before the read ends. The worker merely carries this pointer
      // along; it is tested in the queued call.
      QPointer<AvatarPicture> self(this);
      const auto generation = generation_;
      std::optional<fs::path> file;
      if (!wanted->second.empty()) file = fs::path(wanted->second);
      // The byte array is captured by value, so its data stays alive for the worker whatever
      // setImageData() does meanwhile.
      QThreadPool::globalInstance()->start([self, generation, bytes = wanted->first, file] {
        QImage picture = readAvatarPicture(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())),
            file);
        // Posted to the application object because it lives on the main thread and, unlike the
        // item, can be named without touching self.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, generation, picture = std::move(picture)]() mutable {
              if (self) self->arrived(generation, std::move(picture));
            },
            Qt::QueuedConnection);
      });
    }
    update();
  }
  Q_EMIT lookChanged();
}

void AvatarPicture::arrived(std::uint64_t generation, QImage picture) {
  // A read for inputs that have changed since gives nothing.
  if (generation != generation_) return;
  // A null picture arrives here too when nothing could be read; loading ends and the text remains.
  loading_ = false;
  picture_ = std::move(picture);
  update();
  Q_EMIT lookChanged();
}

void AvatarPicture::paint(QPainter* painter) {
  // The text isn't painted here; without a picture the item draws nothing.
  if (picture_.isNull()) return;
  const QRectF square(0, 0, width(), height());
  QPainterPath clip;
  clip.addRoundedRect(square, cornerRadius(), cornerRadius());
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->setClipPath(clip);
  // Scaled to fill: the shorter side fills the square, the rest is cut.
  const QSizeF scaled = QSizeF(picture_.size()).scaled(square.size(), Qt::KeepAspectRatioByExpanding);
  // Centres the scaled picture, so the overhang is cut equally on both sides. A 200x100 picture in
  // a 50x50 item scales to 100x50 and starts at x = -25, y = 0.
  const QRectF target((square.width() - scaled.width()) / 2, (square.height() - scaled.height()) / 2, scaled.width(),
                      scaled.height());
  painter->drawImage(target, picture_);
}

}  // namespace OrvaneViews

#include "moc_AgentAvatar.cpp"
