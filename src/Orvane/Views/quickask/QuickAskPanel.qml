// The floating window of Quick Ask: frameless, above other windows,
// transparent around the view's card; Escape hides it. Where no compositor
// runs a transparent window is drawn black, so the panel is `opaque`: a
// window of the card's size (with its margins) in the background colour,
// growing with the answer up to the panel's full height.
import QtQuick
import QtQuick.Window
import Orvane.Design
import Orvane.Views.QuickAsk

Window {
    id: panel
    required property QuickAskModel model
    property bool opaque: false
    signal cancelled()

    title: "Quick Ask"
    width: 640
    height: opaque ? Math.min(520, Math.ceil(view.contentHeight)) : 520
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    color: opaque ? BrutalPalette.background : "transparent"

    QuickAskView {
        id: view
        objectName: "quickAskView"
        width: parent.width
        height: 520
        model: panel.model
    }
    Shortcut {
        sequence: "Esc"
        context: Qt.WindowShortcut
        onActivated: panel.cancelled()
    }
}
