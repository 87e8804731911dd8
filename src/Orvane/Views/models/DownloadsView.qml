// The Downloads screen: every model download and engine install as a card
// with its state, progress and controls, "Clear Finished" in its bar, and
// the empty and unavailable states. `model` is a DownloadsScreenModel.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Models

Rectangle {
    id: root
    required property DownloadsScreenModel model
    readonly property var face: model.face

    objectName: "downloadsView"
    color: BrutalPalette.background
    implicitWidth: 760
    implicitHeight: 560

    function fillOf(name) {
        return name === "green" ? "#33E78C" : name === "yellow" ? "#FFD32E" : name === "orange" ? "#FF9845" : "#5FA7FF"
    }

    RowLayout {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 12
        Text {
            text: "Downloads"
            color: BrutalPalette.foreground
            font: { Appearance.revision; return Appearance.displayFont(22) }
            Layout.fillWidth: true
        }
        BrutalButton {
            objectName: "clearFinishedButton"
            text: "Clear Finished"
            kind: "secondary"
            controlSize: "small"
            enabled: root.face.canClearFinished
            ToolTip.visible: hovered
            ToolTip.text: "Remove finished and failed downloads from this list. Downloaded models, and paused or waiting downloads, are kept."
            onClicked: root.model.clearFinished()
        }
    }

    BrutalEmptyState {
        objectName: "downloadsUnavailable"
        anchors.fill: parent
        anchors.topMargin: bar.height + 24
        visible: root.face.content === "unavailable"
        symbol: "exclamationmark.triangle"
        fill: "#FF9845"
        title: "Downloads unavailable"
        detail: "The app database couldn't be opened."
    }
    BrutalEmptyState {
        objectName: "downloadsEmpty"
        anchors.fill: parent
        anchors.topMargin: bar.height + 24
        visible: root.face.content === "empty"
        symbol: "arrow.down.circle"
        fill: BrutalPalette.accent
        title: "No downloads"
        detail: "Models you download appear here."
        BrutalButton {
            objectName: "browseModelsButton"
            text: "Browse Models"
            onClicked: root.model.browseModels()
        }
    }

    ListView {
        id: list
        objectName: "downloadsList"
        visible: root.face.content === "list"
        anchors.fill: parent
        anchors.topMargin: bar.height + 24
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 8
        clip: true
        model: root.model.rows
        delegate: BrutalCard {
            id: card
            required property var row
            readonly property bool engineRow: row.engine !== undefined
            // The buttons as text: a progress tick that leaves them as they
            // were keeps the same buttons (a press in progress, the hover).
            readonly property string buttonsText: engineRow ? "[]" : JSON.stringify(row.buttons)
            width: ListView.view.width - 3
            implicitHeight: rowLayout.implicitHeight + 28
            fill: BrutalPalette.card
            shadow: 3
            RowLayout {
                id: rowLayout
                anchors.fill: parent
                anchors.margins: 14
                spacing: 12
                IconTile {
                    symbol: card.engineRow ? "gearshape.2" : card.row.symbol
                    fill: card.engineRow ? "#5FA7FF" : root.fillOf(card.row.symbolFill)
                    size: 36
                }
                ColumnLayout {
                    spacing: 6
                    Layout.fillWidth: true
                    RowLayout {
                        spacing: 8
                        Layout.fillWidth: true
                        Text {
                            id: titleText
                            objectName: "downloadTitle"
                            text: card.row.title
                            elide: Text.ElideMiddle
                            color: BrutalPalette.foreground
                            font: { Appearance.revision; return Appearance.font("headline", "heavy") }
                            Layout.preferredWidth: titleWidth.advanceWidth + 2
                            Layout.maximumWidth: titleWidth.advanceWidth + 2
                            Layout.fillWidth: true
                            TextMetrics { id: titleWidth; font: titleText.font; text: titleText.text }
                        }
                        SmallForCodingChip {
                            visible: !card.engineRow && card.row.smallNote.length > 0
                            note: card.engineRow ? "" : card.row.smallNote
                        }
                        Item { Layout.fillWidth: true }
                    }
                    BrutalProgressBar {
                        visible: card.engineRow || card.row.showsBar
                        value: card.row.fraction
                        fill: card.engineRow || card.row.barFill === "green" ? "#33E78C" : "#FFD32E"
                        barHeight: 12
                        Layout.fillWidth: true
                    }
                    TextEdit {
                        objectName: "downloadStatusLine"
                        readOnly: true
                        selectByMouse: true
                        text: card.engineRow ? card.row.detail : card.row.statusLine
                        color: !card.engineRow && card.row.failed ? BrutalPalette.warning : BrutalPalette.mutedForeground
                        font: { Appearance.revision; return Appearance.font("callout", "regular") }
                        Layout.fillWidth: true
                        wrapMode: TextEdit.Wrap
                    }
                }
                Chip {
                    visible: !card.engineRow && card.row.loaded
                    text: "Loaded"
                    symbol: "checkmark.circle.fill"
                    tint: "#33E78C"
                }
                Row {
                    spacing: 6
                    visible: !card.engineRow
                    Repeater {
                        model: JSON.parse(card.buttonsText)
                        BrutalButton {
                            required property var modelData
                            objectName: "downloadButton_" + modelData.title
                            text: modelData.title
                            kind: modelData.kind
                            controlSize: "small"
                            enabled: modelData.enabled
                            ToolTip.visible: hovered && modelData.help.length > 0
                            ToolTip.text: modelData.help
                            onClicked: {
                                if (modelData.action === "confirmCancel") {
                                    confirm.row = card.row
                                    confirm.open()
                                } else {
                                    root.model.act(card.row.id, modelData.action)
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    Dialog {
        id: confirm
        objectName: "cancelDownloadDialog"
        property var row: ({})
        anchors.centerIn: parent
        modal: true
        title: row.confirmTitle || ""
        Label { text: confirm.row.confirmMessage || ""; wrapMode: Text.Wrap }
        footer: DialogButtonBox {
            Button {
                text: confirm.row.confirmButton || ""
                DialogButtonBox.buttonRole: Dialog.DestructiveRole
                onClicked: { root.model.act(confirm.row.id, "cancel"); confirm.close() }
            }
            Button {
                visible: (confirm.row.keepButton || "").length > 0
                text: confirm.row.keepButton || ""
                DialogButtonBox.buttonRole: Dialog.RejectRole
                onClicked: confirm.close()
            }
        }
    }
}
