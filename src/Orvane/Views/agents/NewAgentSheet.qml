// The new-agent sheet's content, 580 wide: describe the agent for the loaded
// model to draft, or start from a template, a blank agent or a shared agent
// file. Every start is handed to the opener, which opens the agent editor.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Empty
import Orvane.Views.Agents

Rectangle {
    id: root
    objectName: "newAgentSheet"
    required property NewAgentSheetModel sheet
    readonly property font captionFont: { Appearance.revision; return Appearance.font("caption") }

    implicitWidth: 580
    implicitHeight: column.implicitHeight + 36
    color: BrutalPalette.background

    ColumnLayout {
        id: column
        x: 18
        y: 18
        width: parent.width - 36
        spacing: 14

        Text {
            objectName: "newAgentTitle"
            text: "New Agent"
            textFormat: Text.PlainText
            font: { Appearance.revision; return Appearance.font("title3", "bold") }
            color: BrutalPalette.foreground
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            Text {
                text: "Describe it"
                textFormat: Text.PlainText
                font: { Appearance.revision; return Appearance.font("headline", "bold") }
                color: BrutalPalette.foreground
            }
            Text {
                objectName: "newAgentExplanation"
                Layout.fillWidth: true
                text: root.sheet.explanation
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: root.captionFont
                color: BrutalPalette.mutedForeground
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 96
                radius: 12
                color: BrutalPalette.card
                border.width: 1
                border.color: Qt.alpha(BrutalPalette.ink, 0.25)
                ScrollView {
                    anchors.fill: parent
                    anchors.margins: 4
                    TextArea {
                        id: descriptionEditor
                        objectName: "descriptionEditor"
                        Accessible.name: "Describe the agent"
                        enabled: !root.sheet.drafting
                        wrapMode: TextEdit.Wrap
                        background: null
                        text: root.sheet.description
                        onTextChanged: if (text !== root.sheet.description) root.sheet.setDescription(text)
                        font: { Appearance.revision; return Appearance.font("body") }
                        color: BrutalPalette.foreground
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                BusyIndicator {
                    objectName: "draftingIndicator"
                    visible: root.sheet.statusKind === "drafting"
                    running: visible
                    implicitWidth: 18
                    implicitHeight: 18
                }
                Text {
                    objectName: "newAgentStatus"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: root.sheet.statusText
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    font: root.captionFont
                    color: root.sheet.statusKind === "error" ? BrutalPalette.danger : BrutalPalette.mutedForeground
                }
                Item { Layout.fillWidth: true; visible: root.sheet.statusText.length === 0 }
                BrutalButton {
                    objectName: "stopDraft"
                    visible: root.sheet.drafting
                    kind: "secondary"
                    controlSize: "small"
                    text: "Stop"
                    onClicked: root.sheet.stopDraft()
                }
                BrutalButton {
                    objectName: "draftAgent"
                    kind: "primary"
                    controlSize: "small"
                    text: "Draft Agent"
                    enabled: root.sheet.canDraft
                    onClicked: root.sheet.startDraft()
                }
            }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Qt.alpha(BrutalPalette.ink, 0.25) }

        Text {
            text: "Or start from a template"
            textFormat: Text.PlainText
            font: { Appearance.revision; return Appearance.font("headline", "bold") }
            color: BrutalPalette.foreground
        }
        GridLayout {
            objectName: "templateGrid"
            Layout.fillWidth: true
            columns: 2
            columnSpacing: 8
            rowSpacing: 8
            Repeater {
                model: root.sheet.templates
                delegate: AbstractButton {
                    id: card
                    required property int index
                    required property var modelData
                    objectName: "template_" + card.modelData.name
                    Layout.fillWidth: true
                    Layout.preferredWidth: 10
                    implicitHeight: Math.max(54, contentItem.implicitHeight + 16)
                    Accessible.name: card.modelData.accessible
                    onClicked: root.sheet.chooseTemplate(card.index)
                    background: Rectangle {
                        radius: 8
                        color: Qt.alpha(BrutalPalette.muted, card.down ? 0.8 : 0.5)
                    }
                    // The face row's height, for the card's (no ids under a
                    // deferred content item: the row is its one child).
                    contentItem: Item {
                        implicitHeight: children[0].implicitHeight
                        RowLayout {
                            x: 8
                            y: 8
                            width: parent.width - 16
                            spacing: 8
                            AgentAvatar {
                                Layout.alignment: Qt.AlignTop
                                avatar: card.modelData.avatar
                                size: 22
                                fallback: "\u{1F916}"
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                Layout.alignment: Qt.AlignTop
                                spacing: 2
                                Text {
                                    text: card.modelData.name
                                    textFormat: Text.PlainText
                                    font: { Appearance.revision; return Appearance.font("callout", "semibold") }
                                    color: BrutalPalette.foreground
                                }
                                Text {
                                    Layout.fillWidth: true
                                    text: card.modelData.description
                                    textFormat: Text.PlainText
                                    wrapMode: Text.Wrap
                                    maximumLineCount: 2
                                    elide: Text.ElideRight
                                    font: root.captionFont
                                    color: BrutalPalette.mutedForeground
                                }
                            }
                        }
                    }
                }
            }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Qt.alpha(BrutalPalette.ink, 0.25) }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            BrutalButton {
                objectName: "openAgentFile"
                kind: "secondary"
                controlSize: "small"
                text: "Open Agent File…"
                onClicked: root.sheet.openAgentFile()
            }
            BrutalButton {
                objectName: "blankAgent"
                kind: "secondary"
                controlSize: "small"
                text: "Blank Agent"
                onClicked: root.sheet.chooseBlank()
            }
            Item { Layout.fillWidth: true }
            BrutalGhostButton {
                objectName: "cancelNewAgent"
                text: "Cancel"
                onClicked: root.sheet.cancel()
            }
        }
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        // Return in the description is a new line.
        enabled: root.visible && root.sheet.canDraft && !descriptionEditor.activeFocus
        onActivated: root.sheet.startDraft()
    }
}
