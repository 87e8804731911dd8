// One entry of a settings list: its text in the monospaced body font,
// shortened in the middle, and a remove button at the trailing edge.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design

RowLayout {
    id: row
    property string text
    property string removeLabel
    signal removeClicked()
    Layout.fillWidth: true
    spacing: 8
    Text {
        Layout.fillWidth: true
        text: row.text
        elide: Text.ElideMiddle
        textFormat: Text.PlainText
        font: { Appearance.revision; return Appearance.font("body", "", "monospaced") }
        color: BrutalPalette.foreground
    }
    BrutalGhostButton {
        objectName: row.objectName + "Remove"
        text: "\u2212"
        Accessible.name: row.removeLabel
        ToolTip.visible: hovering
        ToolTip.text: "Remove"
        onClicked: row.removeClicked()
    }
}
