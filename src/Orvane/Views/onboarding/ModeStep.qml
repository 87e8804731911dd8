// The mode step: "Beginner" or "Power user"; a choice is stored and moves on.
import QtQuick
import QtQuick.Layouts
import Orvane.Design

StepLayout {
    id: root
    objectName: "modeStep"
    symbol: "person.2"
    title: "How do you want to use Orvane?"
    subtitle: "You can switch any time in Settings."

    RowLayout {
        width: parent.width
        spacing: 16
        ChoiceCard {
            objectName: "beginnerCard"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            symbol: "leaf"
            title: "Beginner"
            detail: "We pick a model that suits your computer and set everything up for you."
            tint: BrutalPalette.green
            selected: root.flow.mode === "beginner"
            onClicked: root.flow.chooseMode("beginner")
        }
        ChoiceCard {
            objectName: "powerCard"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            symbol: "slider.horizontal.3"
            title: "Power user"
            detail: "Browse the full catalogue and Hugging Face, and tune context, engines and memory."
            tint: BrutalPalette.blue
            selected: root.flow.mode === "power"
            onClicked: root.flow.chooseMode("power")
        }
    }
}
