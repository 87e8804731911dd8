// The permissions step: the permissions this use will want, on a card, and
// one button on: "Continue" once every one is granted, else "Skip for Now".
import QtQuick
import Orvane.Design
import Orvane.Views.DataSettings

StepLayout {
    id: root
    objectName: "permissionsStep"
    symbol: "hand.raised"
    title: "Allow access"
    subtitle: "Your computer asks before Orvane can use these. You can change them any time in Settings → Privacy."

    readonly property PermissionRowsModel rows: flow?.permissionRows ?? null
    readonly property bool allGranted: rows?.allGranted ?? false

    BrutalSurface {
        objectName: "permissionsCard"
        width: parent.width
        implicitHeight: list.implicitHeight + 40
        fill: BrutalPalette.card
        cornerRadius: 16
        shadow: 4
        lineWidth: 2
        PermissionRows {
            id: list
            x: 20
            y: 20
            width: parent.width - 40
            rowsModel: root.rows
        }
    }

    actions: [
        BrutalButton {
            objectName: "permissionsContinue"
            visible: root.allGranted
            kind: "primary"
            controlSize: "large"
            text: "Continue"
            onClicked: root.flow.leavePermissions()
        },
        BrutalGhostButton {
            objectName: "permissionsSkip"
            visible: !root.allGranted
            text: "Skip for Now"
            onClicked: root.flow.leavePermissions()
        }
    ]
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.visible && root.flow?.step === "permissions"
        onActivated: root.flow.leavePermissions()
    }
}
