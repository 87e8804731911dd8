// The storage page: the model table, how much the downloaded models take and
// the free space with the removal button, then the models folder card with "Show in Files", "Move…" with its
// progress and Cancel, the number of downloads at the same time, and the
// last move failure, the import card and the removal confirmation.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Empty
import Orvane.Views.Settings
import Orvane.Views.DataSettings

SettingsPageFrame {
    id: page
    objectName: "storageSettingsPage"
    required property StorageSettingsModel model
    // The model table, removal and imports.
    required property StorageModelsModel models
    readonly property var v: model.view
    readonly property var m: models.view

    Component.onCompleted: { model.appear(); models.appear() }

    StorageModelTable { model: page.models }

    RowLayout {
        Layout.fillWidth: true
        spacing: 16
        Text {
            objectName: "storageUsage"
            text: page.v.usage
            font: { Appearance.revision; return Appearance.font("callout") }
            color: BrutalPalette.foreground
        }
        Text {
            visible: page.v.free !== ""
            text: page.v.free
            font: { Appearance.revision; return Appearance.font("callout") }
            color: BrutalPalette.mutedForeground
        }
        Item { Layout.fillWidth: true }
        BrutalButton {
            objectName: "removeModelButton"
            kind: "destructive"
            controlSize: "small"
            text: page.m.removeTitle
            enabled: page.m.removeEnabled
            onClicked: page.models.removeSelected()
        }
    }

    BrutalSurface {
        Layout.fillWidth: true
        implicitHeight: card.implicitHeight + 28
        fill: BrutalPalette.card
        cornerRadius: 12
        shadow: 3
        lineWidth: 2
        ColumnLayout {
            id: card
            x: 14
            y: 14
            width: parent.width - 28
            spacing: 10
            CapsuleTag { text: "Models folder"; fill: Qt.rgba(95 / 255, 167 / 255, 1, 1) }
            RowLayout {
                Layout.fillWidth: true
                TextEdit {
                    objectName: "modelsFolderPath"
                    Layout.fillWidth: true
                    readOnly: true
                    selectByMouse: true
                    text: page.v.folder
                    font: { Appearance.revision; return Appearance.font("body") }
                    color: BrutalPalette.foreground
                    clip: true
                }
                BrutalButton {
                    kind: "secondary"
                    controlSize: "small"
                    text: "Show in Files"
                    onClicked: page.model.reveal()
                }
                BrutalButton {
                    objectName: "moveModelsFolder"
                    kind: "secondary"
                    controlSize: "small"
                    text: "Move\u2026"
                    enabled: page.v.moveEnabled
                    ToolTip.text: page.v.moveHelp
                    ToolTip.visible: hovered
                    onClicked: page.model.chooseMoveDestination()
                }
            }
            SettingsRow {
                label: "Downloads at the same time"
                SettingsPicker {
                    model: page.v.concurrentChoices
                    currentIndex: page.v.concurrentIndex
                    ToolTip.text: "One at a time gives each model the whole connection. More at once helps when several small models are waiting."
                    ToolTip.visible: hovered
                    onChosen: index => page.model.setConcurrentDownloads(index)
                }
            }
            RowLayout {
                visible: page.v.moving
                Layout.fillWidth: true
                BrutalProgressBar {
                    Layout.fillWidth: true
                    barHeight: 12
                    fill: Qt.rgba(51 / 255, 231 / 255, 140 / 255, 1)
                    value: page.v.moving ? page.v.progress : undefined
                }
                Text {
                    text: page.v.progressText || ""
                    font: { Appearance.revision; return Appearance.font("caption") }
                    color: BrutalPalette.mutedForeground
                }
                BrutalButton {
                    kind: "secondary"
                    controlSize: "small"
                    text: "Cancel"
                    onClicked: page.model.cancelMove()
                }
            }
        }
    }
    ModelImportCard { model: page.models }
    SettingsCaption { objectName: "storageError"; tone: "danger"; text: page.v.error }

    Dialog {
        objectName: "modelRemovalDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 440
        modal: true
        visible: page.m.removing
        title: page.m.removal.title
        Label { width: parent.width; wrapMode: Text.Wrap; text: page.m.removal.message }
        footer: DialogButtonBox {
            Button {
                objectName: "confirmModelRemoval"
                text: page.m.removal.button
                DialogButtonBox.buttonRole: Dialog.DestructiveRole
                onClicked: page.models.confirmRemoval()
            }
            Button {
                text: "Cancel"
                DialogButtonBox.buttonRole: Dialog.RejectRole
            }
        }
        onRejected: page.models.dismissRemoval()
        onClosed: if (page.m.removing) page.models.dismissRemoval()
    }
}
