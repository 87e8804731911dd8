// A bounded box of plain text (command output, tool results, arguments):
// monospaced, selectable, scrolled both ways inside at most `maxHeight`
// points; "(no output)" stands for an empty text.
import QtQuick
import QtQuick.Controls
import Orvane.Design

Rectangle {
    id: root
    objectName: "outputBox"
    property string text
    property real maxHeight: 220

    implicitHeight: Math.min(maxHeight, body.implicitHeight + 16)
    color: BrutalPalette.card
    radius: 8
    border.width: 1.5
    border.color: BrutalPalette.ink
    clip: true

    ScrollView {
        anchors.fill: parent
        anchors.margins: 8
        TextArea {
            id: body
            objectName: "outputText"
            text: root.text.length > 0 ? root.text : qsTr("(no output)")
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.NoWrap
            textFormat: TextEdit.PlainText
            padding: 0
            background: null
            font: { Appearance.revision; return Appearance.font("caption", "", "monospaced") }
            color: root.text.length > 0 ? BrutalPalette.foreground : BrutalPalette.mutedForeground
        }
    }
}
