// The sources card under a finished reply: one line summing up the web
// results and document passages the model was given; opened, every source
// with its text (web results with a link to their page) and a note per kind.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Orvane.Design
import Orvane.Views.Messages

BrutalSurface {
    id: root
    required property MessageActionsModel actions
    required property string messageID
    readonly property var card: { actions.revision; return actions.sources(messageID) }
    readonly property var web: card.web || []
    readonly property var passages: card.passages || []
    property bool expanded: false
    readonly property font captionFont: { Appearance.revision; return Appearance.font("caption", "semibold") }
    readonly property font bodyFont: { Appearance.revision; return Appearance.font("caption") }
    readonly property font noteFont: { Appearance.revision; return Appearance.font("caption2", "medium") }

    objectName: "messageSources"
    Accessible.name: card.summary || ""
    fill: BrutalPalette.muted
    cornerRadius: 12
    shadow: 0
    height: content.height + 16

    Column {
        id: content
        x: 12
        y: 8
        width: root.width - 24
        AbstractButton {
            objectName: "sourcesDisclosure"
            width: parent.width
            implicitHeight: contentItem.implicitHeight
            text: root.card.summary || ""
            Accessible.name: text
            onClicked: root.expanded = !root.expanded
            contentItem: Row {
                spacing: 4
                Symbol { symbol: root.expanded ? "chevron.down" : "chevron.right"; size: root.captionFont.pointSize; colour: BrutalPalette.foreground; anchors.verticalCenter: parent.verticalCenter }
                Symbol { objectName: "sourcesSymbol"; symbol: root.card.symbol || "text.quote"; size: root.captionFont.pointSize; colour: BrutalPalette.foreground; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    objectName: "sourcesSummary"
                    width: Math.min(implicitWidth, content.width - 40)
                    text: root.card.summary || ""
                    elide: Text.ElideMiddle
                    font: root.captionFont
                    color: BrutalPalette.foreground
                }
            }
        }
        Column {
            objectName: "sourcesList"
            visible: root.expanded
            width: parent.width
            topPadding: 6
            spacing: 8
            Repeater {
                model: root.web
                delegate: Column {
                    id: webSource
                    required property var modelData
                    objectName: "webSource"
                    width: content.width
                    spacing: 2
                    Text {
                        objectName: "sourceLink"
                        visible: webSource.modelData.link.length > 0
                        text: webSource.modelData.title
                        font: root.captionFont
                        color: BrutalPalette.accent
                        elide: Text.ElideRight
                        width: Math.min(implicitWidth, parent.width)
                        ToolTip.visible: linkHover.hovered
                        ToolTip.text: webSource.modelData.tooltip
                        HoverHandler { id: linkHover; cursorShape: Qt.PointingHandCursor }
                        TapHandler { onTapped: Qt.openUrlExternally(webSource.modelData.link) }
                    }
                    TextEdit { width: parent.width; text: webSource.modelData.text; readOnly: true; selectByMouse: true; wrapMode: TextEdit.Wrap; textFormat: TextEdit.PlainText; font: root.bodyFont; color: BrutalPalette.mutedForeground }
                }
            }
            Repeater {
                model: root.passages
                delegate: Column {
                    id: passage
                    required property var modelData
                    objectName: "passageSource"
                    width: content.width
                    spacing: 2
                    Text { objectName: "passageTitle"; width: Math.min(implicitWidth, parent.width); text: passage.modelData.title; elide: Text.ElideMiddle; font: root.captionFont; color: BrutalPalette.foreground }
                    TextEdit { width: parent.width; text: passage.modelData.text; readOnly: true; selectByMouse: true; wrapMode: TextEdit.Wrap; textFormat: TextEdit.PlainText; font: root.bodyFont; color: BrutalPalette.mutedForeground }
                }
            }
            Text { objectName: "webNote"; visible: root.web.length > 0; width: parent.width; wrapMode: Text.Wrap; text: "Search results the model was given. Web pages can be wrong; open a source to check."; font: root.noteFont; color: BrutalPalette.mutedForeground }
            Text { objectName: "passageNote"; visible: root.passages.length > 0; width: parent.width; wrapMode: Text.Wrap; text: "Only these passages were sent to the model, not the whole document."; font: root.noteFont; color: BrutalPalette.mutedForeground }
        }
    }
}
