// One memory of the memory page: the pin button, then either the text with
// its detail line, the kind picker, "Edit" and the trash button, or the
// inline editor with "Save" and "Cancel".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Settings
import Orvane.Views.DataSettings

RowLayout {
    id: row
    required property MemorySettingsModel pageModel
    required property var memory
    property var kindChoices: []
    property string editText
    readonly property string mid: memory.id
    objectName: "memoryRow_" + mid
    Layout.fillWidth: true
    spacing: 8

    BrutalGhostButton {
        objectName: "memoryPin"
        Layout.alignment: Qt.AlignTop
        Accessible.name: row.memory.pinLabel
        ToolTip.text: row.memory.pinHelp
        ToolTip.visible: hovered
        contentItem: Symbol {
            implicitWidth: size
            implicitHeight: size
            symbol: row.memory.pinSymbol
            size: { Appearance.revision; return Appearance.pointSize("body") + 1 }
            colour: row.memory.pinned ? BrutalPalette.foreground : BrutalPalette.mutedForeground
        }
        onClicked: row.pageModel.togglePin(row.mid)
    }

    // Edit mode.
    BrutalField {
        objectName: "memoryEditField"
        visible: row.memory.editing
        Layout.fillWidth: true
        text: row.editText
        Accessible.name: "Memory"
        onTextEdited: row.pageModel.setEditText(text)
        onAccepted: row.pageModel.save(row.mid)
    }
    BrutalButton {
        objectName: "memorySave"
        visible: row.memory.editing
        kind: "secondary"
        controlSize: "small"
        text: "Save"
        onClicked: row.pageModel.save(row.mid)
    }
    BrutalGhostButton {
        visible: row.memory.editing
        text: "Cancel"
        onClicked: row.pageModel.cancelEdit()
    }

    // Display mode.
    ColumnLayout {
        visible: !row.memory.editing
        Layout.fillWidth: true
        spacing: 2
        TextEdit {
            objectName: "memoryText"
            Layout.fillWidth: true
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            text: row.memory.text
            font: { Appearance.revision; return Appearance.font("body") }
            color: BrutalPalette.foreground
        }
        Text {
            objectName: "memoryDetail"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: row.memory.detail
            font: { Appearance.revision; return Appearance.font("caption") }
            color: BrutalPalette.mutedForeground
        }
    }
    SettingsPicker {
        objectName: "memoryKind"
        visible: !row.memory.editing
        implicitWidth: 120
        Accessible.name: "Kind"
        model: row.kindChoices
        currentIndex: row.memory.kindIndex
        onChosen: index => row.pageModel.chooseKind(row.mid, index)
    }
    BrutalGhostButton {
        objectName: "memoryEdit"
        visible: !row.memory.editing
        text: "Edit"
        onClicked: row.pageModel.edit(row.mid)
    }
    SymbolGhostButton {
        objectName: "memoryTrash"
        visible: !row.memory.editing
        symbol: "trash"
        Accessible.name: row.memory.deleteLabel
        onClicked: row.pageModel.askDelete(row.mid)
    }
}
