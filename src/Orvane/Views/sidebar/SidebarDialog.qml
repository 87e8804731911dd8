// The sidebar's one dialog at a time: the rename alerts (a text field, a
// button and Cancel), the folder alerts, and the delete and remove
// confirmations (a destructive button, a message and Cancel). Open exactly
// while the model names a dialog; Escape or Cancel closes it unchanged.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Sidebar

Popup {
    id: dialog
    objectName: "sidebarDialog"
    required property SidebarModel sidebar

    readonly property bool hasField: sidebar.dialogPlaceholder.length > 0
    visible: sidebar.dialog.length > 0
    modal: true
    focus: true
    anchors.centerIn: Overlay.overlay
    width: 300
    padding: 16
    closePolicy: Popup.CloseOnEscape
    onClosed: if (sidebar.dialog.length > 0) sidebar.cancelDialog()
    onOpened: {
        field.text = sidebar.dialogText
        if (hasField) field.forceActiveFocus()
    }

    background: BrutalSurface {
        fill: BrutalPalette.card
        cornerRadius: 10
        shadow: 4
        lineWidth: 2
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 12
        Text {
            objectName: "dialogTitle"
            Layout.fillWidth: true
            text: dialog.sidebar.dialogTitle
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: { Appearance.revision; return Appearance.font("headline") }
            color: BrutalPalette.foreground
        }
        Text {
            objectName: "dialogMessage"
            Layout.fillWidth: true
            visible: text.length > 0
            text: dialog.sidebar.dialogMessage
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: { Appearance.revision; return Appearance.font("callout") }
            color: BrutalPalette.mutedForeground
        }
        BrutalField {
            id: field
            objectName: "dialogField"
            Layout.fillWidth: true
            visible: dialog.hasField
            placeholderText: dialog.sidebar.dialogPlaceholder
            onTextEdited: dialog.sidebar.dialogText = text
            onAccepted: if (dialog.sidebar.dialogCanConfirm) dialog.sidebar.confirmDialog()
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 8
            BrutalButton {
                objectName: "dialogCancel"
                kind: "secondary"
                controlSize: "small"
                text: "Cancel"
                onClicked: dialog.sidebar.cancelDialog()
            }
            BrutalButton {
                objectName: "dialogConfirm"
                kind: dialog.sidebar.dialogDestructive ? "destructive" : "primary"
                controlSize: "small"
                text: dialog.sidebar.dialogConfirm
                enabled: dialog.sidebar.dialogCanConfirm
                onClicked: dialog.sidebar.confirmDialog()
            }
        }
    }
}
