// The agent editor's content, 640 × 720: the header (avatar, title, where
// the agent is saved, the context-cost chip), the form's sections and the
// bottom bar; the compare sheet opens over it while a version is compared.
// Every control writes straight into the editor's draft.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvane.Design
import Orvane.Views.Agent
import Orvane.Views.Empty
import Orvane.Views.Agents

Rectangle {
    id: root
    objectName: "agentEditor"
    required property AgentEditorModel editor
    readonly property font captionFont: { Appearance.revision; return Appearance.font("caption") }

    implicitWidth: 640
    implicitHeight: 720
    color: BrutalPalette.background

    // Shows the form's last sections.
    function scrollToEnd() {
        const bar = scroller.ScrollBar.vertical
        bar.position = Math.max(0, 1 - bar.size)
    }

    // A form section: its header above a card holding its rows.
    component FormSection: ColumnLayout {
        id: section
        property string title
        default property alias rows: box.data
        Layout.fillWidth: true
        spacing: 6
        Text {
            objectName: "sectionHeader"
            text: section.title
            textFormat: Text.PlainText
            font: { Appearance.revision; return Appearance.font("subheadline", "semibold") }
            color: BrutalPalette.mutedForeground
        }
        BrutalSurface {
            Layout.fillWidth: true
            implicitHeight: box.implicitHeight + 20
            fill: BrutalPalette.card
            cornerRadius: 10
            lineWidth: 1.5
            ColumnLayout {
                id: box
                x: 12
                y: 10
                width: parent.width - 24
                spacing: 8
            }
        }
    }
    component Caption: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: { Appearance.revision; return Appearance.font("caption") }
        color: BrutalPalette.mutedForeground
    }
    component FieldRow: RowLayout {
        property string label
        Layout.fillWidth: true
        spacing: 10
        Text {
            Layout.preferredWidth: 110
            text: parent.label
            textFormat: Text.PlainText
            font: { Appearance.revision; return Appearance.font("callout") }
            color: BrutalPalette.foreground
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            objectName: "editorHeader"
            Layout.fillWidth: true
            Layout.margins: 16
            spacing: 10
            AgentAvatar {
                objectName: "editorAvatar"
                Layout.alignment: Qt.AlignTop
                avatar: root.editor.avatar
                folder: root.editor.avatarFolder
                imageData: root.editor.avatarImage
                size: 32
                fallback: "\u{1F916}"
            }
            ColumnLayout {
                Layout.alignment: Qt.AlignTop
                spacing: 2
                Text {
                    objectName: "editorTitle"
                    text: root.editor.title
                    textFormat: Text.PlainText
                    font: { Appearance.revision; return Appearance.font("title3", "bold") }
                    color: BrutalPalette.foreground
                }
                Text {
                    objectName: "editorSubtitle"
                    text: root.editor.subtitle
                    textFormat: Text.PlainText
                    font: root.captionFont
                    color: BrutalPalette.mutedForeground
                }
            }
            Item { Layout.fillWidth: true }
            Chip {
                objectName: "costChip"
                Layout.alignment: Qt.AlignTop
                visible: root.editor.showsCost
                text: root.editor.costTitle
                tint: root.editor.showsCost ? root.editor.costTint : BrutalPalette.card
                Accessible.name: root.editor.costAccessible
                HoverHandler { id: chipHover }
                ToolTip.visible: chipHover.hovered
                ToolTip.text: root.editor.costTooltip
            }
        }

        ScrollView {
            id: scroller
            objectName: "editorForm"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true

            ColumnLayout {
                x: 16
                width: scroller.availableWidth - 32
                spacing: 14

                FormSection {
                    title: "Agent"
                    FieldRow {
                        label: "Name"
                        BrutalField {
                            objectName: "nameField"
                            Layout.fillWidth: true
                            enabled: root.editor.nameEnabled
                            placeholderText: "e.g. note-taker"
                            text: root.editor.name
                            onTextEdited: root.editor.setName(text)
                        }
                    }
                    FieldRow {
                        label: "What it's for"
                        BrutalField {
                            objectName: "descriptionField"
                            Layout.fillWidth: true
                            placeholderText: "One line, shown in lists and to other agents"
                            text: root.editor.description
                            onTextEdited: root.editor.setDescription(text)
                        }
                    }
                    FieldRow {
                        label: "Avatar"
                        BrutalField {
                            objectName: "avatarField"
                            Layout.fillWidth: true
                            placeholderText: "An emoji, like \u{1F4DD}"
                            text: root.editor.avatar
                            onTextEdited: root.editor.setAvatar(text)
                        }
                    }
                }

                FormSection {
                    title: "Instructions"
                    TextArea {
                        id: instructionsEditor
                        objectName: "instructionsEditor"
                        Layout.fillWidth: true
                        Layout.minimumHeight: 160
                        Accessible.name: "Instructions"
                        wrapMode: TextEdit.Wrap
                        text: root.editor.instructions
                        onTextChanged: if (text !== root.editor.instructions) root.editor.setInstructions(text)
                        font: { Appearance.revision; return Appearance.font("body", "", "monospaced") }
                        color: BrutalPalette.foreground
                        background: Rectangle { color: BrutalPalette.background; radius: 6; border.width: 1; border.color: Qt.alpha(BrutalPalette.ink, 0.25) }
                    }
                }

                FormSection {
                    title: "Abilities"
                    GridLayout {
                        Layout.fillWidth: true
                        columns: 2
                        columnSpacing: 12
                        rowSpacing: 2
                        Repeater {
                            model: root.editor.abilities
                            delegate: BrutalSwitch {
                                id: abilitySwitch
                                required property var modelData
                                objectName: "ability_" + abilitySwitch.modelData.key
                                Layout.fillWidth: true
                                text: abilitySwitch.modelData.title
                                checked: abilitySwitch.modelData.on
                                onToggled: root.editor.setAbility(abilitySwitch.modelData.key, checked)
                            }
                        }
                    }
                    Caption { objectName: "abilitiesCaption"; text: root.editor.abilitiesCaption }
                }

                FormSection {
                    title: "Model"
                    FieldRow {
                        label: "Model"
                        ComboBox {
                            objectName: "modelPicker"
                            Layout.fillWidth: true
                            // (The linter does not know the array methods of
                            // a string list, hence the directives on indexOf.)
                            model: ["The model you have loaded", ...root.editor.modelChoices]
                            currentIndex: root.editor.model === "" ? 0 : root.editor.modelChoices.indexOf(root.editor.model) + 1 // qmllint disable type
                            onActivated: index => root.editor.setModel(index === 0 ? "" : root.editor.modelChoices[index - 1])
                        }
                    }
                    BrutalSwitch {
                        objectName: "lockModelSwitch"
                        text: "Always use this model"
                        enabled: root.editor.lockEnabled
                        checked: root.editor.lockModel
                        onToggled: root.editor.setLockModel(checked)
                    }
                    FieldRow {
                        label: "Helper model"
                        ComboBox {
                            objectName: "helperModelPicker"
                            Layout.fillWidth: true
                            model: ["As set in Settings → Models", ...root.editor.modelChoices]
                            currentIndex: root.editor.helperModel === "" ? 0 : root.editor.modelChoices.indexOf(root.editor.helperModel) + 1 // qmllint disable type
                            onActivated: index => root.editor.setHelperModel(index === 0 ? "" : root.editor.modelChoices[index - 1])
                        }
                    }
                    Caption { text: "The helper model writes titles and summaries for this agent's sessions." }
                }

                FormSection {
                    title: "Memory"
                    Row {
                        objectName: "memoryPicker"
                        spacing: 6
                        Repeater {
                            model: root.editor.memoryChoices
                            delegate: BrutalButton {
                                id: memoryButton
                                required property int index
                                required property string modelData
                                objectName: "memory_" + memoryButton.index
                                controlSize: "small"
                                kind: root.editor.memoryMode === memoryButton.index ? "primary" : "secondary"
                                text: memoryButton.modelData
                                checkable: true
                                checked: root.editor.memoryMode === memoryButton.index
                                onClicked: root.editor.setMemoryMode(memoryButton.index)
                            }
                        }
                    }
                    Caption {
                        objectName: "memoryNotice"
                        visible: root.editor.showsMemoryNotice
                        text: "Memory is off in Settings → Memory, so no agent remembers anything."
                    }
                }

                FormSection {
                    title: "Folder"
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        Text {
                            objectName: "folderText"
                            Layout.fillWidth: true
                            text: root.editor.folderText
                            textFormat: Text.PlainText
                            elide: Text.ElideMiddle
                            maximumLineCount: 1
                            font: { Appearance.revision; return Appearance.font("callout") }
                            color: root.editor.folderSet ? BrutalPalette.foreground : BrutalPalette.mutedForeground
                        }
                        BrutalGhostButton {
                            objectName: "clearFolder"
                            visible: root.editor.folderSet
                            text: "Clear"
                            onClicked: root.editor.clearFolder()
                        }
                        BrutalButton {
                            objectName: "chooseFolder"
                            kind: "secondary"
                            controlSize: "small"
                            text: "Choose…"
                            enabled: root.editor.chooseEnabled
                            onClicked: root.editor.chooseFolder()
                        }
                    }
                    BrutalSwitch {
                        objectName: "readOnlySwitch"
                        text: "Read only: it may look but not change anything"
                        checked: root.editor.folderReadOnly
                        onToggled: root.editor.setFolderReadOnly(checked)
                    }
                }

                FormSection {
                    title: "Starter prompts"
                    Repeater {
                        model: root.editor.starters
                        delegate: RowLayout {
                            id: starterRow
                            required property int index
                            required property string modelData
                            objectName: "starterRow"
                            Layout.fillWidth: true
                            Text {
                                Layout.fillWidth: true
                                text: starterRow.modelData
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                maximumLineCount: 2
                                elide: Text.ElideRight
                                font: { Appearance.revision; return Appearance.font("callout") }
                                color: BrutalPalette.foreground
                            }
                            T.Button {
                                objectName: "removeStarter"
                                implicitWidth: 22
                                implicitHeight: 22
                                padding: 0
                                opacity: down ? 0.6 : 1
                                Accessible.name: "Remove “" + starterRow.modelData + "”"
                                background: null
                                contentItem: Item {
                                    Symbol {
                                        anchors.centerIn: parent
                                        symbol: "minus.circle"
                                        size: { Appearance.revision; return Appearance.pointSize("body") }
                                        colour: BrutalPalette.mutedForeground
                                    }
                                }
                                onClicked: root.editor.removeStarter(starterRow.index)
                            }
                        }
                    }
                    RowLayout {
                        objectName: "addStarterRow"
                        visible: root.editor.showsAddRow
                        Layout.fillWidth: true
                        spacing: 8
                        BrutalField {
                            id: newStarterField
                            objectName: "newStarterField"
                            Layout.fillWidth: true
                            placeholderText: "Add a starter prompt"
                            text: root.editor.newStarter
                            onTextEdited: root.editor.setNewStarter(text)
                            onAccepted: root.editor.addStarter()
                        }
                        BrutalButton {
                            objectName: "addStarter"
                            kind: "secondary"
                            controlSize: "small"
                            text: "Add"
                            enabled: root.editor.addEnabled
                            onClicked: root.editor.addStarter()
                        }
                    }
                }

                FormSection {
                    objectName: "versionsSection"
                    visible: root.editor.showsVersions
                    title: root.editor.versionsHeader
                    Repeater {
                        model: root.editor.versionDates
                        delegate: RowLayout {
                            id: versionRow
                            required property int index
                            required property string modelData
                            objectName: "versionRow"
                            Layout.fillWidth: true
                            Text {
                                Layout.fillWidth: true
                                text: versionRow.modelData
                                textFormat: Text.PlainText
                                font: { Appearance.revision; return Appearance.font("callout") }
                                color: BrutalPalette.foreground
                            }
                            BrutalGhostButton { text: "Compare"; onClicked: root.editor.compare(versionRow.index) }
                            BrutalGhostButton { text: "Restore"; onClicked: root.editor.restore(versionRow.index) }
                        }
                    }
                }
                Item { implicitHeight: 4 }
            }
        }

        RowLayout {
            objectName: "editorBottomBar"
            Layout.fillWidth: true
            Layout.margins: 16
            spacing: 8
            Text {
                objectName: "editorError"
                Layout.fillWidth: true
                visible: text.length > 0
                text: root.editor.errorMessage
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                font: root.captionFont
                color: BrutalPalette.danger
            }
            Item { Layout.fillWidth: true; visible: root.editor.errorMessage.length === 0 }
            BrutalGhostButton {
                objectName: "openInEditor"
                visible: root.editor.showsOpenInEditor
                text: "Open in Editor"
                onClicked: root.editor.openInEditor()
            }
            BrutalButton {
                objectName: "cancelEditor"
                kind: "secondary"
                controlSize: "small"
                text: "Cancel"
                onClicked: root.editor.cancel()
            }
            BrutalButton {
                objectName: "saveAgent"
                kind: "primary"
                controlSize: "small"
                text: root.editor.saveTitle
                enabled: root.editor.saveEnabled
                onClicked: root.editor.save()
            }
        }
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        // Return in the instructions is a new line, in the starter field it adds.
        enabled: root.visible && root.editor.saveEnabled && !compareSheet.visible && !instructionsEditor.activeFocus
                 && !newStarterField.activeFocus
        onActivated: root.editor.save()
    }

    Popup {
        id: compareSheet
        objectName: "compareSheet"
        modal: true
        parent: Overlay.overlay
        anchors.centerIn: parent
        padding: 16
        width: 620
        height: 460
        closePolicy: Popup.CloseOnEscape
        visible: root.editor.comparing
        onClosed: root.editor.closeCompare()
        background: Rectangle { color: BrutalPalette.background; border.width: 2; border.color: BrutalPalette.ink; radius: 12 }
        contentItem: ColumnLayout {
            spacing: 12
            Text {
                objectName: "compareTitle"
                text: root.editor.compareTitle
                textFormat: Text.PlainText
                font: { Appearance.revision; return Appearance.font("headline", "bold") }
                color: BrutalPalette.foreground
            }
            ScrollView {
                Layout.fillWidth: true
                Layout.fillHeight: true
                contentWidth: availableWidth
                clip: true
                DiffView {
                    width: parent.width
                    height: naturalHeight
                    rows: root.editor.compareRows
                    more: root.editor.compareMore
                }
            }
            RowLayout {
                Item { Layout.fillWidth: true }
                BrutalButton {
                    objectName: "compareDone"
                    kind: "primary"
                    controlSize: "small"
                    text: "Done"
                    onClicked: root.editor.closeCompare()
                }
            }
        }
    }
}
