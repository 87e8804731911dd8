// The agent's question: its text, one button per choice (all on one line
// when they fit, else one under the other; Alt+1 to Alt+9 on the first
// nine), a free-answer field when the agent takes one, and Skip. The live
// section makes a fresh card for every question, so the field starts empty.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Agent

BrutalSurface {
    id: root
    objectName: "questionCard"
    required property AgentLiveModel live
    readonly property var choices: live.questionChoices

    fill: Qt.rgba(BrutalPalette.accent.r, BrutalPalette.accent.g, BrutalPalette.accent.b, 0.18)
    cornerRadius: 12
    shadow: 3
    lineWidth: 2
    implicitHeight: column.implicitHeight + 24
    Accessible.role: Accessible.Grouping
    Accessible.name: qsTr("The agent asks: %1").arg(live.questionText)

    Component.onCompleted: if (live.answerFocused) field.forceActiveFocus()

    ColumnLayout {
        id: column
        x: 12
        y: 12
        width: root.width - 24
        spacing: 10

        RowLayout {
            spacing: 8
            BrutalSurface {
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
                Layout.alignment: Qt.AlignTop
                fill: BrutalPalette.accent
                cornerRadius: 6
                lineWidth: 1.5
                Symbol { anchors.centerIn: parent; symbol: "questionmark.bubble"; size: 13; colour: Qt.rgba(18 / 255, 15 / 255, 11 / 255, 1) }
            }
            ColumnLayout {
                spacing: 1
                Layout.fillWidth: true
                Text {
                    text: qsTr("The agent asks")
                    font: { Appearance.revision; return Appearance.font("caption", "semibold") }
                    color: BrutalPalette.mutedForeground
                }
                TextEdit {
                    objectName: "questionText"
                    Layout.fillWidth: true
                    text: root.live.questionText
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    font: { Appearance.revision; return Appearance.font("callout", "bold") }
                    color: BrutalPalette.foreground
                }
            }
        }

        // The choices: one line when their natural widths fit, else a column.
        GridLayout {
            id: choiceGrid
            objectName: "questionChoices"
            visible: root.choices.length > 0
            readonly property real naturalWidth: {
                let sum = 0
                for (let i = 0; i < choiceButtons.count; ++i) {
                    const item = choiceButtons.itemAt(i)
                    if (item) sum += item.implicitWidth
                }
                return sum + 6 * Math.max(0, choiceButtons.count - 1)
            }
            readonly property bool oneLine: naturalWidth <= column.width
            columns: oneLine ? Math.max(1, root.choices.length) : 1
            columnSpacing: 6
            rowSpacing: 6
            Repeater {
                id: choiceButtons
                model: root.choices
                delegate: BrutalButton {
                    id: choice
                    required property var modelData
                    required property int index
                    objectName: "choiceButton"
                    controlSize: "small"
                    kind: "secondary"
                    text: modelData.title
                    ToolTip.visible: hovered
                    ToolTip.text: modelData.help
                    onClicked: root.live.answerChoice(modelData.title)
                    Shortcut {
                        sequence: "Alt+" + choice.modelData.digit
                        enabled: choice.modelData.digit > 0
                        onActivated: root.live.answerChoice(choice.modelData.title)
                    }
                }
            }
        }

        RowLayout {
            spacing: 8
            TextField {
                id: field
                objectName: "answerField"
                visible: root.live.allowsOther
                Layout.fillWidth: true
                placeholderText: root.live.answerPlaceholder
                font: { Appearance.revision; return Appearance.font("callout") }
                onAccepted: root.live.answerTyped(text)
            }
            BrutalButton {
                objectName: "answerButton"
                visible: root.live.allowsOther
                controlSize: "small"
                kind: "primary"
                text: qsTr("Answer")
                enabled: root.live.canAnswer(field.text)
                onClicked: root.live.answerTyped(field.text)
            }
            Item { Layout.fillWidth: !root.live.allowsOther; Layout.minimumWidth: 0 }
            BrutalButton {
                objectName: "skipQuestionButton"
                controlSize: "small"
                kind: "secondary"
                text: qsTr("Skip")
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Let the agent go on without an answer")
                onClicked: root.live.skipQuestion()
            }
        }
    }
}
