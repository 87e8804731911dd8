// Starter prompts, one card each in list order ({text, fill} with a palette
// name); a click asks for the prompt to be sent as the first message.
pragma ComponentBehavior: Bound
import QtQuick
import Orvane.Design

Column {
    id: root
    property var starters: []
    // Unless a turn can start the cards are greyed and inert.
    property bool cardsEnabled: true
    signal send(string text)

    spacing: 12

    Repeater {
        model: root.starters
        PromptCard {
            required property var modelData
            objectName: "promptCard"
            width: root.width
            prompt: modelData.text
            fill: BrutalPalette[modelData.fill]
            enabled: root.cardsEnabled
            onClicked: root.send(modelData.text)
        }
    }
}
