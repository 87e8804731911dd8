// The frame of one onboarding step: a tilted icon tile whose colour follows
// the stored step, the title in the display face and an optional subtitle,
// the step's content, and a row of "Back" (Escape) and the step's actions.
import QtQuick
import Orvane.Design

Item {
    id: root
    required property var flow
    property string symbol
    property string title
    property string subtitle: ""
    default property alias content: contentColumn.data
    property alias actions: actionRow.data

    readonly property color iconFill: [BrutalPalette.accent, BrutalPalette.green, BrutalPalette.blue,
                                       BrutalPalette.pink, BrutalPalette.orange][flow.iconFill] ?? BrutalPalette.accent

    implicitHeight: column.implicitHeight

    Column {
        id: column
        width: parent.width
        spacing: 20

        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            implicitWidth: tile.width
            implicitHeight: tile.height + 4
            IconTile {
                id: tile
                objectName: "stepIcon"
                symbol: root.symbol
                fill: root.iconFill
                size: 68
                rotation: -4
            }
        }
        Column {
            width: parent.width
            spacing: 10
            Text {
                objectName: "stepTitle"
                width: parent.width
                text: root.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: BrutalPalette.foreground
                font: {
                    Appearance.revision
                    const f = Appearance.displayFont(36)
                    f.letterSpacing = -0.72
                    return f
                }
            }
            Text {
                objectName: "stepSubtitle"
                visible: root.subtitle.length > 0
                width: parent.width
                text: root.subtitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: BrutalPalette.mutedForeground
                font: { Appearance.revision; return Appearance.font("title3", "medium") }
            }
        }
        Column {
            id: contentColumn
            width: parent.width
            spacing: 20
        }
        // "Back" at the leading edge and the actions at the trailing edge;
        // actions too wide for one line go on a line of their own.
        Item {
            width: parent.width
            readonly property bool fitsOneLine: (backButton.visible ? backButton.width + 12 : 0) + actionRow.implicitWidth <= width
            implicitHeight: fitsOneLine ? Math.max(backButton.implicitHeight, actionRow.implicitHeight) + 8
                                        : backButton.implicitHeight + 12 + actionRow.implicitHeight + 8
            BrutalButton {
                id: backButton
                objectName: "backButton"
                y: 8
                visible: root.flow.back.length > 0
                kind: "secondary"
                controlSize: "large"
                text: "Back"
                onClicked: root.flow.goBack()
            }
            Row {
                id: actionRow
                anchors.right: parent.right
                y: parent.fitsOneLine || !backButton.visible ? 8 : backButton.y + backButton.height + 12
                spacing: 12
            }
        }
    }
    Shortcut {
        sequence: "Escape"
        enabled: root.flow.back.length > 0 && root.visible && !root.flow.showsGate
        onActivated: root.flow.goBack()
    }
}
