// The rows of a diff sheet in a lazily built list: coloured by kind, file
// rows bold with room above them in the review, and the count of rows left
// out after the first 3,000.
import QtQuick
import QtQuick.Controls
import Orvane.Design

BrutalSurface {
    id: root
    // [{kind, text}]
    property var rows: []
    property string more: ""
    property bool review: false
    property string placeholder: ""
    readonly property font rowFont: { Appearance.revision; return Appearance.font("caption", "", "monospaced") }
    fill: BrutalPalette.card
    cornerRadius: 8
    lineWidth: 1.5

    Text {
        visible: root.placeholder.length > 0
        x: 12
        y: 8
        text: root.placeholder
        font: root.rowFont
        color: BrutalPalette.mutedForeground
    }
    ListView {
        id: list
        objectName: "diffRowList"
        anchors.fill: parent
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        clip: true
        model: root.rows
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }
        // The list's footer is made from a component of this file, which Qt 6.4
        // does not make when the component is bound to its file (ComponentBehavior:
        // Bound), as the linter asks for to check the lookups of the file's ids in it
        // and in the delegates; the block that holds them is marked.
        // qmllint disable unqualified
        delegate: Rectangle {
            required property var modelData
            readonly property bool fileRow: modelData.kind === "file" && root.review
            width: list.width
            height: line.implicitHeight + (fileRow ? 8 : 0)
            color: modelData.kind === "hunk" ? BrutalPalette.muted
                 : modelData.kind === "added" ? Qt.rgba(51 / 255, 231 / 255, 140 / 255, 0.28)
                 : modelData.kind === "removed" ? Qt.rgba(1, 124 / 255, 124 / 255, 0.28) : "transparent"
            Text {
                id: line
                x: 12
                y: parent.fileRow ? 8 : 0
                text: parent.modelData.text
                textFormat: Text.PlainText
                font: {
                    const f = root.rowFont
                    f.bold = parent.fileRow
                    return f
                }
                color: parent.modelData.kind === "meta" || parent.modelData.kind === "hunk"
                       ? BrutalPalette.mutedForeground : BrutalPalette.foreground
            }
        }
        footer: Text {
            visible: root.more.length > 0
            height: visible ? implicitHeight : 0
            leftPadding: 12
            text: root.more
            font: root.rowFont
            color: BrutalPalette.mutedForeground
        }
        // qmllint enable unqualified
    }
}
