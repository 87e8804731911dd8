// The sheet shown while chats are imported: what is being read or stored,
// how many messages are stored, a bar of that share, and Cancel, which ends
// the import after the chat being stored (the chats stored so far stay).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views

BrutalCard {
    id: root
    objectName: "chatImportSheet"
    required property ChatImportSheetModel sheet
    readonly property font captionFont: { Appearance.revision; return Appearance.font("caption") }

    implicitWidth: 480
    implicitHeight: column.implicitHeight + 40

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        Text {
            text: "Importing Chats"
            textFormat: Text.PlainText
            font: { Appearance.revision; return Appearance.font("title3", "bold") }
            color: BrutalPalette.foreground
        }
        Text {
            objectName: "chatImportHeadline"
            Layout.fillWidth: true
            text: root.sheet.headline
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: { Appearance.revision; return Appearance.font("body") }
            color: BrutalPalette.foreground
        }
        BrutalProgressBar {
            objectName: "chatImportProgress"
            Layout.fillWidth: true
            implicitHeight: 14
            value: root.sheet.fraction
        }
        Text {
            objectName: "chatImportDetail"
            Layout.fillWidth: true
            visible: text.length > 0
            text: root.sheet.detail
            textFormat: Text.PlainText
            font: root.captionFont
            color: BrutalPalette.mutedForeground
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            BrutalButton {
                objectName: "cancelChatImport"
                kind: "secondary"
                text: root.sheet.stopping ? "Stopping\u2026" : "Cancel"
                enabled: !root.sheet.stopping
                onClicked: root.sheet.cancel()
            }
        }
    }
}
