// The files of a user message, right-aligned above its bubble: pictures as
// 96-point thumbnails, other files as lime "doc.text" chips cut in the middle
// within 200 points, and a file the chat no longer has as an inert "doc" chip.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Orvane.Design
import Orvane.Views.Messages

Row {
    id: root
    required property MessageActionsModel actions
    required property string messageID
    readonly property var items: { actions.revision; return actions.attachments(messageID) }

    objectName: "messageAttachments"
    spacing: 8

    Repeater {
        model: root.items
        delegate: Item {
            id: item
            required property var modelData
            objectName: "attachment_" + modelData.kind
            width: modelData.kind === "thumbnail" ? 96 : chip.width
            height: modelData.kind === "thumbnail" ? 96 : chip.height
            anchors.verticalCenter: parent ? parent.verticalCenter : undefined
            Accessible.role: modelData.kind === "missing" ? Accessible.StaticText : Accessible.Button
            Accessible.name: modelData.filename
            ToolTip.visible: itemHover.hovered
            ToolTip.text: modelData.tooltip
            HoverHandler { id: itemHover }
            TapHandler {
                enabled: item.modelData.kind !== "missing"
                onTapped: root.actions.openAttachment(root.messageID, item.modelData.id)
            }
            AttachmentIcon {
                visible: item.modelData.kind === "thumbnail"
                picture: true
                source: item.modelData.path.length > 0 ? "file://" + item.modelData.path : ""
                symbol: "photo"
                size: 96
            }
            BrutalSurface {
                id: chip
                visible: item.modelData.kind !== "thumbnail"
                readonly property color tint: item.modelData.kind === "missing" ? BrutalPalette.card : "#BDEB58"
                readonly property color textColor: item.modelData.kind === "missing" ? BrutalPalette.foreground : BrutalPalette.fixedInk
                fill: tint
                shape: "capsule"
                shadow: 0
                lineWidth: 1.5
                width: Math.min(200, chipRow.implicitWidth + 14)
                height: chipRow.implicitHeight + 4
                Row {
                    id: chipRow
                    x: 7
                    y: 2
                    spacing: 4
                    Symbol {
                        symbol: item.modelData.symbol || "doc"
                        colour: chip.textColor
                        size: { Appearance.revision; return Appearance.pointSize("caption") + 1 }
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        objectName: "attachmentName"
                        text: item.modelData.filename
                        textFormat: Text.PlainText
                        elide: Text.ElideMiddle
                        width: Math.min(implicitWidth, 200 - 14 - 4 - 14)
                        color: chip.textColor
                        font: { Appearance.revision; return Appearance.font("caption", "semibold") }
                    }
                }
            }
        }
    }

    // The file preview in place of the desktop's quick look, a sheet of the
    // window; its file is loaded only when a preview opens.
    Loader {
        id: previewLoader
        active: !!root.actions.preview && root.actions.previewMessageID === root.messageID
        source: "AttachmentPreviewSheet.qml"
        onLoaded: {
            previewLoader.item.actions = root.actions
            previewLoader.item.open()
        }
    }
}
