// A labelled settings row: the label at the leading edge, the control (the
// row's children) at the trailing edge.
import QtQuick
import QtQuick.Layouts
import Orvane.Design

RowLayout {
    id: row
    property string label
    Layout.fillWidth: true
    spacing: 8
    Text {
        Layout.fillWidth: true
        text: row.label
        elide: Text.ElideRight
        font: { Appearance.revision; return Appearance.font("body") }
        color: BrutalPalette.foreground
    }
}
