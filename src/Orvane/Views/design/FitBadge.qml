// The fit verdict of a model as a flat outlined pill: symbol and text in the
// fixed ink on the verdict's fill, the same in every appearance. It keeps
// its full size in any container.
import QtQuick
import Orvane.Design

BrutalSurface {
    id: root
    // "runsGreat", "runsOK", "tight" or "tooBig".
    property string label: "runsGreat"
    readonly property var verdict: Design.fitBadge(label)

    fill: verdict.fill
    shape: "capsule"
    shadow: 0
    lineWidth: 1.5
    implicitWidth: row.implicitWidth + 18
    implicitHeight: row.implicitHeight + 6
    width: implicitWidth
    height: implicitHeight
    Accessible.role: Accessible.StaticText
    Accessible.name: verdict.symbol.replace(/\./g, " ") + ", " + verdict.text

    Row {
        id: row
        x: 9
        y: 3
        spacing: 4
        Symbol {
            objectName: "fitBadgeSymbol"
            anchors.verticalCenter: parent.verticalCenter
            symbol: root.verdict.symbol
            colour: BrutalPalette.fixedInk
            size: { Appearance.revision; return Appearance.pointSize("caption") + 1 }
        }
        Text {
            objectName: "fitBadgeText"
            anchors.verticalCenter: parent.verticalCenter
            text: root.verdict.text
            textFormat: Text.PlainText
            color: BrutalPalette.fixedInk
            font: { Appearance.revision; return Appearance.font("callout", "bold") }
        }
    }
}
