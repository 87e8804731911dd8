// The developer page's "Status" row: the label, then the status line and the
// row's buttons in one line when they fit, else stacked at the trailing edge
// 6 points apart. The status line is one accessible element.
import QtQuick
import QtQuick.Layouts
import Orvane.Design

Item {
    id: row
    property string label: "Status"
    // "running", "failed" or "stopped".
    property string dot: "stopped"
    property string text
    // The buttons after the status line.
    default property alias trailing: trailingRow.data
    readonly property real contentWidth: width - rowLabel.implicitWidth - 8
    readonly property bool stacked: statusLine.implicitWidth + 6 + trailingRow.implicitWidth > contentWidth
                                    && trailingRow.implicitWidth > 0
    Layout.fillWidth: true
    implicitHeight: Math.max(rowLabel.implicitHeight, content.implicitHeight)

    Text {
        id: rowLabel
        anchors.verticalCenter: parent.verticalCenter
        text: row.label
        font: { Appearance.revision; return Appearance.font("body") }
        color: BrutalPalette.foreground
    }
    GridLayout {
        id: content
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: Math.min(implicitWidth, row.contentWidth)
        columns: row.stacked ? 1 : 2
        rowSpacing: 6
        columnSpacing: 6
        RowLayout {
            id: statusLine
            objectName: "statusLine"
            Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
            Layout.maximumWidth: row.contentWidth
            spacing: 6
            Accessible.role: Accessible.StaticText
            Accessible.name: row.text
            Rectangle {
                objectName: "statusDot"
                Layout.preferredWidth: 8
                Layout.preferredHeight: 8
                radius: 4
                color: row.dot === "running" ? Qt.rgba(51 / 255, 231 / 255, 140 / 255, 1)
                     : row.dot === "failed" ? Qt.rgba(1, 124 / 255, 124 / 255, 1)
                     : Qt.rgba(213 / 255, 208 / 255, 200 / 255, 1)
            }
            Text {
                objectName: "statusText"
                // A long error wraps when even the stacked column is too narrow.
                Layout.maximumWidth: row.contentWidth - 14
                wrapMode: Text.Wrap
                text: row.text
                textFormat: Text.PlainText
                font: { Appearance.revision; return Appearance.font("body") }
                color: row.dot === "failed" ? BrutalPalette.danger : BrutalPalette.foreground
            }
        }
        RowLayout {
            id: trailingRow
            objectName: "statusButtons"
            Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
            spacing: 6
        }
    }
}
