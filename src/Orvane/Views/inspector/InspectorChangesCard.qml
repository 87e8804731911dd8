// The Changes card: the files the agent changed in this session with their
// kind and line counts; a row opens its diff, the arrow reverts it, and
// "Revert All…" reverts every file, each after a confirmation.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Inspector

InspectorCard {
    id: root
    required property InspectorModel inspector
    readonly property var face: inspector.face
    readonly property var card: face.changes || ({})
    title: qsTr("Changes")
    fill: "#FF9845"

    Text {
        objectName: "changesSummary"
        text: root.card.summary || ""
        font: { Appearance.revision; return Appearance.font("caption") }
        color: BrutalPalette.mutedForeground
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 4
        Repeater {
            model: root.card.rows || []
            delegate: RowLayout {
                id: row
                required property var modelData
                objectName: "changedFileRow"
                Layout.fillWidth: true
                spacing: 6
                Item {
                    Layout.fillWidth: true
                    implicitHeight: fileLabel.implicitHeight
                    RowLayout {
                        id: fileLabel
                        anchors.left: parent.left
                        anchors.right: parent.right
                        spacing: 5
                        Symbol {
                            size: 11
                            symbol: row.modelData.kind === "created" ? "plus.circle.fill"
                                  : row.modelData.kind === "deleted" ? "minus.circle.fill" : "pencil.circle.fill"
                            colour: row.modelData.kind === "created" ? "#33E78C"
                                  : row.modelData.kind === "deleted" ? "#FF7C7C" : "#5FA7FF"
                            Accessible.name: row.modelData.kind
                        }
                        Text {
                            Layout.fillWidth: true
                            Layout.minimumWidth: 20
                            text: row.modelData.path
                            elide: Text.ElideMiddle
                            font: { Appearance.revision; return Appearance.font("caption", "", "monospaced") }
                            color: BrutalPalette.foreground
                        }
                        Text {
                            visible: row.modelData.binary
                            text: qsTr("binary")
                            font: { Appearance.revision; return Appearance.font("caption2", "medium") }
                            color: BrutalPalette.mutedForeground
                        }
                        Text {
                            visible: !row.modelData.binary
                            text: row.modelData.added
                            font: { Appearance.revision; return Appearance.font("caption2", "medium", "monospaced") }
                            color: "#33E78C"
                        }
                        Text {
                            visible: !row.modelData.binary
                            text: row.modelData.removed
                            font: { Appearance.revision; return Appearance.font("caption2", "medium", "monospaced") }
                            color: "#FF7C7C"
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        acceptedButtons: Qt.LeftButton | Qt.RightButton
                        hoverEnabled: true
                        ToolTip.visible: containsMouse
                        ToolTip.text: qsTr("Show what changed in ") + row.modelData.path
                        onClicked: (mouse) => {
                            if (mouse.button === Qt.RightButton) rowMenu.popup()
                            else root.inspector.showFile(row.modelData.path)
                        }
                    }
                    Menu {
                        id: rowMenu
                        MenuItem { text: qsTr("Show Changes"); onTriggered: root.inspector.showFile(row.modelData.path) }
                        MenuItem {
                            text: qsTr("Revert File\u2026")
                            enabled: root.card.canRevert === true
                            onTriggered: root.inspector.askRevert(row.modelData.path)
                        }
                    }
                }
                BrutalGhostButton {
                    objectName: "revertFileButton"
                    enabled: root.card.canRevert === true
                    Accessible.name: qsTr("Revert ") + row.modelData.path
                    ToolTip.visible: hovered
                    ToolTip.text: row.modelData.revertHelp
                    contentItem: Symbol { symbol: "arrow.uturn.backward"; size: 11; colour: BrutalPalette.mutedForeground }
                    onClicked: root.inspector.askRevert(row.modelData.path)
                }
            }
        }
    }
    RowLayout {
        Layout.fillWidth: true
        Item { Layout.fillWidth: true }
        BrutalButton {
            objectName: "revertAllButton"
            kind: "secondary"
            controlSize: "small"
            text: qsTr("Revert All\u2026")
            enabled: root.card.canRevert === true
            ToolTip.visible: hovered
            ToolTip.text: qsTr("Put every file in this list back as it was; the chat stays")
            onClicked: root.inspector.askRevertAll()
        }
    }
}
