// The install-skill sheet's content, 580 × 460: an address, Fetch, and the
// downloaded SKILL.md in full under a warning before Install Skill writes it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.AgentSettings

Rectangle {
    id: root
    objectName: "installSkillSheet"
    required property InstallSkillSheetModel sheet
    readonly property font captionFont: { Appearance.revision; return Appearance.font("caption") }

    implicitWidth: 580
    implicitHeight: 460
    color: BrutalPalette.background

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        Text {
            objectName: "installSkillTitle"
            text: "Install Skill from URL"
            textFormat: Text.PlainText
            font: { Appearance.revision; return Appearance.font("title3", "bold") }
            color: BrutalPalette.foreground
        }
        Text {
            Layout.fillWidth: true
            text: "Paste a GitHub repository/folder URL or a direct SKILL.md URL. Nothing is installed until you review the full contents."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: root.captionFont
            color: BrutalPalette.mutedForeground
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            TextField {
                objectName: "skillAddressField"
                Layout.fillWidth: true
                Accessible.name: "Skill address"
                placeholderText: "https://github.com/owner/repo or \u2026/SKILL.md"
                text: root.sheet.urlText
                onTextEdited: root.sheet.setURLText(text)
                onAccepted: root.sheet.fetch()
                font: { Appearance.revision; return Appearance.font("body") }
            }
            BrutalButton {
                objectName: "fetchSkill"
                kind: "secondary"
                text: root.sheet.fetching ? "Fetching\u2026" : "Fetch"
                enabled: root.sheet.canFetch
                onClicked: root.sheet.fetch()
            }
        }

        Text {
            objectName: "installSkillError"
            Layout.fillWidth: true
            visible: root.sheet.errorMessage.length > 0
            text: root.sheet.errorMessage
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: root.captionFont
            color: BrutalPalette.danger
        }

        ColumnLayout {
            objectName: "stagedSkill"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: root.sheet.hasStaged
            spacing: 6
            RowLayout {
                spacing: 6
                Symbol { symbol: "exclamationmark.triangle.fill"; colour: BrutalPalette.warning; size: 12 }
                Text {
                    Layout.fillWidth: true
                    text: "Third-party skill \u2014 review carefully. Skills are instructions added to the model's prompt."
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: { Appearance.revision; return Appearance.font("caption", "semibold") }
                    color: BrutalPalette.foreground
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Text {
                    objectName: "stagedSkillName"
                    text: root.sheet.stagedName
                    textFormat: Text.PlainText
                    font: { Appearance.revision; return Appearance.font("callout", "bold") }
                    color: BrutalPalette.foreground
                }
                Item { Layout.fillWidth: true }
                Text {
                    Layout.maximumWidth: 360
                    text: root.sheet.stagedAddress
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                    font: { Appearance.revision; return Appearance.font("caption2", "medium") }
                    color: BrutalPalette.mutedForeground
                }
            }
            Rectangle {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 220
                radius: 12
                color: BrutalPalette.card
                border.width: 1
                border.color: Qt.alpha(BrutalPalette.ink, 0.2)
                clip: true
                ScrollView {
                    anchors.fill: parent
                    ScrollBar.vertical.policy: ScrollBar.AlwaysOn
                    TextArea {
                        objectName: "stagedSkillContent"
                        readOnly: true
                        // Shown as typed or downloaded, never as markup.
                        textFormat: TextEdit.PlainText
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        padding: 8
                        rightPadding: 20
                        background: null
                        text: root.sheet.stagedContent
                        font: { Appearance.revision; return Appearance.font("callout", "", "monospaced") }
                        color: BrutalPalette.foreground
                    }
                }
            }
        }
        Item { Layout.fillHeight: true; visible: !root.sheet.hasStaged }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Item { Layout.fillWidth: true }
            BrutalButton {
                objectName: "cancelInstallSkill"
                kind: "secondary"
                text: "Cancel"
                onClicked: root.sheet.cancel()
            }
            BrutalButton {
                objectName: "installStagedSkill"
                kind: "primary"
                text: "Install Skill"
                enabled: root.sheet.hasStaged
                onClicked: root.sheet.install()
            }
        }
    }
}
