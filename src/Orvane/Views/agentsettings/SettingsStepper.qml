// A settings stepper: its label with the value, and buttons that step it
// down or up; `stepped` reports the direction (-1 or +1).
import QtQuick
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Settings

SettingsRow {
    id: stepper
    signal stepped(int direction)
    BrutalButton {
        objectName: stepper.objectName + "Down"
        text: "\u2212"
        kind: "secondary"
        controlSize: "small"
        Accessible.name: "Decrease"
        onClicked: stepper.stepped(-1)
    }
    BrutalButton {
        objectName: stepper.objectName + "Up"
        text: "+"
        kind: "secondary"
        controlSize: "small"
        Accessible.name: "Increase"
        onClicked: stepper.stepped(1)
    }
}
