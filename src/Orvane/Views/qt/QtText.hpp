// The views' one conversion of the core's UTF-8 text to Qt's, and of an
// address back to the core's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <QString>
#include <QUrl>

namespace OrvaneViews {

inline QString qtText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline QString qtText(const std::string& text) { return qtText(std::string_view(text)); }
inline QString qtText(const char* text) { return qtText(std::string_view(text)); }
inline QString qtText(const std::optional<std::string>& text) { return text ? qtText(*text) : QString(); }

// An address as the core compares it: percent-encoded throughout.
inline std::string encodedUrlText(const QUrl& url) { return url.toString(QUrl::FullyEncoded).toStdString(); }

}  // namespace OrvaneViews
