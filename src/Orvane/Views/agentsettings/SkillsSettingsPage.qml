// The Skills page: the skill places, the slash commands and the skills found
// in them, the folder openers and the delete confirmation of own skills.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Empty
import Orvane.Views.Settings
import Orvane.Views.AgentSettings

SettingsPageFrame {
    id: page
    objectName: "skillsSettingsPage"
    required property SkillsSettingsModel model
    readonly property var v: model.view

    Component.onCompleted: model.refresh()

    SettingsGroup {
        header: "Skill folders"
        Repeater {
            model: page.v.places
            RowLayout {
                id: placeRow
                required property var modelData
                Layout.fillWidth: true
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        text: placeRow.modelData.title
                        textFormat: Text.PlainText
                        font: { Appearance.revision; return Appearance.font("body") }
                        color: BrutalPalette.foreground
                    }
                    SettingsCaption { text: placeRow.modelData.subtitle }
                }
                BrutalSwitch {
                    checked: placeRow.modelData.on
                    Accessible.name: placeRow.modelData.title
                    onToggled: page.model.setPlaceEnabled(placeRow.modelData.title, checked)
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            BrutalButton {
                objectName: "openSkillsFolder"
                text: "Open Skills Folder"
                kind: "secondary"
                controlSize: "small"
                onClicked: page.model.openSkillsFolder()
            }
            Item { Layout.fillWidth: true }
            BrutalButton {
                visible: page.v.canCreate
                text: "Create from Session\u2026"
                kind: "secondary"
                controlSize: "small"
                onClicked: page.model.createSkill()
            }
            BrutalButton {
                visible: page.v.canInstall
                text: "Install Skill\u2026"
                controlSize: "small"
                onClicked: page.model.installSkill()
            }
        }
        SettingsCaption { text: "Skills are SKILL.md folders loaded on demand so the prompt stays within 1,500 tokens. Type @skill: in the composer to force-load one." }
    }

    SettingsGroup {
        header: page.v.commandsTitle
        Repeater {
            model: page.v.commands
            RowLayout {
                id: commandRow
                required property var modelData
                Layout.fillWidth: true
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        text: commandRow.modelData.title
                        textFormat: Text.PlainText
                        font: { Appearance.revision; return Appearance.font("body", "", "monospaced") }
                        color: BrutalPalette.foreground
                    }
                    SettingsCaption { text: commandRow.modelData.detail; maximumLineCount: 1; elide: Text.ElideRight }
                }
                BrutalGhostButton {
                    text: "Show"
                    Accessible.name: commandRow.modelData.showLabel
                    onClicked: page.model.revealFile(commandRow.modelData.file)
                }
            }
        }
        BrutalButton {
            objectName: "openCommandsFolder"
            text: "Open Commands Folder"
            kind: "secondary"
            controlSize: "small"
            onClicked: page.model.openCommandsFolder()
        }
        SettingsCaption { text: "A Markdown file named review.md in this folder, or in a project's .agents/commands, becomes /review: typing it sends the file's text. $ARGUMENTS stands for what you type after the name, $1 and $2 for its words. A tools: line at the top of the file limits the turn the command starts to those tools, and a model: line runs that turn with one of your installed models, then goes back. Commands in Claude Code's folders appear when those folders are turned on above." }
    }

    SettingsGroup {
        objectName: "agentsSection"
        header: page.v.agentsTitle
        Repeater {
            model: page.v.agents
            RowLayout {
                id: agentRow
                required property var modelData
                Layout.fillWidth: true
                AgentAvatar {
                    objectName: "agentRowAvatar"
                    Layout.alignment: Qt.AlignVCenter
                    avatar: agentRow.modelData.avatar
                    folder: agentRow.modelData.avatarFolder
                    size: 16
                    fallback: "\u{1F916}"
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        text: agentRow.modelData.name
                        textFormat: Text.PlainText
                        font: { Appearance.revision; return Appearance.font("body", "", "monospaced") }
                        color: BrutalPalette.foreground
                    }
                    SettingsCaption { text: agentRow.modelData.detail; maximumLineCount: 1; elide: Text.ElideRight }
                }
                BrutalGhostButton {
                    visible: page.v.canStartSession
                    text: "New Session"
                    Accessible.name: "Start a coding session as the agent " + agentRow.modelData.name
                    onClicked: page.model.startSession(agentRow.modelData.name)
                }
                BrutalGhostButton {
                    visible: agentRow.modelData.editable
                    text: "Edit"
                    Accessible.name: "Edit the agent " + agentRow.modelData.name
                    onClicked: page.model.editAgent(agentRow.modelData.name)
                }
                BrutalGhostButton {
                    visible: page.v.canExport
                    text: "Export"
                    Accessible.name: "Export the agent " + agentRow.modelData.name + " as a file to share"
                    onClicked: page.model.exportAgent(agentRow.modelData.name)
                }
                BrutalGhostButton {
                    text: "Show"
                    Accessible.name: "Show the file for the agent " + agentRow.modelData.name
                    onClicked: page.model.revealFile(agentRow.modelData.file)
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            BrutalButton {
                objectName: "openAgentsFolder"
                text: "Open Agents Folder"
                kind: "secondary"
                controlSize: "small"
                onClicked: page.model.openAgentsFolder()
            }
            Item { Layout.fillWidth: true }
            BrutalButton {
                visible: page.v.canNewAgent
                text: "New Agent\u2026"
                controlSize: "small"
                onClicked: page.model.newAgent()
            }
        }
        SettingsCaption { objectName: "agentsHelp"; text: "A Markdown file named reviewer.md in this folder, or in a project's .agents/agents, becomes an agent: its text is added to the coding agent's instructions. A first line block with tools: read_file, search, git_diff limits it to those tools; without it the agent keeps every tool. A line model: gemma makes Orvane load that model when you pick the agent, if exactly one of your models has that in its name, and go back to your model when you leave the agent. An agent can only take tools away: approvals, plan mode and the shell setting still apply. Pick one in a coding session with the Agent menu or /agent reviewer. The coding agent can also hand a read-only question to one of your agents by itself and get its report back; ask it to, as in \u201Chave the reviewer look at the login code\u201D." }
    }

    SettingsGroup {
        header: page.v.skillsTitle
        SettingsCaption {
            objectName: "noSkillsCaption"
            visible: page.v.skills.length === 0
            text: "No skills found in your configured folders yet. Create one from a session or install a SKILL.md from a URL."
        }
        Repeater {
            model: page.v.skills
            RowLayout {
                id: skillRow
                required property var modelData
                Layout.fillWidth: true
                spacing: 10
                opacity: skillRow.modelData.opacity
                BrutalSwitch {
                    Layout.alignment: Qt.AlignTop
                    checked: skillRow.modelData.switchOn
                    enabled: skillRow.modelData.switchEnabled
                    Accessible.name: skillRow.modelData.name
                    onToggled: page.model.setSkillOn(skillRow.modelData.name, checked)
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 3
                    RowLayout {
                        spacing: 6
                        Text {
                            text: skillRow.modelData.name
                            textFormat: Text.PlainText
                            font: { Appearance.revision; return Appearance.font("callout", "semibold") }
                            color: BrutalPalette.foreground
                        }
                        Rectangle {
                            implicitWidth: badge.implicitWidth + 12
                            implicitHeight: badge.implicitHeight + 2
                            radius: height / 2
                            color: skillRow.modelData.own ? BrutalPalette.muted : Qt.alpha(BrutalPalette.warning, 0.2)
                            Text {
                                id: badge
                                anchors.centerIn: parent
                                text: skillRow.modelData.badge
                                font: { Appearance.revision; return Appearance.font("caption2", "semibold") }
                                color: BrutalPalette.foreground
                            }
                        }
                        Text {
                            visible: skillRow.modelData.files !== ""
                            text: skillRow.modelData.files
                            font: { Appearance.revision; return Appearance.font("caption2", "medium") }
                            color: BrutalPalette.mutedForeground
                        }
                    }
                    SettingsCaption { text: skillRow.modelData.description; maximumLineCount: 2; elide: Text.ElideRight }
                }
                SymbolGhostButton {
                    objectName: "revealSkill"
                    symbol: "folder"
                    Accessible.name: "Show " + skillRow.modelData.name + " in Files"
                    ToolTip.visible: hovering
                    ToolTip.text: "Show in Files"
                    onClicked: page.model.revealFile(skillRow.modelData.file)
                }
                SymbolGhostButton {
                    objectName: "deleteSkill"
                    visible: skillRow.modelData.deletable
                    symbol: "trash"
                    symbolColour: BrutalPalette.danger
                    Accessible.name: "Delete " + skillRow.modelData.name
                    ToolTip.visible: hovering
                    ToolTip.text: "Delete skill"
                    onClicked: page.model.requestDelete(skillRow.modelData.id)
                }
            }
        }
        SettingsCaption { objectName: "skillsError"; tone: "danger"; text: page.v.errorMessage }
    }

    Dialog {
        objectName: "deleteSkillDialog"
        readonly property bool asked: page.v.pendingDelete === true
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        onAskedChanged: asked ? open() : close()
        title: page.v.pendingTitle
        standardButtons: Dialog.Cancel
        onRejected: page.model.cancelDelete()
        onClosed: if (asked) page.model.cancelDelete()
        ColumnLayout {
            Label { text: "This removes the skill folder from Orvane's skills directory. It can't be undone."; wrapMode: Text.Wrap }
            BrutalButton {
                text: "Delete Skill"
                kind: "destructive"
                controlSize: "small"
                onClicked: page.model.confirmDelete()
            }
        }
    }
}
