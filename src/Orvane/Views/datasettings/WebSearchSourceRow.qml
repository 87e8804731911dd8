// One source of the web-search chain: its switch, number and name, badge,
// the try-earlier and try-later buttons, the settings button and Remove;
// open, the server address, the custom source editor and the key section.
// Every edit goes straight to the page model.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Settings
import Orvane.Views.DataSettings

ColumnLayout {
    id: row
    required property WebSearchSettingsModel pageModel
    required property var source
    readonly property string sid: source.id
    Layout.fillWidth: true
    spacing: 8

    Component.onCompleted: pageModel.appearRow(sid)

    RowLayout {
        Layout.fillWidth: true
        spacing: 6
        BrutalSwitch {
            objectName: "sourceSwitch_" + row.source.provider
            checked: row.source.enabled
            Accessible.name: row.source.title
            onToggled: {
                row.pageModel.setEnabled(row.sid, checked)
                checked = Qt.binding(() => row.source.enabled)
            }
        }
        Text {
            objectName: "sourceTitle"
            text: row.source.title
            font: { Appearance.revision; return Appearance.font("body") }
            color: BrutalPalette.foreground
        }
        Text {
            visible: row.source.badge !== ""
            text: row.source.badge
            font: { Appearance.revision; return Appearance.font("caption") }
            color: row.source.badgeTone === "danger" ? BrutalPalette.danger : BrutalPalette.mutedForeground
        }
        Item { Layout.fillWidth: true }
        BrutalGhostButton {
            text: "\u2303"
            enabled: row.source.canMoveUp
            ToolTip.text: "Try earlier"
            ToolTip.visible: hovered
            Accessible.name: "Try earlier"
            onClicked: row.pageModel.moveSource(row.sid, -1)
        }
        BrutalGhostButton {
            text: "\u2304"
            enabled: row.source.canMoveDown
            ToolTip.text: "Try later"
            ToolTip.visible: hovered
            Accessible.name: "Try later"
            onClicked: row.pageModel.moveSource(row.sid, 1)
        }
        BrutalGhostButton {
            visible: row.source.hasSettings
            text: row.source.expanded ? "\u25B4" : "\u2699"
            ToolTip.text: "Settings for this source"
            ToolTip.visible: hovered
            Accessible.name: "Settings for this source"
            onClicked: row.pageModel.setExpanded(row.sid, !row.source.expanded)
        }
        BrutalGhostButton {
            text: "\u2715"
            ToolTip.text: "Remove"
            ToolTip.visible: hovered
            Accessible.name: "Remove"
            onClicked: removeDialog.open()
        }
    }

    ColumnLayout {
        visible: row.source.expanded
        Layout.fillWidth: true
        spacing: 8

        SettingsRow {
            visible: row.source.hasAddress
            label: "Server address"
            BrutalField {
                objectName: "serverAddressField"
                Layout.preferredWidth: 260
                placeholderText: "http://localhost:8080"
                text: row.source.baseURL
                onTextEdited: row.pageModel.setBaseURL(row.sid, text)
            }
        }

        ColumnLayout {
            visible: row.source.isCustom
            Layout.fillWidth: true
            spacing: 6
            readonly property var search: row.source.customSearch || ({})
            Repeater {
                model: [
                    { field: "name", label: "Name", prompt: "" },
                    { field: "urlTemplate", label: "URL", prompt: "https://search.example.com/api?q={query}&n={limit}" },
                    { field: "headers", label: "Headers", prompt: "Authorization: Bearer {key}" },
                    { field: "bodyTemplate", label: "Body", prompt: "{\"q\": \"{query}\", \"limit\": {limit}}" },
                    { field: "resultsPath", label: "Results list", prompt: "results" },
                    { field: "titlePath", label: "Title", prompt: "title" },
                    { field: "urlPath", label: "Link", prompt: "url" },
                    { field: "snippetPath", label: "Snippet", prompt: "content" }
                ]
                delegate: SettingsRow {
                    id: fieldRow
                    required property var modelData
                    readonly property var search: row.source.customSearch || ({})
                    visible: fieldRow.modelData.field !== "bodyTemplate" || fieldRow.search.showsBody === true
                    label: fieldRow.modelData.label
                    BrutalField {
                        objectName: "customField_" + fieldRow.modelData.field
                        Layout.preferredWidth: 300
                        placeholderText: fieldRow.modelData.prompt
                        text: fieldRow.search[fieldRow.modelData.field] || ""
                        onEditingFinished: if (text !== (fieldRow.search[fieldRow.modelData.field] || "")) row.pageModel.setCustomField(row.sid, fieldRow.modelData.field, text)
                        onTextEdited: if (fieldRow.modelData.field !== "headers") row.pageModel.setCustomField(row.sid, fieldRow.modelData.field, text)
                    }
                }
            }
            SettingsRow {
                label: "Method"
                SettingsPicker {
                    model: ["GET", "POST"]
                    currentIndex: (row.source.customSearch || {}).method === "POST" ? 1 : 0
                    onChosen: index => row.pageModel.setCustomField(row.sid, "method", index === 1 ? "POST" : "GET")
                }
            }
            SettingsCaption {
                text: "{query}, {limit} and {key} are filled in. {key} is the secret below, kept in the secret store. "
                      + "Paths are dot-separated keys, such as web.results; leave Results list empty when the reply "
                      + "is the list itself."
            }
        }

        SettingsRow {
            visible: row.source.hasKeySection && row.source.hasKey
            label: row.source.keyLabel
            Text {
                text: "Saved in your secret store"
                font: { Appearance.revision; return Appearance.font("body") }
                color: BrutalPalette.mutedForeground
            }
            BrutalButton {
                kind: "destructive"
                controlSize: "small"
                text: "Remove\u2026"
                onClicked: removeKeyDialog.open()
            }
        }
        SettingsRow {
            visible: row.source.hasKeySection && !row.source.hasKey
            label: row.source.keyEntryLabel
            BrutalField {
                objectName: "keyField"
                Layout.preferredWidth: 220
                echoMode: TextInput.Password
                text: row.source.key
                Accessible.name: row.source.keyEntryLabel
                onTextEdited: row.pageModel.setKey(row.sid, text)
                onAccepted: row.pageModel.saveKey(row.sid)
            }
            BrutalButton {
                kind: "primary"
                controlSize: "small"
                text: "Save"
                enabled: row.source.saveEnabled
                onClicked: row.pageModel.saveKey(row.sid)
            }
        }
    }
    SettingsCaption { tone: "danger"; text: row.source.error }

    Dialog {
        id: removeDialog
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 420
        modal: true
        title: row.source.removeTitle
        Label { width: parent.width; wrapMode: Text.Wrap; text: row.source.removeMessage }
        footer: DialogButtonBox {
            Button {
                text: "Remove Source"
                DialogButtonBox.buttonRole: Dialog.DestructiveRole
                onClicked: { removeDialog.close(); row.pageModel.removeSource(row.sid) }
            }
            Button { text: "Cancel"; DialogButtonBox.buttonRole: Dialog.RejectRole }
        }
    }
    Dialog {
        id: removeKeyDialog
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 420
        modal: true
        title: row.source.removeKeyTitle
        Label {
            width: parent.width
            wrapMode: Text.Wrap
            text: "The key is deleted from your secret store. This source is skipped until you add a key again."
        }
        footer: DialogButtonBox {
            Button {
                text: "Remove"
                DialogButtonBox.buttonRole: Dialog.DestructiveRole
                onClicked: { removeKeyDialog.close(); row.pageModel.removeKey(row.sid) }
            }
            Button { text: "Cancel"; DialogButtonBox.buttonRole: Dialog.RejectRole }
        }
    }
}
