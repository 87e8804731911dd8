// A settings switch with its label; `toggledTo` reports the user's change.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design

SettingsRow {
    id: toggle
    property bool checked
    signal toggledTo(bool on)
    BrutalSwitch {
        id: control
        objectName: toggle.objectName + "Switch"
        checked: toggle.checked
        Accessible.name: toggle.label
        onToggled: {
            toggle.toggledTo(checked)
            checked = Qt.binding(() => toggle.checked)
        }
    }
}
