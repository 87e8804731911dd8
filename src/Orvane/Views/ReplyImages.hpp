// Pictures that a reply names by a file or data address, read off the main
// thread with bounds: only regular files (a FIFO or a device would block or
// never end), at most 20 MB of bytes, and at most the pixel cap of the
// picture decoder once decoded. Anything else gives an error and the view
// shows its placeholder. Web addresses never reach this code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <QImage>
#include <QQuickAsyncImageProvider>
#include <QRunnable>
#include <QThreadPool>

#include <images/ImageDecoding.hpp>

namespace OrvaneViews {

inline constexpr std::int64_t maxReplyImageBytes = 20 * 1024 * 1024;

// The decoded picture, or a one-line reason why it is not shown.
std::variant<images::Bitmap, std::string> readReplyImage(std::string_view address);

// The provider's id for an address (URL-safe Base64, so that no part of the
// address is read as URL syntax), and back.
std::string replyImageID(std::string_view address);
std::string replyImageAddress(std::string_view id);

// Reads one picture on a worker thread and reports it once.
class ReplyImageJob final : public QObject, public QRunnable {
  Q_OBJECT

 public:
  explicit ReplyImageJob(std::string address) : address_(std::move(address)) {}
  void run() override;

 Q_SIGNALS:
  void done(QImage image, QString error);

 private:
  std::string address_;
};

class ReplyImageResponse final : public QQuickImageResponse {
  Q_OBJECT

 public:
  ReplyImageResponse(std::string address, QThreadPool& pool);
  QQuickTextureFactory* textureFactory() const override;
  QString errorString() const override { return error_; }

 private:
  void complete(QImage image, QString error);

  QImage image_;
  QString error_;
};

// "image://orvane-reply-image/<id>" in QML.
class ReplyImageProvider final : public QQuickAsyncImageProvider {
 public:
  static constexpr const char* name = "orvane-reply-image";

  ReplyImageProvider();
  ~ReplyImageProvider() override;
  QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requestedSize) override;

 private:
  QThreadPool pool_;
};

}  // namespace OrvaneViews
