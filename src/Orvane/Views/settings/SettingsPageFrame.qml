// The frame of a settings page: the page background up to every edge and a
// scrolling column that holds the page's sections.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design

Rectangle {
    id: frame
    default property alias sections: column.data
    color: BrutalPalette.background
    implicitWidth: 620
    implicitHeight: column.implicitHeight + 40

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        contentHeight: column.implicitHeight + 40
        ColumnLayout {
            id: column
            x: 20
            y: 20
            width: frame.width - 40
            spacing: 10
        }
    }
}
