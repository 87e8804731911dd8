// The display face of headings. Its file is registered when the program's
// data folder holds it; without it headings take the system sans face at its
// heaviest weight, at the same size.
#pragma once

#include <filesystem>

#include <QFont>
#include <QString>

#include <Orvane/state/settings/AppearanceModel.hpp>

namespace OrvaneViews {

inline constexpr const char* displayFontFile = "BricolageGrotesque-ExtraBold.ttf";
inline constexpr const char* displayFamilyName = "Bricolage Grotesque";

// Registers a font file for this process; a file already registered, or one
// that is missing or unreadable, changes nothing. True when this call
// registered the file.
bool registerFontFile(const std::filesystem::path& file);
// The display face at `pointSize` (already scaled).
QFont displayFont(double pointSize);
// Whether the display face itself (not the fallback) is available.
bool hasDisplayFace();

// The one conversion of every text's size: a size in points of the views
// (device-independent pixels, 96 to the inch, as every design size is given)
// as the typographic points a font takes. Markdown, the terminal, formulas
// and the design pieces all size their text through it.
inline constexpr double viewPointSize(double size) { return size * 72.0 / 96.0; }
// Sets a font's size in points of the views.
void setViewSize(QFont& font, double size);
// An interface font of the shared model as a Qt font: the system UI face
// (or its monospaced or serif counterpart) through fontconfig.
QFont qtFont(const Orvane::AppearanceModel::InterfaceFont& font);
// The base font of every window: the body style at the interface scale.
QFont interfaceTextFont();

}  // namespace OrvaneViews
