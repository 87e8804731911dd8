// The notice that the catalogue cannot be reached, with "Try Again"; a
// spinner stands in for the button while a refresh runs.
import QtQuick
import QtQuick.Controls
import Orvane.Design
import Orvane.Views.Onboarding

BrutalSurface {
    id: root
    required property OnboardingModel flow
    property string message

    width: parent ? parent.width : implicitWidth
    implicitHeight: row.implicitHeight + 24
    fill: BrutalPalette.muted
    shadow: 0
    cornerRadius: 12
    lineWidth: 2

    Row {
        id: row
        x: 12
        y: 12
        width: parent.width - 24
        spacing: 10
        // The symbol on a fixed orange tile, the same in light and dark.
        BrutalSurface {
            objectName: "offlineTile"
            anchors.verticalCenter: parent.verticalCenter
            width: 28
            height: 28
            fill: BrutalPalette.orange
            cornerRadius: 8
            lineWidth: 1.5
            Symbol {
                anchors.centerIn: parent
                symbol: "wifi.slash"
                size: { Appearance.revision; return Appearance.pointSize("callout") }
                colour: BrutalPalette.fixedInk
            }
        }
        Text {
            objectName: "offlineMessage"
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 28 - action.width - 20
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
