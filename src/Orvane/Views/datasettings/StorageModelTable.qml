// The storage page's model table: one row a library model, in the library's
// order, with its name (the small-model warning and why its files cannot be
// reached below it), engine, size, last use and where it came from. A click
// selects a row; the context menu shows the model in the file manager or
// asks to remove it. Over an empty library lies the empty state.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.DataSettings

Rectangle {
    id: table
    objectName: "storageModelTable"
    required property StorageModelsModel model
    readonly property var v: model.view
    readonly property real engineWidth: Appearance.scaled(70)
    readonly property real sizeWidth: Appearance.scaled(70)
    readonly property real usedWidth: Appearance.scaled(90)
    readonly property real locationWidth: Appearance.scaled(90)

    Layout.fillWidth: true
    Layout.minimumHeight: 200
    implicitHeight: Math.max(200, header.height + rowsView.contentHeight + 2)
    color: BrutalPalette.card
    border.color: BrutalPalette.ink
    border.width: 1
    radius: 6
    clip: true

    component HeaderText: Text {
        font: { Appearance.revision; return Appearance.font("caption", "semibold") }
        color: BrutalPalette.mutedForeground
        elide: Text.ElideRight
    }

    RowLayout {
        id: header
        x: 10
        width: parent.width - 20
        height: 26
        spacing: 8
        HeaderText { text: "Name"; Layout.fillWidth: true }
        HeaderText { text: "Engine"; Layout.preferredWidth: table.engineWidth }
        HeaderText { text: "Size"; Layout.preferredWidth: table.sizeWidth }
        HeaderText { text: "Last used"; Layout.preferredWidth: table.usedWidth }
        HeaderText { text: "Location"; Layout.preferredWidth: table.locationWidth }
    }
    Rectangle {
        y: header.height
        width: parent.width
        height: 1
        color: BrutalPalette.ink
        opacity: 0.4
    }

    ListView {
        id: rowsView
        objectName: "storageModelRows"
        y: header.height + 1
        width: parent.width
        height: parent.height - y
        interactive: false
        model: table.v.rows
        delegate: Rectangle {
            id: rowItem
            required property var modelData
            readonly property bool selected: table.v.selection === modelData.id
            objectName: "storageModelRow:" + modelData.id
            width: rowsView.width
            height: rowLine.implicitHeight + 12
            color: selected ? Qt.rgba(BrutalPalette.accent.r, BrutalPalette.accent.g, BrutalPalette.accent.b, 0.35) : "transparent"

            RowLayout {
                id: rowLine
                x: 10
                y: 6
                width: parent.width - 20
                spacing: 8
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        Layout.fillWidth: true
                        text: rowItem.modelData.name
                        maximumLineCount: 2
                        wrapMode: Text.Wrap
                        elide: Text.ElideMiddle
                        font: { Appearance.revision; return Appearance.font("body") }
                        color: BrutalPalette.foreground
                        HoverHandler { id: nameHover }
                        ToolTip.visible: nameHover.hovered
                        ToolTip.text: rowItem.modelData.name
                    }
                    Row {
                        objectName: "smallModelWarning"
                        visible: rowItem.modelData.warning !== ""
                        spacing: 4
                        Accessible.role: Accessible.StaticText
                        Accessible.name: rowItem.modelData.warning + ", " + table.v.smallModelExplanation
                        Symbol {
                            anchors.verticalCenter: parent.verticalCenter
                            symbol: "exclamationmark.triangle"
                            size: { Appearance.revision; return Appearance.pointSize("caption") }
                            colour: BrutalPalette.mutedForeground
                        }
                        Text {
                            text: rowItem.modelData.warning
                            font: { Appearance.revision; return Appearance.font("caption") }
                            color: BrutalPalette.mutedForeground
                        }
                        HoverHandler { id: warningHover }
                        ToolTip.visible: warningHover.hovered
                        ToolTip.text: table.v.smallModelExplanation
                        ToolTip.delay: 300
                    }
                    Text {
                        objectName: "missingReason"
                        Layout.fillWidth: true
                        visible: rowItem.modelData.missing !== ""
                        text: rowItem.modelData.missing
                        wrapMode: Text.Wrap
                        font: { Appearance.revision; return Appearance.font("caption") }
                        color: BrutalPalette.warning
                    }
                }
                Text {
                    Layout.preferredWidth: table.engineWidth
                    text: rowItem.modelData.engine
                    elide: Text.ElideRight
                    font: { Appearance.revision; return Appearance.font("callout") }
                    color: BrutalPalette.foreground
                }
                Text {
                    Layout.preferredWidth: table.sizeWidth
                    text: rowItem.modelData.size
                    elide: Text.ElideRight
                    font: { Appearance.revision; return Appearance.font("callout") }
                    color: BrutalPalette.foreground
                }
                Text {
                    Layout.preferredWidth: table.usedWidth
                    text: rowItem.modelData.lastUsed
                    elide: Text.ElideRight
                    font: { Appearance.revision; return Appearance.font("callout") }
                    color: rowItem.modelData.neverUsed ? BrutalPalette.mutedForeground : BrutalPalette.foreground
                }
                Text {
                    Layout.preferredWidth: table.locationWidth
                    text: rowItem.modelData.location
                    elide: Text.ElideRight
                    font: { Appearance.revision; return Appearance.font("callout") }
                    color: BrutalPalette.foreground
                }
            }
            TapHandler {
                acceptedButtons: Qt.LeftButton | Qt.RightButton
                onTapped: (point, button) => {
                    table.model.select(rowItem.modelData.id)
                    if (button === Qt.RightButton) table.openRowMenu(rowItem.modelData.id)
                }
            }
        }
    }

    // The menu is read when it opens, so a model that left the library
    // meanwhile gets no items.
    property string menuID: ""
    property var menuItems: []
    function openRowMenu(id) {
        menuID = id
        menuItems = table.model.rowMenu(id)
        if (menuItems.length > 0) rowMenu.popup()
    }
    Menu {
        id: rowMenu
        objectName: "storageModelRowMenu"
        Instantiator {
            model: table.menuItems
            delegate: MenuItem {
                required property var modelData
                objectName: "menuEntry:" + modelData.title
                text: modelData.title
                palette.windowText: modelData.destructive ? BrutalPalette.danger : BrutalPalette.foreground
                onTriggered: table.model.rowAction(table.menuID, modelData.action)
            }
            onObjectAdded: (index, object) => rowMenu.insertItem(index, object)
            onObjectRemoved: (index, object) => rowMenu.removeItem(object)
        }
    }

    BrutalEmptyState {
        objectName: "storageEmptyState"
        visible: table.v.empty
        anchors.fill: rowsView
        symbol: "shippingbox"
        fill: Qt.rgba(51 / 255, 231 / 255, 140 / 255, 1)
        title: "No models yet"
        detail: "Download a model or import the ones you already have."
    }
}
