// The header row of an artifact or diagram card: the upper-cased kind label,
// the switch between the drawing and its text (while `showsToggle`) and the
// copy button, which copies `source`.
import QtQuick
import QtQuick.Controls
import Orvane.Markdown

Item {
    id: header
    property MarkdownStyle style
    property string label
    property bool showsToggle: false
    property string toggleLabel
    property string toggleHelp
    property string source
    property string copyHelp
    signal toggled()
    implicitHeight: Math.max(title.implicitHeight, copy.implicitHeight) + 8

    Text {
        id: title
        objectName: "richBlockLabel"
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width - x - buttons.width - 12
        elide: Text.ElideRight
        text: header.label.toUpperCase()
        textFormat: Text.PlainText
        font.letterSpacing: 0.8
        font.pointSize: Markdown.points(11)
        font.weight: Font.Black
        color: header.style.mutedForeground
    }
    Row {
        id: buttons
        anchors.right: parent.right
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6
        Button {
            objectName: "richBlockToggle"
            visible: header.showsToggle
            flat: true
            text: header.toggleLabel
            font.pointSize: Markdown.points(11)
            font.weight: Font.Black
            palette.buttonText: header.style.foreground
            ToolTip.text: header.toggleHelp
            ToolTip.visible: hovered && header.toggleHelp !== ""
            onClicked: header.toggled()
        }
        CopyCodeButton {
            id: copy
            palette.buttonText: header.style.foreground
            code: header.source
            ToolTip.text: header.copyHelp
        }
    }
}
