// The create-skill sheet's content, 560 × 460: the name, the SKILL.md text
// (from the template or drafted from the conversation) and Save Skill.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.AgentSettings

Rectangle {
    id: root
    objectName: "createSkillSheet"
    required property CreateSkillSheetModel sheet
    readonly property font captionFont: { Appearance.revision; return Appearance.font("caption") }

    implicitWidth: 560
    implicitHeight: 460
    color: BrutalPalette.background

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    objectName: "createSkillTitle"
                    text: "Create Skill"
                    textFormat: Text.PlainText
                    font: { Appearance.revision; return Appearance.font("title3", "bold") }
                    color: BrutalPalette.foreground
                }
                Text {
                    Layout.fillWidth: true
                    text: "Review and edit the SKILL.md before saving to Orvane's skills folder."
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: root.captionFont
                    color: BrutalPalette.mutedForeground
                }
            }
            BrutalButton {
                id: draftButton
                objectName: "draftFromSession"
                visible: root.sheet.canDraft
                enabled: !root.sheet.drafting
                kind: "secondary"
                controlSize: "small"
                text: "Draft from Session"
                onClicked: root.sheet.startDraft()
                // The stars and the label, or a small spinner while drafting.
                // (No ids under the deferred content item: the label row is
                // its first child.)
                contentItem: Item {
                    implicitWidth: children[0].implicitWidth
                    implicitHeight: children[0].implicitHeight
                    Row {
                        anchors.centerIn: parent
                        spacing: 5
                        opacity: root.sheet.drafting ? 0 : 1
                        Symbol { anchors.verticalCenter: parent.verticalCenter; symbol: "sparkles"; colour: draftButton.labelColor; size: 12 }
                        Text {
                            text: draftButton.text
                            font: draftButton.font
                            color: draftButton.labelColor
                        }
                    }
                    BusyIndicator {
                        objectName: "draftingIndicator"
                        anchors.centerIn: parent
                        visible: root.sheet.drafting
                        running: visible
                        implicitWidth: 16
                        implicitHeight: 16
                    }
                }
            }
        }

        TextField {
            id: nameField
            objectName: "skillNameField"
            Layout.fillWidth: true
            Accessible.name: "Skill name (kebab-case)"
            placeholderText: "e.g. release-notes"
            text: root.sheet.name
            onTextEdited: root.sheet.setName(text)
            font: { Appearance.revision; return Appearance.font("body") }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 260
            radius: 12
            color: "transparent"
            border.width: 1
            border.color: Qt.alpha(BrutalPalette.ink, 0.25)
            ScrollView {
                anchors.fill: parent
                anchors.margins: 4
                TextArea {
                    objectName: "skillContentEditor"
                    Accessible.name: "SKILL.md contents"
                    // Shown as typed or downloaded, never as markup.
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.Wrap
                    background: null
                    text: root.sheet.content
                    onTextChanged: if (text !== root.sheet.content) root.sheet.setContent(text)
                    font: { Appearance.revision; return Appearance.font("body", "", "monospaced") }
                    color: BrutalPalette.foreground
                }
            }
        }

        Text {
            objectName: "createSkillError"
            Layout.fillWidth: true
            visible: root.sheet.errorMessage.length > 0
            text: root.sheet.errorMessage
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: root.captionFont
            color: BrutalPalette.danger
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Item { Layout.fillWidth: true }
            BrutalButton {
                objectName: "cancelCreateSkill"
                kind: "secondary"
                text: "Cancel"
                onClicked: root.sheet.cancel()
            }
            BrutalButton {
                objectName: "saveSkill"
                kind: "primary"
                text: "Save Skill"
                enabled: root.sheet.canSave
                onClicked: root.sheet.save()
            }
        }
    }
}
