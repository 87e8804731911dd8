// A display formula on its own lines: typeset at the text size plus 2 in
// display style, centred when it fits and scrolling sideways when it does
// not; its LaTeX source in monospace stands in until (or unless) the picture
// comes. "Copy LaTeX" in its menu.
import QtQuick
import QtQuick.Controls
import Orvane.Markdown

Item {
    id: view
    property string latex
    property MarkdownStyle style
    readonly property real size: (style ? style.textSize : 15) + 2
    readonly property bool typeset: picture.status === Image.Ready
    readonly property real contentWidth: typeset ? picture.implicitWidth : formula.implicitWidth
    objectName: "mathBlock"
    implicitHeight: scroller.height + 8
    Accessible.name: qsTr("Formula: %1").arg(view.latex)

    Flickable {
        id: scroller
        y: 4
        width: parent.width
        height: view.typeset ? picture.implicitHeight : formula.implicitHeight
        contentWidth: Math.max(width, view.contentWidth)
        contentHeight: height
        clip: true
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.horizontal: ScrollBar {
            policy: view.contentWidth > scroller.width ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }
        Image {
            id: picture
            objectName: "mathImage"
            x: Math.max(0, (scroller.width - implicitWidth) / 2)
            visible: view.typeset
            asynchronous: true
            source: view.latex.length > 0 ? Markdown.mathSource(view.latex, true, view.size,
                                                                 view.style ? view.style.foreground : "black")
                                          : ""
        }
        Text {
            id: formula
            objectName: "mathFallback"
            x: Math.max(0, (scroller.width - implicitWidth) / 2)
            visible: !view.typeset
            text: "$$" + view.latex.replace(/\n/g, " ") + "$$"
            textFormat: Text.PlainText
            font.family: "monospace"
            font.pointSize: Markdown.points(view.size * 0.88)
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
