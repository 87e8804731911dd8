// The storage page's import card: the three import buttons (disabled while
// an import runs or without a library), a spinner while one runs, and the
// summary of the last import or what importing does.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Empty
import Orvane.Views.DataSettings

BrutalSurface {
    id: card
    objectName: "modelImportCard"
    required property StorageModelsModel model
    readonly property var v: model.view

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 28
    fill: BrutalPalette.card
    cornerRadius: 12
    shadow: 3
    lineWidth: 2

    ColumnLayout {
        id: column
        x: 14
        y: 14
        width: parent.width - 28
        spacing: 10
        CapsuleTag { text: "Import existing models"; fill: Qt.rgba(51 / 255, 231 / 255, 140 / 255, 1) }
        RowLayout {
            enabled: card.v.importEnabled
            BrutalButton {
                objectName: "importLMStudio"
                kind: "secondary"
                controlSize: "small"
                text: "Import from LM Studio"
                onClicked: card.model.importFromLMStudio()
            }
            BrutalButton {
                objectName: "importOllama"
                kind: "secondary"
                controlSize: "small"
                text: "Import from Ollama"
                onClicked: card.model.importFromOllama()
            }
            BrutalButton {
                objectName: "importFolder"
                kind: "secondary"
                controlSize: "small"
                text: "Import Folder\u2026"
                onClicked: card.model.chooseImportFolder()
            }
            BusyIndicator {
                objectName: "importSpinner"
                visible: card.v.importing
                running: visible
                Layout.preferredWidth: 20
                Layout.preferredHeight: 20
            }
        }
        Text {
            objectName: "importCaption"
            Layout.fillWidth: true
            text: card.v.importCaption
            wrapMode: Text.Wrap
            font: { Appearance.revision; return Appearance.font("caption") }
            color: BrutalPalette.mutedForeground
        }
    }
}
