// "Copy" puts a code block's text on the clipboard (without one final line
// feed) and reads "Copied" for 1.5 seconds, each word after its symbol.
import QtQuick
import QtQuick.Controls
import Orvane.Design
import Orvane.Markdown

Button {
    id: button
    property string code
    objectName: "copyCodeButton"
    flat: true
    text: copyState.copied ? qsTr("Copied") : qsTr("Copy")
    font.pointSize: Markdown.points(11)
    font.weight: Font.Black
    ToolTip.text: qsTr("Copy code")
    ToolTip.visible: hovered
    Accessible.name: copyState.copied ? qsTr("Copied") : qsTr("Copy code")
    onClicked: copyState.copy(button.code)

    contentItem: Row {
        spacing: 4
        SymbolPainting {
            objectName: "copyCodeSymbol"
            anchors.verticalCenter: parent.verticalCenter
            // As tall as a line of the label (a text's height is whole points).
            width: button.font.pixelSize > 0 ? button.font.pixelSize : Math.ceil(labelMetrics.height) * 0.75
            height: width
            symbol: copyState.copied ? "checkmark" : "doc.on.doc"
            colour: button.palette.buttonText
        }
        Text {
            objectName: "copyCodeLabel"
            anchors.verticalCenter: parent.verticalCenter
            text: button.text
            font: button.font
            color: button.palette.buttonText
        }
    }

    FontMetrics {
        id: labelMetrics
        font: button.font
    }
    CopyCodeState {
        id: copyState
    }
}
