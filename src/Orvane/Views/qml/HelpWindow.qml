// The help window: one at most; its content comes later.
import QtQuick
import QtQuick.Controls

ApplicationWindow {
    objectName: "helpWindow"
    title: "Orvane Help"
    width: 760
    height: 560
    color: palette.window
}
