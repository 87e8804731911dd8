// The toolbar's segmented switch between chatting and working in a project
// folder.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views

Row {
    id: root
    // The window's view model (MainWindowModel).
    required property MainWindowModel window

    Accessible.name: "Mode"
    ToolTip.visible: chat.hovered || code.hovered
    ToolTip.text: window.modeHelp

    ButtonGroup { id: group }
    component Segment: Button {
        property string mode
        checkable: true
        checked: root.window.workMode === mode
        ButtonGroup.group: group
        flat: !checked
        font: { Appearance.revision; return Appearance.font("callout", "semibold") }
        onClicked: root.window.setWorkMode(mode)
    }
    Segment { id: chat; objectName: "modeChat"; mode: "chat"; text: "Chat" }
    Segment { id: code; objectName: "modeCode"; mode: "code"; text: "Code" }
}
