// What a running turn does now, in a capsule: a spinner, the memory in use,
// the status text with its symbol, and a progress bar while the prompt is read.
import QtQuick
import QtQuick.Controls
import Orvane.Design

BrutalSurface {
    id: root
    property string text
    property string symbol
    property string memory
    property bool showsProgress: false
    property real progress: 0

    readonly property font chipFont: { Appearance.revision; return Appearance.font("caption", "semibold") }
    shape: "capsule"
    fill: BrutalPalette.muted
    lineWidth: 1.5
    implicitWidth: row.implicitWidth + 20
    implicitHeight: row.implicitHeight + 8
    Accessible.role: Accessible.StaticText
    Accessible.name: (memory.length > 0 ? memory + ", " : "") + text

    Row {
        id: row
        x: 10
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6
        BusyIndicator {
            width: 12
            height: 12
            anchors.verticalCenter: parent.verticalCenter
            running: root.visible
        }
        Row {
            visible: root.memory.length > 0
            spacing: 6
            anchors.verticalCenter: parent.verticalCenter
            Symbol { symbol: "memorychip"; size: root.chipFont.pointSize; colour: BrutalPalette.mutedForeground; anchors.verticalCenter: parent.verticalCenter }
            Text { text: root.memory; font: root.chipFont; color: BrutalPalette.mutedForeground }
            Text { text: "\u00B7"; font: root.chipFont; color: BrutalPalette.mutedForeground }
        }
        Symbol { symbol: root.symbol; size: root.chipFont.pointSize; colour: BrutalPalette.mutedForeground; anchors.verticalCenter: parent.verticalCenter }
        Text {
            objectName: "runStatusText"
            text: root.text
            font: root.chipFont
            color: BrutalPalette.mutedForeground
            elide: Text.ElideMiddle
            maximumLineCount: 1
        }
        ProgressBar {
            visible: root.showsProgress
            width: 60
            anchors.verticalCenter: parent.verticalCenter
            from: 0
            to: 1
            value: root.progress
        }
    }
}
