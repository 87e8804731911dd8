// The storage page: how much the downloaded models take and the free space,
// then the models folder card with "Show in Files", "Move…" with its
// progress and Cancel, the number of downloads at the same time, and the
// last move failure.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design

SettingsPageFrame {
    id: page
    objectName: "storageSettingsPage"
    required property var model
    readonly property var v: model.view

    Component.onCompleted: model.appear()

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
    SettingsCaption { objectName: "storageError"; tone: "danger"; text: page.v.error }
}
