// The preview sheet of a message's attachment: the file preview over the
// window, closed by "Done" or Escape, which ends the preview.
import QtQuick
import QtQuick.Controls
import Orvane.Design
import Orvane.Views.Workspace
import Orvane.Views.Messages

Popup {
    id: sheet
    property MessageActionsModel actions: null

    objectName: "attachmentPreview"
    parent: Overlay.overlay
    anchors.centerIn: Overlay.overlay
    modal: true
    focus: true
    padding: 0
    width: Math.max(680, parent ? parent.width * 0.8 : 680)
    height: Math.max(480, parent ? parent.height * 0.8 : 480)
    closePolicy: Popup.CloseOnEscape
    onClosed: if (sheet.actions) sheet.actions.closePreview()
    background: Rectangle {
        color: BrutalPalette.background
        border.color: BrutalPalette.ink
        border.width: 1.5
        radius: 8
    }
    contentItem: FilePreview {
        focus: true
        preview: sheet.actions ? sheet.actions.preview : null
        onClosed: sheet.close()
    }
}
