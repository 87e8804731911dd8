// The welcome step: the stickers, logo and mascot, three tags, and
// "Get Started" (Return) on to the computer summary.
import QtQuick
import Orvane.Design

StepLayout {
    id: root
    objectName: "welcomeStep"
    symbol: "sparkles"
    title: "Welcome to Orvane"
    subtitle: "Orvane runs AI models on your computer. Your chats stay here."

    Item {
        width: parent.width
        implicitHeight: art.implicitHeight + 16
        Row {
            id: art
            anchors.centerIn: parent
            spacing: 18
            Sticker { anchors.verticalCenter: parent.verticalCenter; shape: "burst"; fill: BrutalPalette.accent; size: 34; rotation: -8 }
            LogoMark { anchors.verticalCenter: parent.verticalCenter; size: 64 }
            DotMascot { anchors.verticalCenter: parent.verticalCenter; size: 60 }
            Sticker { anchors.verticalCenter: parent.verticalCenter; shape: "flower"; fill: BrutalPalette.pink; size: 34; rotation: 12 }
        }
    }
    Item {
        width: parent.width
        implicitHeight: tags.implicitHeight
        Row {
            id: tags
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 8
            Chip { text: "Private"; tint: BrutalPalette.green }
            Chip { text: "Offline"; tint: BrutalPalette.blue }
            Chip { text: "Free"; tint: BrutalPalette.pink }
        }
    }

    actions: BrutalButton {
        objectName: "getStartedButton"
        text: "Get Started"
        controlSize: "large"
        onClicked: root.flow.goTo("mac")
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        // Only the shown step answers, also while the one before goes away.
        enabled: root.visible && root.flow?.step === "welcome"
        onActivated: root.flow.goTo("mac")
    }
}
