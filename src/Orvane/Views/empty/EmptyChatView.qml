// What an empty chat shows in place of the transcript, centred in a scroll
// view: no model yet (with the ways to get one), the agent's own empty
// state, or the ready hero with starters and, outside private chats, the
// tip of the day. The view model picks the state and its texts.
import QtQuick
import QtQuick.Controls
import Orvane.Design
import Orvane.Views.Empty

Flickable {
    id: root
    // EmptyChatModel.
    required property EmptyChatModel model

    // Shorter than this (a small window, the composer with its folder bar
    // below) the hero drops its art; what still does not fit scrolls.
    readonly property real compactBelow: 400

    clip: true
    contentWidth: width
    contentHeight: Math.max(height, column.implicitHeight + 64)
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

    Column {
        id: column
        objectName: "emptyChatColumn"
        x: 32
        y: Math.max(32, (root.height - implicitHeight) / 2)
        width: Math.max(root.width - 64, 0)
        spacing: 18

        EmptyHero {
            objectName: "emptyHero"
            visible: root.model.state !== "agent"
            anchors.horizontalCenter: parent.horizontalCenter
            available: column.width
            compact: root.height < root.compactBelow
            eyebrow: root.model.eyebrow
            fill: root.model.fill ? BrutalPalette[root.model.fill] : BrutalPalette.accent
            title: root.model.title
            detail: root.model.detail
        }

        Row {
            objectName: "noModelButtons"
            visible: root.model.state === "noModel"
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12
            Repeater {
                model: root.model.buttons
                BrutalButton {
                    required property var modelData
                    objectName: "emptyChatButton"
                    text: modelData.title
                    kind: modelData.kind
                    controlSize: "large"
                    enabled: modelData.enabled
                    ToolTip.visible: hovered && modelData.help.length > 0
                    ToolTip.text: modelData.help
                    // This file is not bound (see the note at the slots below).
                    // qmllint disable unqualified
                    onClicked: root.model.press(modelData.action)
                    // qmllint enable unqualified
                }
            }
        }

        StarterList {
            objectName: "chatStarters"
            visible: root.model.state === "ready"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(440, column.width)
            starters: root.model.starters
            cardsEnabled: root.model.startersEnabled
            onSend: (text) => root.model.sendStarter(text)
        }

        // The slots' Loaders make their components in this file's context,
        // where `root` and `column` are this file's items, as the button's
        // delegate above is. The linter asks for components bound to their
        // file (ComponentBehavior: Bound) to check that, but a Loader cannot
        // make bound components in Qt 6.4.
        // qmllint disable unqualified
        Loader {
            objectName: "discoverySlot"
            active: root.model.state === "ready" && root.model.showsTip
            visible: active
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(440, column.width)
            height: active && item ? (item as Item).implicitHeight + 6 : 0
            sourceComponent: DiscoveryCard {
                objectName: "discoveryCard"
                y: 6
                width: parent ? parent.width : 0
                tip: root.model.tip
                dismissHelp: root.model.tipDismissHelp
                onShown: root.model.tipShown()
                onDismissed: root.model.dismissTips()
            }
        }

        Loader {
            objectName: "agentEmptySlot"
            active: root.model.state === "agent"
            visible: active
            width: column.width
            sourceComponent: AgentEmptyView {
                objectName: "agentEmptyView"
                width: column.width
                model: root.model.agent
            }
        }
        // qmllint enable unqualified
    }
}
