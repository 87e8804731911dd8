// "Copy" puts a code block's text on the clipboard (without one final line
// feed) and reads "Copied" for 1.5 seconds.
import QtQuick
import QtQuick.Controls
import Orvane.Markdown.Native

Button {
    id: button
    property string code
    objectName: "copyCodeButton"
    flat: true
    text: copyState.copied ? qsTr("\u2713 Copied") : qsTr("\u29C9 Copy")
    font.pointSize: Markdown.points(11)
    font.weight: Font.Black
    ToolTip.text: qsTr("Copy code")
    ToolTip.visible: hovered
    Accessible.name: copyState.copied ? qsTr("Copied") : qsTr("Copy code")
    onClicked: copyState.copy(button.code)

    CopyCodeState {
        id: copyState
    }
}
