// A confirmation of the memory page: open while `wanted` holds, with one
// destructive action and Cancel. Closing it by any means reports
// `dismissed` unless the action was chosen.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design

Popup {
    id: confirm
    property bool wanted: false
    property string title
    property string message
    property string action
    signal confirmed()
    signal dismissed()
    property bool choosing: false

    onWantedChanged: wanted ? open() : close()
    Component.onCompleted: if (wanted) open()
    onClosed: if (!choosing && wanted) confirm.dismissed()
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    width: 420
    padding: 20
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    background: Rectangle { color: BrutalPalette.background; border.width: 2; border.color: BrutalPalette.ink; radius: 10 }
    contentItem: ColumnLayout {
        spacing: 12
        Text {
            Layout.fillWidth: true
            text: confirm.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: { Appearance.revision; return Appearance.font("body", "semibold") }
            color: BrutalPalette.foreground
        }
        Text {
            Layout.fillWidth: true
            text: confirm.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: { Appearance.revision; return Appearance.font("callout") }
            color: BrutalPalette.mutedForeground
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Item { Layout.fillWidth: true }
            BrutalButton {
                objectName: confirm.objectName + "Cancel"
                kind: "secondary"
                controlSize: "small"
                text: "Cancel"
                onClicked: confirm.close()
            }
            BrutalButton {
                objectName: confirm.objectName + "Action"
                kind: "destructive"
                controlSize: "small"
                text: confirm.action
                onClicked: {
                    confirm.choosing = true
                    confirm.confirmed()
                    confirm.close()
                    confirm.choosing = false
                }
            }
        }
    }
}
