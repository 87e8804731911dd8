// A large selectable card: an icon tile, a title and a detail, with a
// check badge when selected. It sinks 4 points into its shadow while
// pressed and lifts 2 points with a 6-point shadow under the pointer.
import QtQuick
import QtQuick.Templates as T
import Orvane.Design

T.Button {
    id: card
    property string symbol
    property string title
    property string detail
    property bool selected: false
    property color tint: BrutalPalette.green

    readonly property bool sunk: down
    readonly property bool lifted: hovered && !down
    readonly property real surfaceShadow: sunk ? 0 : lifted ? 6 : 4
    readonly property real offset: sunk ? 4 : lifted ? -2 : 0

    hoverEnabled: true
    implicitWidth: 172
    implicitHeight: Math.max(172, contentItem.implicitHeight + 40)
    Accessible.name: title + ", " + detail
    Accessible.checkable: true
    Accessible.checked: selected

    transform: Translate {
        objectName: "cardOffset"
        x: card.offset
        y: card.offset
        Behavior on x { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
        Behavior on y { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
    }

    background: BrutalSurface {
        objectName: "cardSurface"
        fill: card.selected ? BrutalPalette.accent : BrutalPalette.card
        cornerRadius: 16
        lineWidth: 2
        shadow: card.surfaceShadow
    }
    // The column's height, for the card's; no ids under a deferred content
    // item, so the column is found as its one child.
    contentItem: Item {
        implicitHeight: children[0].implicitHeight
        Column {
            anchors.centerIn: parent
            width: parent.width - 40
            spacing: 10
            IconTile {
                anchors.horizontalCenter: parent.horizontalCenter
                symbol: card.symbol
                size: 44
                fill: card.selected ? BrutalPalette.card : card.tint
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: card.title
                wrapMode: Text.Wrap
                color: card.selected ? BrutalPalette.fixedInk : BrutalPalette.foreground
                font: { Appearance.revision; return Appearance.font("headline", "heavy") }
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: card.detail
                wrapMode: Text.Wrap
                color: card.selected ? Qt.rgba(0.0706, 0.0588, 0.0431, 0.8) : BrutalPalette.mutedForeground
                font: { Appearance.revision; return Appearance.font("callout", "medium") }
            }
        }
        BrutalSurface {
            objectName: "selectedBadge"
            visible: card.selected
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.topMargin: 10 - card.topPadding
            anchors.rightMargin: 10 - card.rightPadding
            width: 22
            height: 22
            shape: "capsule"
            fill: BrutalPalette.green
            lineWidth: 1.5
            Symbol {
                anchors.centerIn: parent
                symbol: "checkmark"
                colour: BrutalPalette.fixedInk
                size: { Appearance.revision; return Appearance.pointSize("caption") }
            }
        }
    }
}
