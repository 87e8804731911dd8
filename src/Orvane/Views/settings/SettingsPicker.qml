// A settings pop-up over a list of item texts; `chosen` reports the index
// the user picked. An index of -1 shows no selection.
import QtQuick
import QtQuick.Controls
import Orvane.Design

ComboBox {
    id: control
    signal chosen(int index)
    implicitWidth: 220
    onActivated: index => control.chosen(index)
    indicator: Text {
        x: control.width - width - 8
        anchors.verticalCenter: parent.verticalCenter
        text: "\u25BE"
        color: BrutalPalette.foreground
        font: { Appearance.revision; return Appearance.font("callout") }
    }
}
