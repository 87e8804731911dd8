// The files a folder move carries along: at most twelve paths, each on one
// line cut in the middle, then "and N more".
pragma ComponentBehavior: Bound
import QtQuick
import Orvane.Design

Rectangle {
    id: root
    objectName: "folderMoveList"
    property var rows: []
    property string more: ""
    property string label: ""
    readonly property font pathFont: { Appearance.revision; return Qt.font({ family: "monospace", pointSize: Appearance.textPoints(Appearance.scaled(12)) }) }

    implicitHeight: column.implicitHeight + 16
    color: BrutalPalette.card
    radius: 8
    border.width: 1.5
    border.color: BrutalPalette.ink
    Accessible.role: Accessible.List
    Accessible.name: label

    Column {
        id: column
        x: 8
        y: 8
        width: root.width - 16
        spacing: 2
        Repeater {
            model: root.rows
            delegate: Text {
                required property string modelData
                width: column.width
                text: modelData
                font: root.pathFont
                color: BrutalPalette.foreground
                elide: Text.ElideMiddle
                maximumLineCount: 1
            }
        }
        Text {
            visible: root.more.length > 0
            text: root.more
            font.pointSize: Appearance.textPoints(Appearance.scaled(12))
            color: BrutalPalette.mutedForeground
        }
    }
}
