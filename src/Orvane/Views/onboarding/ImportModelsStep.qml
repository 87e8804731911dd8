// The onboarding's import step for power users: the three imports in a row,
// a spinner while one runs or else the summary of the last one, the offline
// notice while the catalogue cannot be reached, and "Continue to Models"
// (Return), which stays enabled while an import runs.
import QtQuick
import QtQuick.Controls
import Orvane.Design
import Orvane.Views.Onboarding

StepLayout {
    id: root
    objectName: "importModelsStep"
    symbol: "square.and.arrow.down.on.square"
    title: "Already have models?"
    subtitle: "Bring in models from LM Studio, Ollama or a folder. They stay where they are."

    readonly property ImportModelsStepModel step: flow?.importStep ?? null
    readonly property var v: step ? step.view : ({})
    Component.onCompleted: if (step) step.appear()

    Column {
        width: parent.width
        spacing: 12
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 8
            enabled: root.v.importEnabled ?? false
            BrutalButton {
                objectName: "stepImportLMStudio"
                kind: "secondary"
                text: "Import from LM Studio"
                onClicked: root.step.importFromLMStudio()
            }
            BrutalButton {
                objectName: "stepImportOllama"
                kind: "secondary"
                text: "Import from Ollama"
                onClicked: root.step.importFromOllama()
            }
            BrutalButton {
                objectName: "stepImportFolder"
                kind: "secondary"
                text: "Import Folder\u2026"
                onClicked: root.step.chooseImportFolder()
            }
        }
        BusyIndicator {
            objectName: "stepImportSpinner"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: root.v.importing ?? false
            running: visible
            width: 20
            height: 20
        }
        Text {
            objectName: "stepImportSummary"
            width: parent.width
            visible: !(root.v.importing ?? false) && (root.v.summary ?? "") !== ""
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.v.summary ?? ""
            font: { Appearance.revision; return Appearance.font("body") }
            color: BrutalPalette.mutedForeground
        }
        OfflineNotice {
            objectName: "stepImportOffline"
            visible: root.v.offline ?? false
            flow: root.flow
            message: "Connect to the internet to see the latest models you can download."
        }
    }

    actions: [
        BrutalButton {
            objectName: "continueToModels"
            kind: "primary"
            controlSize: "large"
            text: "Continue to Models"
            onClicked: root.step.continueToModels()
        }
    ]
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.visible && root.flow?.step === "importModels"
        onActivated: root.step.continueToModels()
    }
}
