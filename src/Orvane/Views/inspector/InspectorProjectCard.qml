// The Project card: the folder and whether it exists, the git branch, the
// instructions' size, the task list, shell activity, saved approvals, the
// permission mode, checkpoints with their actions, and the context gauge.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Models
import Orvane.Views.Agent
import Orvane.Views.Inspector

InspectorCard {
    id: root
    required property InspectorModel inspector
    readonly property var face: inspector.face
    // The window's chat screen, for the rewind sheet.
    property CheckpointListModel checkpoints: null
    property Item sheetArea: null
    readonly property var card: face.project || ({})
    title: qsTr("Project")
    fill: "#20A89B"

    RowLayout {
        Layout.fillWidth: true
        spacing: 6
        Text {
            objectName: "projectName"
            Layout.fillWidth: true
            text: root.card.name || ""
            elide: Text.ElideRight
            font: { Appearance.revision; return Appearance.font("callout", "bold") }
            color: BrutalPalette.foreground
        }
        BrutalButton {
            objectName: "projectRevealButton"
            kind: "secondary"
            controlSize: "mini"
            text: root.card.missing ? qsTr("Locate\u2026") : qsTr("Show in Files")
            onClicked: root.inspector.revealOrLocate()
        }
    }
    Text {
        objectName: "projectPath"
        Layout.fillWidth: true
        text: root.card.path || ""
        maximumLineCount: 2
        wrapMode: Text.WrapAnywhere
        elide: Text.ElideMiddle
        font: { Appearance.revision; return Appearance.font("caption", "", "monospaced") }
        color: root.card.missing ? BrutalPalette.warning : BrutalPalette.mutedForeground
    }
    InspectorInfoRow { visible: root.card.git !== undefined; label: qsTr("Git"); value: root.card.git || "" }
    InspectorInfoRow {
        visible: root.card.instructionsLabel !== undefined
        label: root.card.instructionsLabel || ""
        value: root.card.instructionsValue || ""
    }
    InspectorDivider { visible: root.card.tasks !== undefined }
    InspectorTaskList { visible: root.card.tasks !== undefined; tasks: root.card.tasks || ({}) }
    InspectorDivider { visible: root.card.shell !== undefined }
    ColumnLayout {
        visible: root.card.shell !== undefined
        Layout.fillWidth: true
        spacing: 4
        property bool expanded: false
        id: shell
        BrutalGhostButton {
            objectName: "shellActivityToggle"
            leftPadding: 0
            text: (shell.expanded ? "\u25BE " : "\u25B8 ") + (root.card.shellTitle || "")
            font: { Appearance.revision; return Appearance.font("caption", "bold") }
            onClicked: shell.expanded = !shell.expanded
        }
        Repeater {
            model: shell.expanded ? (root.card.shell || []) : []
            delegate: ColumnLayout {
                id: entry
                required property var modelData
                Layout.fillWidth: true
                spacing: 1
                Text {
                    Layout.fillWidth: true
                    text: entry.modelData.command
                    elide: Text.ElideRight
                    font: { Appearance.revision; return Appearance.font("caption2", "medium", "monospaced") }
                    color: BrutalPalette.foreground
                }
                Text {
                    Layout.fillWidth: true
                    text: entry.modelData.detail
                    elide: Text.ElideRight
                    font: { Appearance.revision; return Appearance.font("caption2", "medium") }
                    color: BrutalPalette.mutedForeground
                }
            }
        }
    }
    RowLayout {
        visible: (root.card.savedApprovals || 0) > 0
        Layout.fillWidth: true
        InspectorInfoRow { label: qsTr("Saved approvals"); value: String(root.card.savedApprovals || 0) }
        BrutalGhostButton { text: qsTr("Clear"); onClicked: root.inspector.clearSavedApprovals() }
    }
    InspectorDivider {}
    RowLayout {
        visible: root.card.permissionsPicker === true
        Layout.fillWidth: true
        Text {
            text: qsTr("Permissions")
            font: { Appearance.revision; return Appearance.font("callout") }
            color: BrutalPalette.mutedForeground
        }
        OptionPicker {
            objectName: "permissionsPicker"
            Layout.fillWidth: true
            implicitWidth: 120
            model: [{text: qsTr("Ask every time"), value: 0}, {text: qsTr("Auto-approve"), value: 1},
                    {text: qsTr("Model decides"), value: 2}]
            currentIndex: root.card.permissionMode || 0
            font: { Appearance.revision; return Appearance.font("callout") }
            onActivated: (index) => root.inspector.setPermissionMode(index)
        }
    }
    InspectorInfoRow {
        visible: root.card.permissionsPicker !== true
        label: qsTr("Permissions")
        value: qsTr("Asks before every change")
    }
    InspectorDivider { visible: root.card.hasSession === true }
    InspectorInfoRow {
        visible: root.card.hasSession === true
        label: qsTr("Checkpoints")
        value: String(root.card.checkpoints || 0)
    }
    WrappingRow {
        visible: root.card.hasSession === true
        Layout.fillWidth: true
        implicitHeight: childrenRect.height
        spacing: 8
        BrutalButton {
            kind: "secondary"; controlSize: "small"; text: qsTr("Checkpoint Now")
            enabled: root.card.canCheckpoint === true
            onClicked: root.inspector.checkpointNow()
        }
        BrutalButton {
            kind: "secondary"; controlSize: "small"; text: qsTr("Rewind\u2026")
            enabled: root.card.canRewind === true
            onClicked: if (rewind.item) (rewind.item as CheckpointListSheet).open()
        }
        BrutalButton {
            kind: "secondary"; controlSize: "small"; text: qsTr("Ask on the Side")
            ToolTip.visible: hovered
            ToolTip.text: qsTr("Opens a side session that can read this one without adding to it.")
            onClicked: root.inspector.askOnTheSide()
        }
        BrutalButton {
            objectName: "reviewButton"
            visible: root.card.showsReview === true
            kind: "secondary"; controlSize: "small"; text: qsTr("Review\u2026")
            onClicked: root.inspector.openReview()
        }
    }
    InspectorDivider { visible: root.card.gauge !== undefined }
    InspectorGauge { visible: root.card.gauge !== undefined; gauge: root.card.gauge || ({}) }

    // The Loaders of this file make their components in its context, where the
    // ids they name are this file's. The linter checks such lookups only in
    // components bound to their file (ComponentBehavior: Bound), which a
    // Loader cannot make in Qt 6.4; the blocks that hold them are marked.
    // qmllint disable unqualified
    Loader {
        id: rewind
        active: root.checkpoints !== null
        sourceComponent: Component { CheckpointListSheet { checkpoints: root.checkpoints; area: root.sheetArea } }
    }
    // qmllint enable unqualified
}
