/*
 * Hands the palette to QML as opaque colours. The getters store nothing: each call looks its
 * colour up afresh, either by role for the appearance ApplicationLook currently names, from the
 * shared accent, or from a fixed constant. When ApplicationLook reports a change the bridge emits
 * its own changed(), after which the getters give the new colours.
 */
#include <Orvane/Views/design/PaletteBridge.hpp>

#include <Orvane/state/settings/AppearanceModel.hpp>

#include <Orvane/Views/design/ApplicationLook.hpp>
#include <Orvane/Views/design/PaletteColours.hpp>

namespace OrvaneViews {

namespace {

// Resolves a role for the appearance in force at the moment of the call, so a colour kept by a
// caller goes stale when the appearance changes.
QColor role(PaletteRole which) { return opaqueColour(resolveRole(which, ApplicationLook::shared().appearanceName())); }

// The same lookup for code colours, from their own set of roles.
QColor syntax(SyntaxRole which) {
  return opaqueColour(resolveSyntax(which, ApplicationLook::shared().appearanceName()));
}

}  // namespace

PaletteBridge::PaletteBridge(QObject* parent) : QObject(parent) {
  // Joins signal to signal, with no slot between. The connection ends with the bridge, so the
  // shared look never calls one that has been destroyed.
  connect(&ApplicationLook::shared(), &ApplicationLook::changed, this, &PaletteBridge::changed);
}

// From here to danger() the colours depend on the appearance.
QColor PaletteBridge::background() const { return role(PaletteRole::background); }
QColor PaletteBridge::foreground() const { return role(PaletteRole::foreground); }
QColor PaletteBridge::card() const { return role(PaletteRole::card); }
QColor PaletteBridge::muted() const { return role(PaletteRole::muted); }
QColor PaletteBridge::mutedForeground() const { return role(PaletteRole::mutedForeground); }
// Resolved by appearance, unlike fixedInk() below; the two are not interchangeable.
QColor PaletteBridge::ink() const { return role(PaletteRole::ink); }
QColor PaletteBridge::link() const { return role(PaletteRole::link); }
QColor PaletteBridge::success() const { return role(PaletteRole::success); }
QColor PaletteBridge::warning() const { return role(PaletteRole::warning); }
QColor PaletteBridge::danger() const { return role(PaletteRole::danger); }
// Read from the settings model without an appearance name. The bridge does not watch the model
// itself, so a new accent is announced only when ApplicationLook emits changed().
QColor PaletteBridge::accent() const { return opaqueColour(Orvane::AppearanceModel::sharedAccentRGB()); }
// From here to signalNeutral() the colours are constants and stay the same in every appearance.
QColor PaletteBridge::fixedInk() const { return opaqueColour(FixedColours::fixedInk); }
QColor PaletteBridge::green() const { return opaqueColour(FixedColours::green); }
QColor PaletteBridge::blue() const { return opaqueColour(FixedColours::blue); }
QColor PaletteBridge::pink() const { return opaqueColour(FixedColours::pink); }
QColor PaletteBridge::teal() const { return opaqueColour(FixedColours::teal); }
QColor PaletteBridge::orange() const { return opaqueColour(FixedColours::orange); }
QColor PaletteBridge::coral() const { return opaqueColour(FixedColours::coral); }
// The signal colours are fixed too, while success(), warning() and danger() are resolved by
// appearance.
QColor PaletteBridge::signalGreen() const { return opaqueColour(FixedColours::signalGreen); }
QColor PaletteBridge::signalLime() const { return opaqueColour(FixedColours::signalLime); }
QColor PaletteBridge::signalYellow() const { return opaqueColour(FixedColours::signalYellow); }
QColor PaletteBridge::signalOrange() const { return opaqueColour(FixedColours::signalOrange); }
QColor PaletteBridge::signalCoral() const { return opaqueColour(FixedColours::signalCoral); }
QColor PaletteBridge::signalNeutral() const { return opaqueColour(FixedColours::signalNeutral); }
// The syntax colours depend on the appearance again, so text already coloured with them has to be
// coloured anew after changed().
QColor PaletteBridge::syntaxKeyword() const { return syntax(SyntaxRole::keyword); }
QColor PaletteBridge::syntaxString() const { return syntax(SyntaxRole::string); }
QColor PaletteBridge::syntaxNumber() const { return syntax(SyntaxRole::number); }
QColor PaletteBridge::syntaxType() const { return syntax(SyntaxRole::type); }
QColor PaletteBridge::syntaxCall() const { return syntax(SyntaxRole::call); }
QColor PaletteBridge::syntaxAttribute() const { return syntax(SyntaxRole::attribute); }

}  // namespace OrvaneViews

#include "moc_PaletteBridge.cpp"
