// One suggestion list of the composer on a card: a row per suggestion (its
// title, detail, an optional leading symbol and trailing badge), the
// highlighted row on the accent colour; a click chooses the row's index.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Orvane.Design

BrutalSurface {
    id: root
    // Maps with title, detail, badge, symbol, index and highlighted.
    property var rows: []
    signal chosen(int index)

    visible: rows.length > 0
    Layout.fillWidth: true
    implicitHeight: list.implicitHeight + 12
    fill: BrutalPalette.card
    cornerRadius: 12
    shadow: 3
    lineWidth: 2

    ColumnLayout {
        id: list
        x: 6
        y: 6
        width: root.width - 12
        spacing: 4
        Repeater {
            model: root.rows
            Rectangle {
                id: row
                objectName: "suggestionRow"
                required property var modelData
                readonly property bool highlighted: modelData.highlighted
                Layout.fillWidth: true
                implicitHeight: content.implicitHeight + 10
                radius: 6
                color: highlighted ? Qt.rgba(BrutalPalette.accent.r, BrutalPalette.accent.g, BrutalPalette.accent.b, 0.45)
                                   : "transparent"
                Accessible.role: Accessible.ListItem
                Accessible.name: modelData.title
                Accessible.selected: highlighted

                RowLayout {
                    id: content
                    x: 10
                    y: 5
                    width: row.width - 20
                    spacing: 8
                    Symbol {
                        visible: (row.modelData.symbol || "").length > 0
                        symbol: row.modelData.symbol || ""
                        colour: BrutalPalette.mutedForeground
                        size: 13
                    }
                    Text {
                        objectName: "suggestionTitle"
                        text: row.modelData.title
                        textFormat: Text.PlainText
                        color: BrutalPalette.foreground
                        maximumLineCount: 1
                        font: {
                            Appearance.revision
                            return (row.modelData.symbol || "").length > 0 ? Appearance.font("callout", "semibold")
                                                                           : Appearance.font("callout", "bold", "monospaced")
                        }
                    }
                    Text {
                        Layout.fillWidth: true
                        text: row.modelData.detail
                        textFormat: Text.PlainText
                        color: BrutalPalette.mutedForeground
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font: { Appearance.revision; return Appearance.font("caption") }
                    }
                    Text {
                        visible: (row.modelData.badge || "").length > 0
                        text: row.modelData.badge || ""
                        color: BrutalPalette.mutedForeground
                        font: { Appearance.revision; return Appearance.font("caption2", "medium") }
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: root.chosen(row.modelData.index)
                }
            }
        }
    }
}
