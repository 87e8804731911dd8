// The transcript: one text bubble per message, the person's on the right,
// the assistant's on the left; it opens scrolled to its end and follows a
// growing reply while it is at the end.
import QtQuick
import QtQuick.Controls

ListView {
    id: list
    objectName: "messageList"
    spacing: 10
    topMargin: 16
    bottomMargin: 16
    clip: true

    delegate: Item {
        required property string messageID
        required property string role
        required property string text
        width: ListView.view.width
        implicitHeight: bubble.height

        Rectangle {
            id: bubble
            readonly property bool mine: parent.role === "user"
            width: Math.min(body.implicitWidth + 24, parent.width * 0.75)
            height: body.implicitHeight + 16
            x: mine ? parent.width - width - 16 : 16
            radius: 6
            color: mine ? palette.highlight : palette.alternateBase
            border.color: palette.mid

            Label {
                id: body
                x: 12
                y: 8
                width: parent.width - 24
                text: parent.parent.text
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: bubble.mine ? palette.highlightedText : palette.text
            }
        }
    }

    onCountChanged: Qt.callLater(positionViewAtEnd)
    Component.onCompleted: positionViewAtEnd()
}
