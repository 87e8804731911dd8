// The Coding page: permissions, delegation limits (while delegation is on),
// tool approvals, small models, the commands that run without asking, the
// environment of commands, hooks and the limits that apply to commands.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Settings
import Orvane.Views.AgentSettings

SettingsPageFrame {
    id: page
    objectName: "agentSettingsPage"
    required property AgentSettingsModel model
    readonly property var v: model.view
    readonly property var d: v.delegationSection || ({})
    readonly property var a: v.approvals || ({})
    readonly property font mono: { Appearance.revision; return Appearance.font("body", "", "monospaced") }

    Component.onCompleted: model.refresh()

    SettingsGroup {
        objectName: "permissionsSection"
        header: "Permissions"
        SettingsRow {
            label: "When the model wants to change files"
            SettingsPicker {
                objectName: "permissionMode"
                model: ["Ask every time", "Apply edits automatically", "Model decides (Experimental)"]
                currentIndex: page.v.permissionIndex
                onChosen: index => page.model.setPermissionMode(index)
            }
        }
        SettingsCaption { objectName: "permissionText"; text: page.v.permissionText }
        SettingsToggle {
            objectName: "sandbox"
            label: "Run commands in a sandbox"
            checked: page.v.sandbox
            onToggledTo: on => page.model.setSandbox(on)
        }
        SettingsCaption { objectName: "sandboxLine"; text: page.v.sandboxLine }
        SettingsToggle {
            objectName: "blockNetwork"
            label: "Block the internet for commands"
            checked: page.v.blockNetwork
            enabled: page.v.blockNetworkEnabled
            onToggledTo: on => page.model.setBlockNetwork(on)
        }
        SettingsCaption { text: "Commands can reach only this computer (localhost). Package installs and git push will fail while this is on." }
        SettingsToggle {
            objectName: "delegation"
            label: "Let the agent hand work to sub-agents"
            checked: page.v.delegation
            onToggledTo: on => page.model.setDelegation(on)
        }
        SettingsCaption { text: "Adds a tool the agent can use to give one piece of work to a sub-agent, which can change files and run commands. The sub-agent works under the same rules: it asks you before each change and command exactly as the agent does, its changes join the same checkpoint, and it never has a tool the agent does not have. It takes extra time and is not offered to models that use the short prompt." }
        SettingsToggle {
            objectName: "readOtherSessions"
            label: "Allow agents to read other sessions"
            checked: page.v.readOtherSessions
            onToggledTo: on => page.model.setReadOtherSessions(on)
        }
        SettingsCaption { text: "Lets the coding agent use read_session on threads outside the current project when referenced with @session:." }
    }

    SettingsGroup {
        objectName: "delegationSection"
        visible: page.v.delegation === true
        header: "Delegation"
        SettingsToggle {
            objectName: "anyAgent"
            visible: page.d.showAnyAgent === true
            label: "Any of my agents may take work"
            checked: page.d.anyAgent === true
            onToggledTo: on => page.model.setAnyAgent(on)
        }
        Repeater {
            model: page.d.showAnyAgent ? page.d.agentRows : []
            SettingsToggle {
                id: agentToggle
                required property var modelData
                Layout.leftMargin: 16
                label: agentToggle.modelData.name
                checked: agentToggle.modelData.on
                onToggledTo: on => page.model.setAgentAllowed(agentToggle.modelData.name, on)
            }
        }
        SettingsStepper { objectName: "longestReply"; label: page.d.longestReply || ""; onStepped: dir => page.model.stepLongestReply(dir) }
        SettingsStepper { objectName: "toolCalls"; label: page.d.toolCalls || ""; onStepped: dir => page.model.stepToolCalls(dir) }
        SettingsStepper { objectName: "minutes"; label: page.d.minutes || ""; onStepped: dir => page.model.stepMinutes(dir) }
        SettingsStepper { objectName: "concurrent"; label: page.d.concurrent || ""; onStepped: dir => page.model.stepConcurrent(dir) }
        SettingsToggle {
            objectName: "swapModels"
            label: "Swap models if needed"
            checked: page.d.swapModels === true
            onToggledTo: on => page.model.setSwapModels(on)
        }
        SettingsCaption { text: "When an agent's own model does not fit in memory next to the session's, Orvane unloads other models nothing is using to make room. Off, the sub-agent works with the session's model instead. Time spent waiting for your approval does not count against the time limit." }
    }

    SettingsGroup {
        objectName: "toolApprovals"
        header: "Tool approvals"
        SettingsRow {
            label: "Rules for"
            SettingsPicker {
                objectName: "rulesFor"
                model: page.a.agentItems || []
                currentIndex: page.a.agentIndex === undefined ? 0 : page.a.agentIndex
                onChosen: index => page.model.setRulesFor(index)
            }
        }
        Repeater {
            model: page.a.rows || []
            RowLayout {
                id: ruleRow
                required property var modelData
                Layout.fillWidth: true
                Text {
                    Layout.fillWidth: true
                    text: ruleRow.modelData.key
                    textFormat: Text.PlainText
                    font: page.mono
                    color: BrutalPalette.foreground
                }
                SettingsPicker {
                    implicitWidth: 150
                    model: page.a.kinds
                    currentIndex: ruleRow.modelData.kindIndex
                    Accessible.name: "Rule for " + ruleRow.modelData.key
                    onChosen: index => page.model.setToolRule(ruleRow.modelData.key, index)
                }
                BrutalGhostButton {
                    text: "\u2212"
                    Accessible.name: "Remove the rule for " + ruleRow.modelData.key
                    ToolTip.visible: hovering
                    ToolTip.text: "Remove"
                    onClicked: page.model.removeToolRule(ruleRow.modelData.key)
                }
            }
        }
        SettingsRow {
            objectName: "fileRules"
            visible: (page.a.fileRules || "") !== ""
            label: "From the agent's file"
            TextEdit {
                readOnly: true
                selectByMouse: true
                text: page.a.fileRules || ""
                font: { Appearance.revision; return Appearance.font("callout", "", "monospaced") }
                color: BrutalPalette.foreground
            }
        }
        RowLayout {
            Layout.fillWidth: true
            BrutalField {
                objectName: "newTool"
                Layout.fillWidth: true
                placeholderText: "Tool, e.g. run_command or github__*"
                font: page.mono
                text: page.a.newTool || ""
                onTextEdited: page.model.setNewTool(text)
                onAccepted: page.model.addToolRule()
            }
            SettingsPicker {
                objectName: "newRule"
                implicitWidth: 150
                model: page.a.kinds || []
                currentIndex: page.a.newRuleIndex === undefined ? 1 : page.a.newRuleIndex
                Accessible.name: "Rule"
                onChosen: index => page.model.setNewRule(index)
            }
            BrutalButton {
                objectName: "addToolRule"
                text: "Add"
                kind: "secondary"
                controlSize: "small"
                enabled: page.a.canAdd === true
                onClicked: page.model.addToolRule()
            }
        }
        SettingsCaption { text: "\u201CAlways allow\u201D runs a tool without asking, but deletes and anything with a warning still ask. \u201CAsk\u201D asks even when edits apply automatically. \u201CDeny\u201D never runs it, and the model is told why. A project's .agents/settings.json can add Ask and Deny rules; an agent's own rules win over the project's, which win over these for every agent." }
    }

    SettingsGroup {
        header: "Small models"
        SettingsRow {
            label: "Tool calls written as text"
            SettingsPicker {
                objectName: "textToolCalls"
                model: ["Automatic", "Always", "Never"]
                currentIndex: page.v.textToolCallsIndex
                onChosen: index => page.model.setTextToolCalls(index)
            }
        }
        SettingsCaption { text: "For models whose chat template has no tool support (Gemma, Phi and others): Orvane describes the tools in the prompt and reads the calls from the reply. Automatic uses this only for models not marked \u201CTools\u201D." }
        SettingsToggle {
            objectName: "textCallGrammar"
            label: "Keep text tool calls well formed"
            checked: page.v.textCallGrammar
            onToggledTo: on => page.model.setTextCallGrammar(on)
        }
        SettingsCaption { text: "With a GGUF model that writes its tool calls as text, Orvane gives the engine a grammar: a call must name a real tool and carry complete arguments, so it cannot come back cut off or misspelt. MLX models do not have this." }
        SettingsRow {
            label: "Short prompt and tool list"
            SettingsPicker {
                objectName: "shortPrompt"
                model: ["Automatic", "Always", "Never"]
                currentIndex: page.v.shortPromptIndex
                onChosen: index => page.model.setShortPrompt(index)
            }
        }
        SettingsCaption { text: "Gives the model shorter instructions and only the eight file and command tools, which leaves a small model more room and fewer ways to go wrong. Automatic uses this for models under 3 GB, contexts under 16k and models using text tool calls." }
    }

    SettingsGroup {
        header: "Commands that run without asking"
        Repeater {
            model: page.v.allowList
            SettingsListRow {
                required property string modelData
                text: modelData
                removeLabel: "Remove " + modelData
                onRemoveClicked: page.model.removeAllowListEntry(modelData)
            }
        }
        RowLayout {
            Layout.fillWidth: true
            BrutalField {
                objectName: "newCommand"
                Layout.fillWidth: true
                placeholderText: "Command prefix, e.g. python3 -m unittest"
                font: page.mono
                text: page.v.newCommand
                onTextEdited: page.model.setNewCommand(text)
                onAccepted: page.model.addAllowListEntry()
            }
            BrutalButton {
                objectName: "addCommand"
                text: "Add"
                kind: "secondary"
                controlSize: "small"
                enabled: page.v.canAddCommand
                onClicked: page.model.addAllowListEntry()
            }
        }
        SettingsCaption { text: "Commands starting with these run without asking in \u201CApply edits automatically\u201D. Anything on the deny list still asks or is refused." }
    }

    SettingsGroup {
        header: "Environment variables"
        Repeater {
            model: page.v.environment
            SettingsListRow {
                required property var modelData
                text: modelData.text
                removeLabel: "Remove " + modelData.name
                onRemoveClicked: page.model.removeEnvironmentVariable(modelData.name)
            }
        }
        RowLayout {
            Layout.fillWidth: true
            BrutalField {
                objectName: "newKey"
                Layout.maximumWidth: 160
                implicitWidth: 160
                placeholderText: "NAME"
                font: page.mono
                text: page.v.newKey
                onTextEdited: page.model.setNewKey(text)
            }
            BrutalField {
                objectName: "newValue"
                Layout.fillWidth: true
                placeholderText: "value"
                font: page.mono
                text: page.v.newValue
                onTextEdited: page.model.setNewValue(text)
                onAccepted: page.model.addEnvironmentVariable()
            }
            BrutalButton {
                objectName: "addVariable"
                text: "Add"
                kind: "secondary"
                controlSize: "small"
                enabled: page.v.newKeyIsValid
                onClicked: page.model.addEnvironmentVariable()
            }
        }
        SettingsCaption { text: "Commands get only PATH (the one your login shell sets up), HOME, LANG and TERM, plus these. A PATH added here replaces it. Don't put secrets here: the model can read the environment." }
    }

    SettingsGroup {
        header: "Hooks"
        Repeater {
            model: page.v.hooks
            RowLayout {
                id: hookRow
                required property var modelData
                Layout.fillWidth: true
                spacing: 8
                BrutalSwitch {
                    checked: hookRow.modelData.enabled
                    Accessible.name: "Use this hook"
                    onToggled: page.model.setHookEnabled(hookRow.modelData.id, checked)
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        Layout.fillWidth: true
                        text: hookRow.modelData.command
                        elide: Text.ElideMiddle
                        textFormat: Text.PlainText
                        font: page.mono
                        color: BrutalPalette.foreground
                    }
                    SettingsCaption { text: hookRow.modelData.title }
                }
                BrutalGhostButton {
                    text: "\u2212"
                    Accessible.name: "Remove hook " + hookRow.modelData.command
                    ToolTip.visible: hovering
                    ToolTip.text: "Remove"
                    onClicked: page.model.removeHook(hookRow.modelData.id)
                }
            }
        }
        SettingsRow {
            label: "When"
            SettingsPicker {
                objectName: "newHookEvent"
                model: ["Before a tool runs", "After a tool succeeds", "When the agent finishes"]
                currentIndex: page.v.newHookEventIndex
                onChosen: index => page.model.setNewHookEvent(index)
            }
        }
        BrutalField {
            objectName: "newHookTools"
            Layout.fillWidth: true
            visible: page.v.showHookTools
            placeholderText: "Tools, e.g. edit_file, write_file (empty for all)"
            font: page.mono
            text: page.v.newHookTools
            onTextEdited: page.model.setNewHookTools(text)
        }
        RowLayout {
            Layout.fillWidth: true
            BrutalField {
                objectName: "newHookCommand"
                Layout.fillWidth: true
                placeholderText: "Command, e.g. prettier \"$ORVANE_TOOL_PATH\""
                font: page.mono
                text: page.v.newHookCommand
                onTextEdited: page.model.setNewHookCommand(text)
                onAccepted: page.model.addHook()
            }
            BrutalButton {
                objectName: "addHook"
                text: "Add"
                kind: "secondary"
                controlSize: "small"
                enabled: page.v.canAddHook
                onClicked: page.model.addHook()
            }
        }
        SettingsCaption { text: "Your own commands, run in the project folder around the agent's work. A \u201Cbefore\u201D hook that exits with anything but 0 stops that tool call and the agent is told what the hook printed. What an \u201Cafter\u201D hook prints is added to the tool's result, so a formatter or linter can report back. Hooks get ORVANE_TOOL_NAME, ORVANE_TOOL_PATH, ORVANE_TOOL_COMMAND, ORVANE_TOOL_ARGUMENTS and ORVANE_PROJECT_DIR, run without asking, stop after 30 seconds, and use the sandbox when it is on." }
    }

    SettingsGroup {
        header: "Limits"
        Text {
            objectName: "limitsText"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: page.v.limitsText
            font: { Appearance.revision; return Appearance.font("callout") }
            color: BrutalPalette.foreground
        }
    }
}
