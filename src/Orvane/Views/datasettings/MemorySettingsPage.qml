// The memory page: the switch and the limits, what Orvane remembers (search,
// the rows, adding by hand), the usage counts with "Delete All Memories…",
// and the two delete confirmations.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Settings
import Orvane.Views.DataSettings

SettingsPageFrame {
    id: page
    objectName: "memorySettingsPage"
    required property MemorySettingsModel model
    readonly property var v: model.view

    SettingsGroup {
        header: "Memory"
        SettingsToggle {
            objectName: "memoryToggle"
            label: "Remember things across chats"
            checked: page.v.memoryOn
            enabled: page.v.toggleEnabled
            onToggledTo: on => page.model.setMemoryEnabled(on)
        }
        SettingsCaption { objectName: "memoryExplanation"; text: page.v.explanation }
        SettingsRow {
            objectName: "memoryBudgetRow"
            visible: page.v.showBudget
            label: "Most to add to a chat"
            SettingsPicker {
                model: page.v.budgetChoices
                currentIndex: page.v.budgetIndex
                onChosen: index => page.model.chooseBudget(index)
            }
        }
        SettingsRow {
            label: "Forget memories not used for"
            SettingsPicker {
                objectName: "memoryRetentionPicker"
                model: page.v.retentionChoices
                currentIndex: page.v.retentionIndex
                onChosen: index => page.model.chooseRetention(index)
            }
        }
        SettingsCaption { text: "Pinned memories are always kept and always added." }
    }

    SettingsGroup {
        header: page.v.listHeader
        BrutalField {
            objectName: "memorySearchField"
            Layout.fillWidth: true
            placeholderText: "Search"
            text: page.v.query
            onTextEdited: page.model.setQuery(text)
        }
        Repeater {
            model: page.model.rows
            delegate: MemoryRow {
                required property var row
                pageModel: page.model
                memory: row
                kindChoices: page.v.kindChoices
                editText: page.v.editText
            }
        }
        Text {
            objectName: "memoryEmptyText"
            visible: page.v.emptyText !== ""
            text: page.v.emptyText
            font: { Appearance.revision; return Appearance.font("body") }
            color: BrutalPalette.mutedForeground
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            BrutalField {
                objectName: "newMemoryField"
                Layout.fillWidth: true
                placeholderText: "Add a memory, e.g. I use Postgres 16"
                text: page.v.newText
                onTextEdited: page.model.setNewText(text)
                onAccepted: page.model.add()
            }
            BrutalButton {
                objectName: "addMemoryButton"
                kind: "secondary"
                controlSize: "small"
                text: "Add"
                enabled: page.v.addEnabled
                onClicked: page.model.add()
            }
        }
    }

    SettingsGroup {
        header: "Usage"
        Repeater {
            model: [
                { label: "Pinned", value: page.v.pinnedCount },
                { label: "About you", value: page.v.profileCount },
                { label: "Added to chats", value: page.v.recallsText },
                { label: "Chats read", value: page.v.chatsReadText },
                { label: "Size", value: page.v.sizeText }
            ]
            delegate: SettingsRow {
                id: statRow
                required property var modelData
                label: statRow.modelData.label
                Text {
                    text: statRow.modelData.value
                    font: { Appearance.revision; return Appearance.font("body") }
                    color: BrutalPalette.mutedForeground
                }
            }
        }
        BrutalButton {
            objectName: "deleteAllMemoriesButton"
            kind: "destructive"
            controlSize: "small"
            text: "Delete All Memories\u2026"
            enabled: page.v.deleteAllEnabled
            onClicked: page.model.askDeleteAll()
        }
    }

    MemoryConfirmation {
        objectName: "deleteAllConfirmation"
        wanted: page.v.confirmingDeleteAll
        title: "Delete every memory?"
        message: "Pinned memories go too. Your chats are kept."
        action: "Delete All Memories"
        onConfirmed: page.model.confirmDeleteAll()
        onDismissed: page.model.dismissDeleteAll()
    }
    MemoryConfirmation {
        objectName: "deleteOneConfirmation"
        wanted: page.v.pendingDelete
        title: "Delete this memory?"
        message: page.v.pendingDeleteMessage
        action: "Delete Memory"
        onConfirmed: page.model.confirmDelete()
        onDismissed: page.model.dismissDelete()
    }
}
