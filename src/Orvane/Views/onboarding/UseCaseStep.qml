// The use-case step: "Chat", "Coding" or "Both", and the memory switch.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design

StepLayout {
    id: root
    objectName: "useCaseStep"
    symbol: "questionmark.bubble"
    title: "What do you want to do?"

    RowLayout {
        width: parent.width
        spacing: 16
        Repeater {
            model: [
                { name: "chat", title: "Chat", symbol: "bubble.left.and.bubble.right", detail: "Questions, writing, ideas", tint: BrutalPalette.green },
                { name: "coding", title: "Coding", symbol: "chevron.left.forwardslash.chevron.right", detail: "Write and explain code", tint: BrutalPalette.blue },
                { name: "both", title: "Both", symbol: "square.stack", detail: "A bit of everything", tint: BrutalPalette.pink }
            ]
            delegate: ChoiceCard {
                id: useCaseCard
                required property var modelData
                objectName: useCaseCard.modelData.name + "Card"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                symbol: useCaseCard.modelData.symbol
                title: useCaseCard.modelData.title
                detail: useCaseCard.modelData.detail
                tint: useCaseCard.modelData.tint
                selected: root.flow.useCase === useCaseCard.modelData.name
                onClicked: root.flow.chooseUseCase(useCaseCard.modelData.name)
            }
        }
    }
    Column {
        width: Math.min(parent.width, 520)
        spacing: 4
        BrutalSwitch {
            objectName: "memorySwitch"
            text: "Remember things about me across chats"
            checked: root.flow.memoryOn
            onToggled: root.flow.setMemoryOn(checked)
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: "A model on this computer notes facts you mention, such as the tools you use. You can see, edit and delete them in Settings → Memory."
            color: BrutalPalette.mutedForeground
            font: { Appearance.revision; return Appearance.font("caption") }
        }
    }
}
