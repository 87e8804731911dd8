// The General page: mode and use case, History (with deleting all saved
// chats behind a confirmation), the text-recognition language, Quick Ask
// (shortcut, tray, login) and notifications. Drawn from its
// GeneralSettingsModel's view.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Settings

SettingsPageFrame {
    id: page
    objectName: "generalSettingsPage"
    required property GeneralSettingsModel model
    readonly property var v: model.view
    property bool confirmDeleteHistory: false

    Component.onCompleted: model.appear()

    SettingsGroup {
        SettingsRow {
            label: "Mode"
            Repeater {
                model: [{ id: "beginner", text: "Beginner" }, { id: "power", text: "Power user" }]
                BrutalButton {
                    required property var modelData
                    objectName: "mode-" + modelData.id
                    controlSize: "small"
                    kind: page.v.mode === modelData.id ? "primary" : "secondary"
                    text: modelData.text
                    onClicked: page.model.setMode(modelData.id)
                }
            }
        }
        SettingsCaption { objectName: "modeCaption"; text: page.v.modeCaption }
        SettingsRow {
            label: "I mostly want to"
            SettingsPicker {
                objectName: "useCasePicker"
                model: ["Chat", "Coding", "Both"]
                currentIndex: ["chat", "coding", "both"].indexOf(page.v.useCase)
                onChosen: index => page.model.setUseCase(["chat", "coding", "both"][index])
            }
        }
    }

    SettingsGroup {
        header: "History"
        SettingsToggle {
            objectName: "historyEnabled"
            label: "Save chat history"
            checked: page.v.historyEnabled
            onToggledTo: on => page.model.setHistoryEnabled(on)
        }
        SettingsCaption { text: "When off, new chats are kept only until you quit. Chats stay on this computer either way." }
        SettingsToggle {
            objectName: "modelWrittenTitles"
            label: "Let the model name new chats"
            checked: page.v.modelWrittenTitles
            onToggledTo: on => page.model.setSwitch("modelWrittenTitles", on)
        }
        SettingsCaption { text: "After the first reply, the model writes a short title. When off, the title is the start of your first message." }
        SettingsToggle {
            objectName: "groupActivity"
            label: "Group thinking and tool activity"
            checked: page.v.groupActivity
            onToggledTo: on => page.model.setSwitch("groupActivity", on)
        }
        SettingsCaption { text: "When a coding session's turn ends, its thinking and tool steps fold into one line, such as \u201CWorked for 13 s \u00B7 3 steps\u201D. Click it to see each step." }
        BrutalButton {
            objectName: "deleteAllHistoryButton"
            kind: "destructive"
            controlSize: "small"
            text: "Delete All History\u2026"
            onClicked: page.confirmDeleteHistory = true
        }
    }

    SettingsGroup {
        header: "Scanned Pages and Pictures"
        SettingsRow {
            label: "Language of the text"
            SettingsPicker {
                objectName: "languagePicker"
                model: page.v.languages
                textRole: "text"
                valueRole: "value"
                currentIndex: page.v.languageIndex
                onChosen: index => page.model.setRecognitionLanguage(page.v.languages[index].value)
            }
        }
        SettingsCaption { text: "Orvane reads the text in scanned PDF pages and in pictures on this computer. Pick a language if letters such as \u00E4, \u00F1 or \u017C come out wrong, or if a scan in another script is read as nonsense. English is still read alongside your choice." }
    }

    SettingsGroup {
        header: "Quick Ask"
        SettingsToggle {
            objectName: "hotKeyEnabled"
            label: "Open Quick Ask from anywhere with a shortcut"
            checked: page.v.hotKeyEnabled
            onToggledTo: on => page.model.setHotKeyEnabled(on)
        }
        SettingsRow {
            label: "Shortcut"
            SettingsPicker {
                objectName: "shortcutPicker"
                enabled: page.v.hotKeyEnabled
                model: page.v.shortcuts
                textRole: "text"
                valueRole: "value"
                currentIndex: page.v.shortcutIndex
                onChosen: index => page.model.setHotKey(page.v.shortcuts[index].value)
            }
        }
        RowLayout {
            visible: page.v.hotKeyProblem !== ""
            Layout.fillWidth: true
            Symbol { symbol: "exclamationmark.triangle"; size: 12; colour: BrutalPalette.warning }
            SettingsCaption { objectName: "hotKeyProblem"; tone: "warning"; text: page.v.hotKeyProblem }
        }
        SettingsCaption { text: "A small window for one question, answered by the model on this computer. Orvane has to be running. You can also select text in another app and run \u201Corvane --quick-ask --selection\u201D, or ask from a terminal with \u201Corvane ask\u201D." }
        SettingsToggle {
            objectName: "keepInMenuBar"
            label: "Keep Orvane in the system tray"
            checked: page.v.keepInMenuBar
            onToggledTo: on => page.model.setSwitch("keepInMenuBar", on)
        }
        SettingsCaption { text: "Orvane keeps running after you close its window, so the shortcut still works. Quit from the menu of its tray icon." }
        SettingsToggle {
            objectName: "openAtLogin"
            label: "Open Orvane when you log in"
            checked: page.v.openAtLogin
            onToggledTo: on => page.model.changeLoginItem(on)
        }
        SettingsCaption { objectName: "loginProblem"; tone: "warning"; text: page.v.loginProblem }
    }

    SettingsGroup {
        header: "Notifications"
        SettingsToggle {
            objectName: "notifyApprovals"
            label: "Approvals"
            checked: page.v.notifyApprovals
            onToggledTo: on => page.model.setSwitch("notifyApprovals", on)
        }
        SettingsToggle {
            objectName: "notifyQuestions"
            label: "Questions"
            checked: page.v.notifyQuestions
            onToggledTo: on => page.model.setSwitch("notifyQuestions", on)
        }
        SettingsToggle {
            objectName: "notifyBackgroundOnly"
            label: "Only when Orvane is in the background"
            checked: page.v.notifyBackgroundOnly
            onToggledTo: on => page.model.setSwitch("notifyBackgroundOnly", on)
        }
        SettingsCaption { text: "Approvals: an agent wants to change a file or run a command. Questions: an agent asks you something. Private sessions never notify." }
    }

    Dialog {
        objectName: "deleteHistoryDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 440
        modal: true
        visible: page.confirmDeleteHistory
        title: "Delete all saved chats?"
        Label { width: parent.width; wrapMode: Text.Wrap; text: "This can't be undone. Open private chats are kept until you quit." }
        footer: DialogButtonBox {
            Button {
                objectName: "confirmDeleteHistoryButton"
                text: "Delete All History"
                DialogButtonBox.buttonRole: Dialog.DestructiveRole
                onClicked: { page.confirmDeleteHistory = false; page.model.deleteAllHistory() }
            }
            Button {
                text: "Cancel"
                DialogButtonBox.buttonRole: Dialog.RejectRole
            }
        }
        onRejected: page.confirmDeleteHistory = false
        onClosed: page.confirmDeleteHistory = false
    }
}
