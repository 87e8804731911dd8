// The views' one conversion of the core's UTF-8 text to Qt's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <QString>

namespace OrvaneViews {

inline QString qtText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline QString qtText(const std::string& text) { return qtText(std::string_view(text)); }
inline QString qtText(const char* text) { return qtText(std::string_view(text)); }
inline QString qtText(const std::optional<std::string>& text) { return text ? qtText(*text) : QString(); }

}  // namespace OrvaneViews
