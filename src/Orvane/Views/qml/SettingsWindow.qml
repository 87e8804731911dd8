// The settings window: one at most; its content comes later.
import QtQuick
import QtQuick.Controls

ApplicationWindow {
    objectName: "settingsWindow"
    title: "Settings"
    width: 920
    height: 680
    color: palette.window
    property QtObject engineSettings: null; Loader { objectName: "engineTab"; anchors.fill: parent; active: engineSettings !== null; sourceComponent: Component { EngineSettingsPage { model: engineSettings } } }
}
