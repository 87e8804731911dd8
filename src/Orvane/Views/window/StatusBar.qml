// One bar of the status strip: a row over the window's width with a rule
// along its top edge, its items centred vertically.
import QtQuick
import QtQuick.Layouts
import Orvane.Design

Rectangle {
    id: bar
    property real rule: 2
    property real horizontalPadding: 14
    property real verticalPadding: 8
    property real spacing: 10
    default property alias items: row.data

    Layout.fillWidth: true
    implicitHeight: row.implicitHeight + 2 * verticalPadding + rule

    Rectangle {
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: bar.rule
        color: BrutalPalette.ink
    }
    RowLayout {
        id: row
        anchors {
            left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter
            leftMargin: bar.horizontalPadding; rightMargin: bar.horizontalPadding
            verticalCenterOffset: bar.rule / 2
        }
        spacing: bar.spacing
    }
}
