// A small tag: the text in heavy upper-case caption letters, tracking 0.8,
// on a capsule of `fill` with a 1.5-point border, padded 9 by 3 points.
import QtQuick
import Orvane.Design

BrutalSurface {
    id: root
    property string text

    shape: "capsule"
    shadow: 0
    lineWidth: 1.5
    implicitWidth: label.implicitWidth + 18
    implicitHeight: label.implicitHeight + 6
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Text {
        id: label
        objectName: "capsuleTagText"
        x: 9
        y: 3
        text: root.text
        textFormat: Text.PlainText
        color: Qt.colorEqual(root.fill, BrutalPalette.card) ? BrutalPalette.foreground : BrutalPalette.fixedInk
        font: {
            Appearance.revision
            const f = Appearance.font("caption", "heavy")
            f.capitalization = Font.AllUppercase
            f.letterSpacing = 0.8
            return f
        }
    }
}
