// The Project Files card: a filter over the session's file list, its best
// 25 matches, each opening as a workspace tab, and a refresh button.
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
    readonly property var card: face.projectFiles || ({})
    title: qsTr("Project Files")
    fill: "#5FA7FF"
    Component.onCompleted: inspector.filesCardAppeared()
    Component.onDestruction: inspector.filesCardGone()

    RowLayout {
        Layout.fillWidth: true
        spacing: 6
        BrutalSurface {
            Layout.fillWidth: true
            implicitHeight: filterField.implicitHeight + 8
            fill: BrutalPalette.card
            cornerRadius: 6
            lineWidth: 1
            TextInput {
                id: filterField
                objectName: "filesFilter"
                x: 6
                y: 4
                width: parent.width - 12
                clip: true
                text: root.card.filter || ""
                font: { Appearance.revision; return Appearance.font("caption") }
                color: BrutalPalette.foreground
                onTextEdited: root.inspector.setFilter(text)
                Text {
                    visible: filterField.text.length === 0
                    text: qsTr("Filter files\u2026")
                    font: filterField.font
                    color: BrutalPalette.mutedForeground
                }
            }
        }
        BrutalGhostButton {
            Accessible.name: qsTr("Refresh")
            ToolTip.visible: hovered
            ToolTip.text: qsTr("Refresh file list")
            contentItem: Symbol { symbol: "arrow.clockwise"; size: 12; colour: BrutalPalette.mutedForeground }
            onClicked: root.inspector.refreshFiles()
        }
    }
    Text {
        visible: (root.card.rows || []).length === 0
        text: qsTr("No matching files")
        font: { Appearance.revision; return Appearance.font("caption") }
        color: BrutalPalette.mutedForeground
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 3
        Repeater {
            model: root.card.rows || []
            delegate: Item {
                id: fileRow
                required property string modelData
                objectName: "projectFileRow"
                Layout.fillWidth: true
                implicitHeight: fileLine.implicitHeight
                RowLayout {
                    id: fileLine
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 5
                    Symbol { symbol: "doc.text"; size: 10; colour: BrutalPalette.mutedForeground }
                    Text {
                        Layout.fillWidth: true
                        text: fileRow.modelData
                        elide: Text.ElideMiddle
                        font: { Appearance.revision; return Appearance.font("caption", "", "monospaced") }
                        color: BrutalPalette.foreground
                    }
                }
                MouseArea { anchors.fill: parent; onClicked: root.inspector.openProjectFile(fileRow.modelData) }
            }
        }
    }
}
