// One line diff as a compact monospaced box: the rows the view model worked
// out (hunk headers, then lines with their markers) on bands coloured by
// kind, the count of rows left out, sideways scrolling for long lines and at
// most 320 points of height (what lies below is cut off).
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Orvane.Design

Rectangle {
    id: root
    objectName: "diffView"
    // [{kind: "header" | "context" | "added" | "removed", text}]
    property var rows: []
    // "… N more lines", or empty when nothing was left out.
    property string more: ""
    readonly property font rowFont: { Appearance.revision; return Appearance.font("caption", "", "monospaced") }
    readonly property bool scrollsSideways: column.widest > scroller.width + 0.5
    readonly property real naturalHeight: column.implicitHeight + 12 + (scrollsSideways ? sideBar.height : 0)

    implicitHeight: Math.min(320, naturalHeight)
    color: BrutalPalette.card
    radius: 8
    clip: true
    border.width: 1.5
    border.color: BrutalPalette.ink

    Flickable {
        id: scroller
        objectName: "diffScroller"
        anchors.fill: parent
        anchors.margins: 1.5
        contentWidth: column.width
        contentHeight: height
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.horizontal: ScrollBar { id: sideBar; policy: root.scrollsSideways ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff }

        Column {
            id: column
            // The bands reach the widest row (or the box, when that is wider).
            readonly property real widest: {
                let widest = moreLine.visible ? moreLine.implicitWidth : 0
                for (let i = 0; i < rowRepeater.count; ++i) {
                    const row = rowRepeater.itemAt(i)
                    if (row) widest = Math.max(widest, row.implicitWidth)
                }
                return widest
            }
            y: 6 - 1.5
            width: Math.max(scroller.width, widest)
            Repeater {
                id: rowRepeater
                model: root.rows
                delegate: Rectangle {
                    required property var modelData
                    objectName: "diffRow"
                    width: column.width
                    implicitWidth: line.implicitWidth + 16
                    height: line.implicitHeight
                    color: modelData.kind === "header" ? BrutalPalette.muted
                         : modelData.kind === "added" ? Qt.rgba(51 / 255, 231 / 255, 140 / 255, 0.28)
                         : modelData.kind === "removed" ? Qt.rgba(1, 124 / 255, 124 / 255, 0.28) : "transparent"
                    TextEdit {
                        id: line
                        x: 8
                        text: parent.modelData.text
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        font: root.rowFont
                        color: parent.modelData.kind === "header" ? BrutalPalette.mutedForeground : BrutalPalette.foreground
                    }
                }
            }
            Text {
                id: moreLine
                objectName: "diffMore"
                visible: root.more.length > 0
                leftPadding: 8
                rightPadding: 8
                text: root.more
                font: root.rowFont
                color: BrutalPalette.mutedForeground
            }
        }
    }
}
