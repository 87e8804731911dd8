// A symbol by its name ("xmark.circle", "doc.text", …), drawn in one colour
// at `size` points.
import QtQuick
import Orvane.Design

SymbolPainting {
    property real size: 16

    width: size
    height: size
    colour: BrutalPalette.foreground
}
