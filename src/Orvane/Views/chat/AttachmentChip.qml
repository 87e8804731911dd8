// One attachment of the message being written: its icon, its file name (cut
// in the middle) over its note or size, and a remove button.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Messages

BrutalSurface {
    id: root
    // One chip map of ComposerModel.attachments.
    required property var chip
    signal removeClicked()

    fill: BrutalPalette.card
    cornerRadius: 12
    shadow: 0
    lineWidth: 1.5
    implicitWidth: row.implicitWidth + 6
    implicitHeight: row.implicitHeight + 8

    RowLayout {
        id: row
        x: 4
        y: 4
        spacing: 8
        AttachmentIcon {
            picture: root.chip.isPicture
            source: root.chip.url
            symbol: root.chip.symbol
            fillName: root.chip.fill
            size: 32
        }
        ColumnLayout {
            objectName: "attachmentChipText"
            spacing: 1
            Layout.maximumWidth: root.chip.maxTextWidth
            ToolTip.text: root.chip.help
            ToolTip.visible: textHover.hovered
            HoverHandler { id: textHover }
            Text {
                objectName: "attachmentChipName"
                Layout.maximumWidth: root.chip.maxTextWidth
                text: root.chip.filename
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                maximumLineCount: 1
                color: BrutalPalette.foreground
                font: { Appearance.revision; return Appearance.font("caption", "semibold") }
            }
            Text {
                objectName: "attachmentChipDetail"
                Layout.maximumWidth: root.chip.maxTextWidth
                text: root.chip.detail
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                color: BrutalPalette.mutedForeground
                font: { Appearance.revision; return Appearance.font("caption2", "medium") }
            }
        }
        DismissButton {
            objectName: "attachmentRemoveButton"
            help: root.chip.removeHelp
            onClicked: root.removeClicked()
        }
    }
}
