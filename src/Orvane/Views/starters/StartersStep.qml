// The starters step: ready-made agents, each with a switch; the picked ones
// are added as custom agents. The last onboarding step, and the main
// window's sheet while the starters were not offered yet. Its model is the
// window model's `starters`, found through the loader that shows the step.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Orvane.Design
import Orvane.Views.Starters

StepLayout {
    id: root
    objectName: "startersStep"
    property StartersStepModel starters: null
    // Until the model is found, a flow without "Back".
    flow: starters ?? ({ back: "", showsGate: false, iconFill: 4, goBack: function() {} })
    symbol: "person.2.crop.square.stack"
    title: "Add some agents"
    subtitle: "Each one does one kind of job with its own tools. Change or remove them later in Settings → Skills."

    function findStarters() {
        for (let p = parent; p; p = p.parent)
            if (p.windowModel !== undefined && p.windowModel) return p.windowModel.starters
        return null
    }
    // Assigned only once found, so that a binding of `starters` stays.
    function adoptStarters() {
        const found = starters ? null : findStarters()
        if (found) starters = found
    }
    Component.onCompleted: adoptStarters()
    onParentChanged: adoptStarters()

    ScrollView {
        objectName: "startersList"
        width: parent.width
        // At most 400 points, and no more than the window leaves beside the
        // step's title and buttons (at least two cards' worth).
        height: Math.min(cards.implicitHeight + 4, Appearance.scaled(400),
                         Math.max(Appearance.scaled(180),
                                  root.contentRoom - (problemText.visible ? problemText.height + 20 : 0)))
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AsNeeded
        Column {
            id: cards
            x: 2
            y: 2
            width: parent.width - 4
            spacing: 10
            Repeater {
                model: root.starters ? root.starters.cards : []
                delegate: StarterAgentCard {
                    id: starterCard
                    required property var modelData
                    width: cards.width
                    card: modelData
                    BrutalSwitch {
                        id: pickSwitch
                        objectName: "pick_" + starterCard.modelData.name
                        Accessible.name: "Add " + starterCard.modelData.name
                        // The model may go before the cards do.
                        checked: {
                            if (!root.starters) return false
                            root.starters.pickedCount
                            return root.starters.isPicked(starterCard.modelData.name)
                        }
                        onToggled: root.starters.setPicked(starterCard.modelData.name, pickSwitch.checked)
                    }
                }
            }
        }
    }
    Text {
        id: problemText
        objectName: "startersProblem"
        visible: text.length > 0
        width: parent.width
        text: root.starters ? root.starters.problem : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: BrutalPalette.danger
        font: { Appearance.revision; return Appearance.font("caption") }
    }

    actions: [
        BrutalGhostButton {
            objectName: "startersSkip"
            anchors.verticalCenter: parent ? parent.verticalCenter : undefined
            text: "Skip"
            onClicked: root.starters.skip()
        },
        BrutalButton {
            objectName: "startersAdd"
            kind: "primary"
            text: root.starters ? root.starters.actionTitle : "Continue"
            onClicked: root.starters.add()
        }
    ]
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.visible && root.starters !== null
        onActivated: root.starters.add()
    }
}
