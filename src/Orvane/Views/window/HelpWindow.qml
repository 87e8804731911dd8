// The help window: one at most, 760 by 560, at least 640 by 440; its
// content is the HelpView over the window's HelpModel.
import QtQuick
import QtQuick.Controls
import Orvane.Views

ApplicationWindow {
    id: helpWindow
    objectName: "helpWindow"
    title: "Orvane Help"
    width: 760
    height: 560
    minimumWidth: 640
    minimumHeight: 440
    color: palette.window
    // The window's HelpModel, set when the window is made.
    property HelpModel help: null
    Loader {
        objectName: "helpContent"
        anchors.fill: parent
        active: helpWindow.help !== null
        // Loaders make this file's components in its context, where the ids they
        // name are this file's; the linter checks such lookups only in components
        // bound to their file, which a Loader cannot make in Qt 6.4.
        // qmllint disable unqualified
        sourceComponent: Component { HelpView { model: helpWindow.help } }
        // qmllint enable unqualified
    }
}
