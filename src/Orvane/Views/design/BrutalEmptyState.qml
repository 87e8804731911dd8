// The centred placeholder of an empty list or page: a tilted icon tile, a
// title in the display face, an optional detail that wraps within 380
// points, and a row of the given action buttons.
import QtQuick
import Orvane.Design

Item {
    id: root
    property string symbol
    property color fill: BrutalPalette.accent
    property string title
    property string detail: ""
    default property alias actions: actionRow.data

    readonly property real available: Math.max(width - 64, 0)

    implicitWidth: column.implicitWidth + 64
    implicitHeight: column.implicitHeight + 64
    Accessible.role: Accessible.Grouping
    Accessible.name: title

    Column {
        id: column
        anchors.centerIn: parent
        spacing: 12

        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            implicitWidth: tile.width
            implicitHeight: tile.height + 4
            IconTile {
                id: tile
                symbol: root.symbol
                fill: root.fill
                size: 52
                rotation: -4
            }
        }
        Text {
            objectName: "emptyStateTitle"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, root.available)
            text: root.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: BrutalPalette.foreground
            font: {
                Appearance.revision
                const f = Appearance.displayFont(24)
                f.letterSpacing = -0.48
                return f
            }
        }
        Text {
            objectName: "emptyStateDetail"
            visible: root.detail.length > 0
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, 380, root.available)
            text: root.detail
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: BrutalPalette.mutedForeground
            font: { Appearance.revision; return Appearance.font("callout", "medium") }
        }
        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            implicitWidth: actionRow.implicitWidth
            implicitHeight: actionRow.implicitHeight + 4
            visible: actionRow.children.length > 0
            Row {
                id: actionRow
                y: 4
                spacing: 10
            }
        }
    }
}
