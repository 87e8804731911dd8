// The checkpoint list: the session's checkpoints newest first, each with
// "Rewind…", and "Checkpoint Now" and "Done". A rewind asks first (with the
// files the user changed since, when there are some) and the sheet closes at
// once after the choice; the root state reports how the rewind went.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Agent

AgentSheet {
    id: root
    objectName: "checkpointListSheet"
    required property CheckpointListModel checkpoints
    readonly property var face: checkpoints.face
    sheetWidth: 520
    title: qsTr("Checkpoints")
    explanation: face.explanation || ""

    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.opened && !confirm.opened
        onActivated: root.close()
    }

    Item {
        Layout.fillWidth: true
        Layout.minimumHeight: 200
        Layout.preferredHeight: root.face.empty ? 200 : Math.min(360, Math.max(200, list.contentHeight))
        BrutalEmptyState {
            objectName: "checkpointsEmpty"
            anchors.fill: parent
            visible: root.face.empty === true
            symbol: "clock.arrow.circlepath"
            fill: Qt.rgba(95 / 255, 167 / 255, 1, 1)
            title: qsTr("No checkpoints yet")
            detail: qsTr("One is saved before the first change in each turn.")
        }
        ListView {
            id: list
            objectName: "checkpointList"
            anchors.fill: parent
            visible: !root.face.empty
            clip: true
            spacing: 8
            model: root.face.rows || []
            ScrollBar.vertical: ScrollBar {}
            delegate: RowLayout {
                id: entry
                required property var modelData
                objectName: "checkpointRow"
                width: list.width
                spacing: 8
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        objectName: "checkpointTitle"
                        text: entry.modelData.title
                        textFormat: Text.PlainText
                        font: { Appearance.revision; return Appearance.font("callout", "semibold") }
                        color: BrutalPalette.foreground
                    }
                    Text {
                        objectName: "checkpointDetail"
                        Layout.fillWidth: true
                        text: entry.modelData.detail
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font: { Appearance.revision; return Appearance.font("caption") }
                        color: BrutalPalette.mutedForeground
                        ToolTip.visible: detailHover.hovered
                        ToolTip.text: qsTr("Saved: copies of files from before the change, which a rewind puts back. New: files the agent created, which a rewind deletes.")
                        HoverHandler { id: detailHover }
                    }
                }
                BrutalButton {
                    objectName: "rewindButton"
                    kind: "secondary"
                    controlSize: "small"
                    enabled: root.face.canWork === true
                    text: qsTr("Rewind\u2026")
                    ToolTip.visible: hovered
                    ToolTip.text: qsTr("Restore files and messages to this checkpoint")
                    onClicked: root.checkpoints.beginRewind(entry.modelData.seq)
                }
            }
        }
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        Item { Layout.fillWidth: true }
        BrutalButton {
            objectName: "checkpointNowButton"
            kind: "secondary"
            enabled: root.face.canWork === true
            text: qsTr("Checkpoint Now")
            ToolTip.visible: hovered
            ToolTip.text: qsTr("Save the current files as a checkpoint you can rewind to")
            onClicked: root.checkpoints.checkpointNow()
        }
        BrutalButton {
            objectName: "checkpointsDoneButton"
            kind: "primary"
            text: qsTr("Done")
            onClicked: root.close()
        }
    }

    // The rewind confirmation, shown while the model holds a checkpoint.
    Popup {
        id: confirm
        readonly property bool wanted: root.face.confirming === true
        onWantedChanged: wanted ? open() : close()
        onClosed: if (root.face.confirming) root.checkpoints.cancelRewind()
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        focus: true
        width: 460
        padding: 20
        closePolicy: Popup.CloseOnEscape
        background: Rectangle { color: BrutalPalette.background; border.width: 2; border.color: BrutalPalette.ink; radius: 10 }
        contentItem: ColumnLayout {
            objectName: "rewindConfirmation"
            implicitWidth: 420
            spacing: 12
            Text {
                objectName: "rewindConfirmTitle"
                Layout.fillWidth: true
                text: root.face.confirmTitle || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: { Appearance.revision; return Appearance.font("body", "semibold") }
                color: BrutalPalette.foreground
            }
            Text {
                objectName: "rewindConfirmMessage"
                Layout.fillWidth: true
                text: root.face.confirmMessage || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: { Appearance.revision; return Appearance.font("callout") }
                color: BrutalPalette.mutedForeground
            }
            Flow {
                Layout.fillWidth: true
                spacing: 8
                layoutDirection: Qt.RightToLeft
                BrutalButton {
                    objectName: "rewindCancel"
                    kind: "secondary"
                    controlSize: "small"
                    text: qsTr("Cancel")
                    onClicked: confirm.close()
                }
                BrutalButton {
                    objectName: "rewindKeep"
                    visible: root.face.hasConflicts === true
                    kind: "secondary"
                    controlSize: "small"
                    text: qsTr("Rewind but Keep My Changes")
                    onClicked: root.choose(false)
                }
                BrutalButton {
                    objectName: "rewindOverwrite"
                    visible: root.face.hasConflicts === true
                    kind: "destructive"
                    controlSize: "small"
                    text: qsTr("Rewind and Overwrite My Changes")
                    onClicked: root.choose(true)
                }
                BrutalButton {
                    objectName: "rewindPlain"
                    visible: root.face.hasConflicts !== true
                    kind: "destructive"
                    controlSize: "small"
                    text: qsTr("Rewind")
                    onClicked: root.choose(false)
                }
            }
        }
    }

    // A choice starts the rewind and closes the sheet without waiting for it.
    function choose(overwrite) {
        checkpoints.rewind(overwrite)
        confirm.close()
        close()
    }
}
