// The first-run flow: the compatibility gate alone on a computer that
// cannot run the application, else the current step at most 560 points
// wide, centred with 40 points around it, on the background colour. A step
// change fades unless motion is reduced.
import QtQuick
import Orvane.Design
import Orvane.Views.Onboarding

Rectangle {
    id: root
    required property OnboardingModel model
    color: BrutalPalette.background

    BrutalEmptyState {
        objectName: "compatibilityGate"
        visible: root.model.showsGate
        anchors.fill: parent
        symbol: "exclamationmark.triangle"
        fill: BrutalPalette.orange
        title: "This computer isn’t supported"
        detail: root.model.gateDetail
        BrutalButton {
            objectName: "quitButton"
            text: "Quit Orvane"
            controlSize: "large"
            onClicked: root.model.quit()
        }
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.model.showsGate
        onActivated: root.model.quit()
    }

    Flickable {
        id: scroller
        visible: !root.model.showsGate
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, stepLoader.implicitHeight + 80)
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Loader {
            id: stepLoader
            objectName: "stepLoader"
            readonly property string step: root.model.step
            width: Math.min(scroller.width - 80, Appearance.scaled(560))
            x: (scroller.width - width) / 2
            y: Math.max(40, (scroller.height - height) / 2)
            sourceComponent: {
                switch (step) {
                case "welcome": return welcome
                case "mac": return summary
                case "mode": return modeStep
                case "useCase": return useCaseStep
                case "permissions": return permissionsStep
                case "model": return modelStep
                case "downloading": return downloadStep
                case "importModels": return importStep
                // Compiled only when reached; it lies in the starters' module.
                case "starters": return Qt.createComponent("../Starters/StartersStep.qml")
                default: return stepSlot
                }
            }
            // A step fits the window where it can: its list shrinks and
            // scrolls so that its buttons stay in sight.
            onLoaded: {
                const shown = item as StepLayout
                if (shown)
                    shown.availableHeight = Qt.binding(() => scroller.height - 80)
            }
            onStepChanged: if (!Appearance.reducesMotion) fade.restart()
            NumberAnimation on opacity {
                id: fade
                running: false
                from: 0
                to: 1
                duration: 250
            }
        }
    }

    // The step Loader above makes these in this file's context, where `root`
    // is this file's; the linter checks such lookups only in components bound
    // to their file, which a Loader cannot make in Qt 6.4.
    // qmllint disable unqualified
    Component {
        id: welcome
        WelcomeStep { flow: root.model }
    }
    Component {
        id: summary
        ComputerSummaryStep { flow: root.model }
    }
    Component {
        id: modeStep
        ModeStep { flow: root.model }
    }
    Component {
        id: useCaseStep
        UseCaseStep { flow: root.model }
    }
    Component {
        id: permissionsStep
        PermissionsStep { flow: root.model }
    }
    Component {
        id: modelStep
        RecommendedModelStep { flow: root.model }
    }
    Component {
        id: downloadStep
        FirstDownloadStep { flow: root.model }
    }
    Component {
        id: importStep
        ImportModelsStep { flow: root.model }
    }
    // The steps other screens are built for show their frame until then.
    Component {
        id: stepSlot
        StepLayout {
            objectName: "stepSlot_" + root.model.step
            flow: root.model
            symbol: "sparkles"
            title: ""
        }
    }
    // qmllint enable unqualified
}
