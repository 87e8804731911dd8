// A modal sheet shown while its presenter has a model for it: the content is
// made over the model and kept while the sheet closes, so that it never reads
// a model that is gone. Escape closes it and reports `gone`.
import QtQuick
import QtQuick.Controls
import Orvane.Design

Popup {
    id: popup
    property var shownModel: null
    property var held: null
    property Component content
    signal gone()
    modal: true
    focus: true
    parent: Overlay.overlay
    anchors.centerIn: parent
    padding: 0
    closePolicy: Popup.CloseOnEscape
    visible: shownModel !== null
    onShownModelChanged: if (shownModel !== null) held = shownModel
    background: Rectangle { color: BrutalPalette.background; border.width: 2; border.color: BrutalPalette.ink; radius: 12 }
    contentItem: Loader {
        active: popup.shownModel !== null && popup.held !== null
        sourceComponent: popup.content
    }
    onClosed: if (shownModel !== null) gone()
}
