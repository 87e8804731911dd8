// The Preset card: a menu of the saved presets (the current one checked),
// saving this chat's settings as a preset, deleting the current one, and
// making it the loaded model's starting point.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Inspector

InspectorCard {
    id: root
    required property InspectorModel inspector
    readonly property var face: inspector.face
    readonly property var card: face.preset || ({})
    visible: card.present === true
    title: qsTr("Preset")
    fill: "#FF9DEA"

    BrutalButton {
        id: menuButton
        objectName: "presetMenuButton"
        Layout.fillWidth: true
        kind: "secondary"
        controlSize: "small"
        text: (root.card.title || "") + "  \u25BE"
        Accessible.name: qsTr("Preset")
        onClicked: presetMenu.popup(menuButton, 0, menuButton.height)
    }
    Menu {
        id: presetMenu
        Repeater {
            model: root.card.items || []
            delegate: MenuItem {
                required property var modelData
                required property int index
                text: modelData.label
                ToolTip.visible: hovered
                ToolTip.text: modelData.help
                onTriggered: root.inspector.applyPreset(index)
            }
        }
        MenuSeparator { visible: (root.card.items || []).length > 0; height: visible ? implicitHeight : 0 }
        MenuItem {
            text: qsTr("Save This Chat's Settings as a Preset\u2026")
            onTriggered: {
                nameField.text = root.card.offeredName || ""
                saveDialog.open()
            }
        }
        MenuItem {
            visible: root.card.hasCurrent === true
            height: visible ? implicitHeight : 0
            text: root.card.deleteLabel || ""
            onTriggered: deleteDialog.open()
        }
    }
    Text {
        Layout.fillWidth: true
        text: root.card.caption || ""
        wrapMode: Text.Wrap
        font: { Appearance.revision; return Appearance.font("caption") }
        color: BrutalPalette.mutedForeground
    }
    BrutalSwitch {
        id: defaultSwitch
        visible: root.card.showsDefault === true
        Layout.fillWidth: true
        text: qsTr("Start new chats with this model from it")
        checked: root.card.isDefault === true
        font: { Appearance.revision; return Appearance.font("callout") }
        onToggled: root.inspector.setCurrentPresetDefault(checked)
        contentItem: Text {
            leftPadding: defaultSwitch.indicator.width + defaultSwitch.spacing
            text: defaultSwitch.text
            font: defaultSwitch.font
            wrapMode: Text.Wrap
            verticalAlignment: Text.AlignVCenter
            color: BrutalPalette.foreground
        }
    }

    Dialog {
        id: saveDialog
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: qsTr("Save as Preset")
        ColumnLayout {
            anchors.fill: parent
            Text {
                Layout.preferredWidth: 300
                wrapMode: Text.Wrap
                text: qsTr("Saves this chat's system prompt and settings. A preset with the same name is replaced.")
                color: BrutalPalette.foreground
            }
            TextField { id: nameField; Layout.fillWidth: true; placeholderText: qsTr("Name") }
        }
        footer: DialogButtonBox {
            Button { text: qsTr("Cancel"); DialogButtonBox.buttonRole: Dialog.RejectRole }
            Button {
                text: qsTr("Save")
                enabled: root.inspector.canSavePreset(nameField.text)
                DialogButtonBox.buttonRole: Dialog.AcceptRole
            }
        }
        onAccepted: root.inspector.savePreset(nameField.text)
    }
    Dialog {
        id: deleteDialog
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: root.card.deleteTitle || ""
        Text { text: qsTr("Chats that already use it keep their settings."); color: BrutalPalette.foreground }
        footer: DialogButtonBox {
            Button { text: qsTr("Cancel"); DialogButtonBox.buttonRole: Dialog.RejectRole }
            Button { text: qsTr("Delete"); DialogButtonBox.buttonRole: Dialog.DestructiveRole; onClicked: deleteDialog.accept() }
        }
        onAccepted: root.inspector.deleteCurrentPreset()
    }
}
