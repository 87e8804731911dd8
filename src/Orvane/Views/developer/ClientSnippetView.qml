// One block of client settings to copy: its title and a Copy button over
// the text in a monospaced face on a muted rounded panel.
import QtQuick
import QtQuick.Layouts
import Orvane.Design

ColumnLayout {
    id: snippet
    property string title
    property string text
    signal copyClicked()
    Layout.fillWidth: true
    spacing: 6

    RowLayout {
        Layout.fillWidth: true
        Text {
            Layout.fillWidth: true
            text: snippet.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font: { Appearance.revision; return Appearance.font("callout", "semibold") }
            color: BrutalPalette.foreground
        }
        BrutalButton {
            objectName: "snippetCopyButton"
            kind: "secondary"
            controlSize: "small"
            text: "Copy"
            Accessible.name: "Copy " + snippet.title + " settings"
            onClicked: snippet.copyClicked()
        }
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: snippetText.implicitHeight + 16
        radius: 6
        color: BrutalPalette.muted
        TextEdit {
            id: snippetText
            objectName: "snippetText"
            x: 8
            y: 8
            width: parent.width - 16
            readOnly: true
            selectByMouse: true
            text: snippet.text
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.WrapAnywhere
            font: { Appearance.revision; return Appearance.font("caption", "", "monospaced") }
            color: BrutalPalette.foreground
        }
    }
}
