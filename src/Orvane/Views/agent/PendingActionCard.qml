// The card of the one action the agent waits to have approved: who asks,
// what the action would do (diff, folder move, command or tool arguments),
// its warnings and the buttons the view model offers. Ctrl+Return approves
// and Escape skips; every answer goes to the session, which clears the
// action, and the card goes with it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Agent

BrutalSurface {
    id: root
    objectName: "pendingActionCard"
    required property AgentLiveModel live
    readonly property font captionFont: { Appearance.revision; return Appearance.font("caption", "semibold") }

    fill: Qt.rgba(BrutalPalette.accent.r, BrutalPalette.accent.g, BrutalPalette.accent.b, 0.18)
    cornerRadius: 12
    shadow: 3
    lineWidth: 2
    implicitHeight: column.implicitHeight + 24
    Accessible.role: Accessible.Grouping
    Accessible.name: qsTr("Waiting for your answer")

    Shortcut {
        sequence: "Ctrl+Return"
        enabled: root.visible && !confirm.visible
        onActivated: root.live.approve()
    }
    Shortcut {
        sequence: "Escape"
        enabled: root.visible && !confirm.visible
        onActivated: root.live.skip()
    }

    ColumnLayout {
        id: column
        x: 12
        y: 12
        width: root.width - 24
        spacing: 10

        Row {
            visible: root.live.originLine.length > 0
            spacing: 6
            Symbol { symbol: "person.2.badge.gearshape"; size: root.captionFont.pointSize; colour: BrutalPalette.mutedForeground }
            Text { objectName: "originLine"; text: root.live.originLine; font: root.captionFont; color: BrutalPalette.mutedForeground }
        }

        RowLayout {
            spacing: 8
            BrutalSurface {
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
                fill: BrutalPalette.accent
                cornerRadius: 6
                lineWidth: 1.5
                Symbol { anchors.centerIn: parent; symbol: root.live.approvalIcon; size: 13; colour: Qt.rgba(18 / 255, 15 / 255, 11 / 255, 1) }
            }
            ColumnLayout {
                spacing: 1
                Layout.fillWidth: true
                Text {
                    objectName: "approvalTitle"
                    Layout.fillWidth: true
                    text: root.live.approvalTitle
                    wrapMode: Text.Wrap
                    font: { Appearance.revision; return Appearance.font("callout", "bold") }
                    color: BrutalPalette.foreground
                }
                Text {
                    objectName: "approvalSubtitle"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: root.live.approvalSubtitle
                    wrapMode: Text.Wrap
                    font: { Appearance.revision; return Appearance.font("caption") }
                    color: BrutalPalette.mutedForeground
                }
            }
        }

        DiffView {
            Layout.fillWidth: true
            visible: root.live.approvalBody === "diff"
            rows: visible ? root.live.diffRows : []
            more: root.live.diffMore
        }
        FolderMoveList {
            Layout.fillWidth: true
            visible: root.live.approvalBody === "folderMoves"
            rows: root.live.folderRows
            more: root.live.folderMore
            label: root.live.folderLabel
        }
        Rectangle {
            objectName: "commandBox"
            Layout.fillWidth: true
            visible: root.live.approvalBody === "command"
            implicitHeight: commandText.implicitHeight + 16
            color: BrutalPalette.card
            radius: 8
            border.width: 1.5
            border.color: BrutalPalette.ink
            TextEdit {
                id: commandText
                x: 8
                y: 8
                width: parent.width - 16
                text: root.live.approvalBodyText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font: { Appearance.revision; return Appearance.font("callout", "", "monospaced") }
                color: BrutalPalette.foreground
            }
        }
        OutputBox {
            Layout.fillWidth: true
            visible: root.live.approvalBody === "arguments"
            text: root.live.approvalBodyText
            maxHeight: 160
        }

        Repeater {
            model: root.live.warnings
            delegate: RowLayout {
                required property string modelData
                spacing: 6
                Layout.fillWidth: true
                Symbol { symbol: "exclamationmark.triangle.fill"; size: 13; colour: BrutalPalette.warning }
                Text {
                    Layout.fillWidth: true
                    text: parent.modelData
                    wrapMode: Text.Wrap
                    font: { Appearance.revision; return Appearance.font("callout", "semibold") }
                    color: BrutalPalette.warning
                }
            }
        }

        Row {
            spacing: 8
            BrutalButton {
                objectName: "approveButton"
                controlSize: "small"
                kind: root.live.primaryDestructive ? "destructive" : "primary"
                text: root.live.primaryTitle
                ToolTip.visible: hovered
                ToolTip.text: root.live.primaryHelp
                onClicked: root.live.approve()
            }
            BrutalButton {
                objectName: "alwaysAllowButton"
                visible: root.live.alwaysAllowButton
                controlSize: "small"
                kind: "secondary"
                text: qsTr("Always Allow")
                Accessible.name: root.live.alwaysAllowAccessibility
                ToolTip.visible: hovered
                ToolTip.text: root.live.alwaysAllowHelp
                onClicked: root.live.alwaysAllow()
            }
            BrutalButton {
                id: menuButton
                objectName: "alwaysAllowMenu"
                visible: root.live.alwaysAllowMenu
                controlSize: "small"
                kind: "secondary"
                text: qsTr("Always Allow")
                ToolTip.visible: hovered
                ToolTip.text: root.live.menuHelp
                onClicked: allowMenu.popup(0, height)
                Menu {
                    id: allowMenu
                    MenuItem { text: qsTr("This Command in This Project"); onTriggered: root.live.allowCommandInProject() }
                    MenuItem {
                        text: root.live.everyCommandItem
                        visible: root.live.everyCommandItem.length > 0
                        height: visible ? implicitHeight : 0
                        onTriggered: root.live.alwaysAllow()
                    }
                }
            }
            BrutalButton {
                objectName: "approveAllButton"
                visible: root.live.approveAllTitle.length > 0
                controlSize: "small"
                kind: "secondary"
                text: root.live.approveAllTitle
                ToolTip.visible: hovered
                ToolTip.text: root.live.approveAllHelp
                onClicked: confirm.open()
            }
            BrutalButton {
                objectName: "skipButton"
                controlSize: "small"
                kind: "secondary"
                text: qsTr("Skip")
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Skip and tell the model you said no (Esc)")
                onClicked: root.live.skip()
            }
        }
    }

    Dialog {
        id: confirm
        objectName: "approveAllConfirmation"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: 420
        title: root.live.confirmTitle
        Label {
            width: parent.width
            text: root.live.confirmMessage
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "confirmApproveAll"
                text: root.live.confirmButton
                DialogButtonBox.buttonRole: Dialog.AcceptRole
            }
            Button {
                objectName: "cancelApproveAll"
                text: qsTr("Cancel")
                DialogButtonBox.buttonRole: Dialog.RejectRole
            }
        }
        onAccepted: root.live.confirmApproveAll()
    }
}
