// A bounded box of plain text (command output, tool results, arguments, a
// sub-agent's report): monospaced, selectable, wrapped, scrolled up and down
// inside at most `maxHeight` points; "(no output)" stands for an empty text.
import QtQuick
import QtQuick.Controls
import Orvane.Design

Rectangle {
    id: root
    objectName: "outputBox"
    property string text
    property real maxHeight: 220

    implicitHeight: Math.min(maxHeight, body.implicitHeight + 16)
    color: BrutalPalette.muted
    radius: 8
    clip: true

    ScrollView {
        anchors.fill: parent
        anchors.margins: 8
        ScrollBar.vertical.policy: ScrollBar.AsNeeded
        TextArea {
            id: body
            objectName: "outputText"
            text: root.text.length > 0 ? root.text : "(no output)"
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            padding: 0
            background: null
            font: { Appearance.revision; return Appearance.font("caption", "", "monospaced") }
            color: BrutalPalette.foreground
        }
    }
}
