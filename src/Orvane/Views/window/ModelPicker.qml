// The toolbar's model picker: a dot (green with a chat model, grey without)
// or a spinner while a model loads, the title, and a menu of the library's
// chat models and the model commands, all built by its view model.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views

ToolButton {
    id: root
    // The picker's view model (ModelPickerModel).
    required property ModelPickerModel picker
    property alias menu: menu

    Accessible.role: Accessible.ButtonMenu
    Accessible.name: picker.accessibilityText
    ToolTip.visible: hovered && !menu.visible
    ToolTip.text: "Choose a model"
    onClicked: menu.visible ? menu.close() : menu.popup(0, height)

    contentItem: RowLayout {
        spacing: 6
        BusyIndicator {
            objectName: "pickerSpinner"
            visible: root.picker.isLoading
            running: visible
            Layout.preferredWidth: 14
            Layout.preferredHeight: 14
        }
        Rectangle {
            objectName: "pickerDot"
            visible: !root.picker.isLoading
            width: 10
            height: 10
            radius: 5
            color: root.picker.hasChatModel ? "#33E78C" : "#D5D0C8"
            border.width: 1.5
            border.color: BrutalPalette.ink
        }
        Label {
            objectName: "pickerTitle"
            text: root.picker.title
            font: { Appearance.revision; return Appearance.font("body", "semibold") }
            color: BrutalPalette.foreground
            maximumLineCount: 1
            elide: Text.ElideRight
            Layout.maximumWidth: 260
        }
        Symbol { symbol: "chevron.down"; size: 10 }
    }

    Menu {
        id: menu
        objectName: "modelPickerMenu"
        width: 340

        Instantiator {
            model: root.picker.rows
            delegate: MenuItem {
                id: item
                required property var modelData
                required property int index
                objectName: "pickerRow:" + (item.modelData.key || item.modelData.kind)
                readonly property bool isSection: item.modelData.kind === "section"
                readonly property bool isSeparator: item.modelData.kind === "separator"
                enabled: item.modelData.kind === "entry" && item.modelData.enabled
                height: isSeparator ? 9 : implicitHeight
                onTriggered: root.picker.choose(item.modelData.key)
                // Made at once (its parts name each other by id), as it always was.
                contentItem: Item { // qmllint disable deferred-property-id
                    implicitWidth: lines.implicitWidth
                    implicitHeight: item.isSeparator ? 1 : lines.implicitHeight
                    Rectangle {
                        visible: item.isSeparator
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width
                        height: 1
                        color: BrutalPalette.mutedForeground
                        opacity: 0.5
                    }
                    RowLayout {
                        id: lines
                        visible: !item.isSeparator
                        width: parent.width
                        spacing: 8
                        Symbol {
                            visible: item.modelData.symbol !== ""
                            symbol: item.modelData.symbol
                            size: 14
                            opacity: item.enabled ? 1 : 0.5
                        }
                        ColumnLayout {
                            spacing: 1
                            Layout.fillWidth: true
                            Label {
                                text: item.modelData.title
                                font: { Appearance.revision; return Appearance.font(item.isSection ? "caption" : "body",
                                                                                    item.isSection ? "bold" : "") }
                                color: item.isSection ? BrutalPalette.mutedForeground : BrutalPalette.foreground
                                opacity: item.enabled || item.isSection ? 1 : 0.5
                                elide: Text.ElideRight
                                Layout.fillWidth: true
                            }
                            Label {
                                visible: text !== ""
                                text: item.modelData.subtitle
                                font: { Appearance.revision; return Appearance.font("caption") }
                                color: BrutalPalette.mutedForeground
                                opacity: item.enabled ? 1 : 0.6
                                elide: Text.ElideRight
                                Layout.fillWidth: true
                            }
                        }
                    }
                }
            }
            onObjectAdded: (index, object) => menu.insertItem(index, object)
            onObjectRemoved: (index, object) => menu.removeItem(object)
        }
    }
}
