// The picture of a custom agent: an image file in the agent's folder (or
// image bytes the caller holds), else a short text such as an emoji, else a
// fallback text. The file is read off the main thread, only when it is a
// regular file of at most 512 KiB, decoded with the picture decoder's pixel
// cap and kept by path, size and modification time; until the picture
// arrives, and whenever there is none, the text shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <QtQml/qqmlregistration.h>
#include <QByteArray>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>

namespace OrvaneViews {

inline constexpr std::int64_t maxAvatarFileBytes = 524'288;

// What an avatar string stands for, decided without touching any file.
struct AvatarLook {
  // Shown until a picture arrives, and when none does.
  std::string text;
  // The avatar names an image file, so a picture is tried.
  bool triesPicture = false;
  // Where that file is, when a folder was given.
  std::optional<std::filesystem::path> file;
};

AvatarLook avatarLook(const std::string& avatar, const std::optional<std::filesystem::path>& folder,
                      const std::string& fallback);

// The picture of the bytes when they decode, else of the file when it is a
// regular file of at most 512 KiB that decodes; a null image otherwise.
// Blocks on the file system: call it off the main thread.
QImage readAvatarPicture(std::span<const std::uint8_t> bytes, const std::optional<std::filesystem::path>& file);

// The item that draws an avatar's picture and says what text to show
// instead (QML type AvatarPicture in Orvane.Views). The picture fills a
// square of 1.2 × size, cut to a rounded square of radius 0.25 × size.
class AvatarPicture : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  // The avatar string; empty counts as none.
  Q_PROPERTY(QString avatar READ avatar WRITE setAvatar NOTIFY inputsChanged)
  // The agent's folder; empty counts as none.
  Q_PROPERTY(QString folder READ folder WRITE setFolder NOTIFY inputsChanged)
  Q_PROPERTY(QByteArray imageData READ imageData WRITE setImageData NOTIFY inputsChanged)
  Q_PROPERTY(double size READ size WRITE setSize NOTIFY inputsChanged)
  Q_PROPERTY(QString fallback READ fallback WRITE setFallback NOTIFY inputsChanged)
  Q_PROPERTY(QString text READ text NOTIFY lookChanged)
  Q_PROPERTY(bool showsPicture READ showsPicture NOTIFY lookChanged)
  Q_PROPERTY(double side READ side NOTIFY inputsChanged)
  Q_PROPERTY(double cornerRadius READ cornerRadius NOTIFY inputsChanged)
  // Whether a picture is being read now.
  Q_PROPERTY(bool loading READ loading NOTIFY lookChanged)
  // How many reads of bytes or a file were started (none for a text avatar).
  Q_PROPERTY(int reads READ reads NOTIFY lookChanged)
 public:
  explicit AvatarPicture(QQuickItem* parent = nullptr);
  ~AvatarPicture() override;

  QString avatar() const { return avatar_; }
  void setAvatar(const QString& avatar);
  QString folder() const { return folder_; }
  void setFolder(const QString& folder);
  QByteArray imageData() const { return imageData_; }
  void setImageData(const QByteArray& data);
  double size() const { return size_; }
  void setSize(double size);
  QString fallback() const { return fallback_; }
  void setFallback(const QString& fallback);

  QString text() const { return text_; }
  bool showsPicture() const { return !picture_.isNull(); }
  double side() const { return size_ * 1.2; }
  double cornerRadius() const { return size_ * 0.25; }
  bool loading() const { return loading_; }
  int reads() const { return reads_; }

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void inputsChanged();
  void lookChanged();

 private:
  void decide();
  void arrived(std::uint64_t generation, QImage picture);

  QString avatar_, folder_, fallback_, text_;
  QByteArray imageData_;
  double size_ = 44;
  QImage picture_;
  // What the last read was for: a new one starts only when it changes.
  std::optional<std::pair<QByteArray, std::string>> wanted_;
  std::uint64_t generation_ = 0;
  bool loading_ = false;
  int reads_ = 0;
};

}  // namespace OrvaneViews
