// A display formula on its own lines, shown as its LaTeX source in
// monospace (between "$$", at 0.88 of the display size), centred when it
// fits and scrolling sideways when it does not; "Copy LaTeX" in its menu.
import QtQuick
import QtQuick.Controls
import Orvane.Markdown.Native

Item {
    id: view
    property string latex
    property MarkdownStyle style
    objectName: "mathBlock"
    implicitHeight: scroller.height + 8
    Accessible.name: qsTr("Formula: %1").arg(view.latex)

    Flickable {
        id: scroller
        y: 4
        width: parent.width
        height: formula.implicitHeight
        contentWidth: Math.max(width, formula.implicitWidth)
        contentHeight: height
        clip: true
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.horizontal: ScrollBar {
            policy: formula.implicitWidth > scroller.width ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }
        Text {
            id: formula
            objectName: "mathFallback"
            x: Math.max(0, (scroller.width - implicitWidth) / 2)
            text: "$$" + view.latex.replace(/\n/g, " ") + "$$"
            textFormat: Text.PlainText
            font.family: "monospace"
            font.pointSize: ((view.style ? view.style.textSize : 15) + 2) * 0.88
            color: view.style ? view.style.foreground : "black"
        }
    }

    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: menu.popup()
    }

    Menu {
        id: menu
        MenuItem {
            objectName: "copyLaTeX"
            text: qsTr("Copy LaTeX")
            onTriggered: Markdown.copyText(view.latex)
        }
    }
}
