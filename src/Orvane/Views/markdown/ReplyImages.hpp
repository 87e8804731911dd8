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
#include <vector>

#include <QImage>
#include <QQuickImageProvider>

#include <images/ImageDecoding.hpp>

namespace OrvaneViews {

inline constexpr std::int64_t maxReplyImageBytes = 20 * 1024 * 1024;

// The bytes of a regular file of at most `maxBytes`, or a one-line reason
// why not. Opened without blocking, so that a FIFO or a device is refused
// at once; the size is the open file's own.
std::variant<std::vector<std::uint8_t>, std::string> readBoundedRegularFile(const std::string& path,
                                                                            std::int64_t maxBytes);

// The decoded picture, or a one-line reason why it is not shown.
std::variant<images::Bitmap, std::string> readReplyImage(std::string_view address);

// The provider's id for an address (URL-safe Base64, so that no part of the
// address is read as URL syntax), and back.
std::string replyImageID(std::string_view address);
std::string replyImageAddress(std::string_view id);

// "image://orvane-reply-image/<id>" in QML. Qt's picture loader calls it on
// its own thread, never on the main one.
class ReplyImageProvider final : public QQuickImageProvider {
 public:
  static constexpr const char* name = "orvane-reply-image";

  ReplyImageProvider();
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace OrvaneViews
