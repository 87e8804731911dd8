// A modal alert: its message, the detail below it, and one OK button that
// closes it. The shell makes one per alert and deletes it when it closes.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design

Window {
    id: alert
    objectName: "alertWindow"
    required property string message
    required property string detail

    title: message
    modality: Qt.ApplicationModal
    flags: Qt.Dialog
    width: 420
    height: Math.max(150, column.implicitHeight + 40)
    color: BrutalPalette.background

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 20
        spacing: 10

        Text {
            objectName: "alertMessage"
            Layout.fillWidth: true
            text: alert.message
            wrapMode: Text.Wrap
            font: { Appearance.revision; return Appearance.font("headline", "bold") }
            color: BrutalPalette.foreground
        }
        Text {
            objectName: "alertDetail"
            Layout.fillWidth: true
            text: alert.detail
            wrapMode: Text.Wrap
            font: { Appearance.revision; return Appearance.font("body") }
            color: BrutalPalette.mutedForeground
        }
        Item { Layout.fillHeight: true }
        BrutalButton {
            objectName: "alertOK"
            Layout.alignment: Qt.AlignRight
            text: "OK"
            onClicked: alert.close()
        }
    }
}
