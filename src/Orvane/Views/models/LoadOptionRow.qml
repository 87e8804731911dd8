// One option of the load sheet: its title, an optional note wrapping under
// it, and the control on the trailing side beside the title's first line.
import QtQuick
import QtQuick.Layouts
import Orvane.Design

RowLayout {
    id: root
    property string title
    property string note: ""
    default property alias control: controlSlot.data

    spacing: 12
    Layout.fillWidth: true

    ColumnLayout {
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
        spacing: 2
        Text {
            objectName: "optionTitle"
            Layout.fillWidth: true
            text: root.title
            wrapMode: Text.Wrap
            font: { Appearance.revision; return Appearance.font("callout", "medium") }
            color: BrutalPalette.foreground
        }
        Text {
            objectName: "optionNote"
            visible: root.note !== ""
            Layout.fillWidth: true
            text: root.note
            wrapMode: Text.Wrap
            font: { Appearance.revision; return Appearance.font("caption") }
            color: BrutalPalette.mutedForeground
        }
    }
    Item {
        id: controlSlot
        objectName: "optionControl"
        Layout.alignment: Qt.AlignTop
        implicitWidth: childrenRect.width
        implicitHeight: childrenRect.height
    }
}
