// The rows of a comma- or tab-separated file as a read-only table: rows 2
// points apart in a view that scrolls both ways, each a line of cells 12
// points apart, at least 80 points wide, the first row bold on the muted
// tint. Cells are not aligned into columns beyond that minimum.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Orvane.Design

Flickable {
    id: table
    objectName: "tableView"
    property var rows: []
    clip: true
    contentWidth: Math.max(width, column.width + 16)
    contentHeight: column.height + 16
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
    ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AsNeeded }

    Column {
        id: column
        x: 8
        y: 8
        spacing: 2
        Repeater {
            model: table.rows
            delegate: Rectangle {
                id: tableRow
                required property var modelData
                required property int index
                objectName: "tableRow"
                color: tableRow.index === 0 ? BrutalPalette.muted : "transparent"
                width: cells.width + 16
                height: cells.height + 6
                Row {
                    id: cells
                    x: 8
                    y: 3
                    spacing: 12
                    Repeater {
                        model: tableRow.modelData
                        delegate: Label {
                            required property string modelData
                            objectName: "tableCell"
                            text: modelData
                            width: Math.max(80, implicitWidth)
                            font.family: "monospace"
                            font.pointSize: Appearance.textPoints(Appearance.pointSize("caption"))
                            font.bold: tableRow.index === 0
                            color: BrutalPalette.foreground
                        }
                    }
                }
            }
        }
    }
}
