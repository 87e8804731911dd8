// The notice that the catalogue cannot be reached, with "Try Again"; a
// spinner stands in for the button while a refresh runs.
import QtQuick
import QtQuick.Controls
import Orvane.Design

BrutalSurface {
    id: root
    required property var flow
    property string message

    width: parent ? parent.width : implicitWidth
    implicitHeight: row.implicitHeight + 24
    fill: BrutalPalette.muted
    cornerRadius: 12
    lineWidth: 2

    Row {
        id: row
        x: 12
        y: 12
        width: parent.width - 24
        spacing: 10
        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            symbol: "wifi.slash"
            colour: BrutalPalette.warning
        }
        Text {
            objectName: "offlineMessage"
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 26 - action.width - 20
            text: root.message
            wrapMode: Text.Wrap
            color: BrutalPalette.foreground
            font: { Appearance.revision; return Appearance.font("callout", "medium") }
        }
        Item {
            id: action
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(retry.implicitWidth, spinner.implicitWidth)
            height: retry.implicitHeight
            BrutalButton {
                id: retry
                objectName: "offlineTryAgain"
                visible: !root.flow.refreshing
                kind: "secondary"
                controlSize: "small"
                text: "Try Again"
                onClicked: root.flow.retryCatalogue()
            }
            BusyIndicator {
                id: spinner
                objectName: "offlineSpinner"
                visible: root.flow.refreshing
                running: visible
                anchors.centerIn: parent
                width: 20
                height: 20
            }
        }
    }
}
