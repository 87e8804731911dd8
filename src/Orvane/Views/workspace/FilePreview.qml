// The preview of one file: the header (name, "Edited", the action buttons),
// a failed save's message, and the content the preview model chose on the
// card surface: the read text or its placeholder, a picture, the PDF's pages,
// the desktop-viewer card (name, size, kind and "Open"), rendered Markdown,
// the table, or the text editor. Embedded in a workspace tab it has no
// "Done"; as a sheet "Done" and Escape close it (`closed`). Web pages show
// offline (Orvane.Preview.Web) in programs built with the web engine, and
// their source read-only in those without it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Markdown
import Orvane.Views.Workspace

Item {
    id: root
    property FilePreviewViewModel preview: null
    signal closed()

    readonly property bool embedded: preview ? preview.embedded : true
    readonly property string content: preview ? preview.content : ""
    implicitWidth: embedded ? 0 : 680
    implicitHeight: embedded ? 0 : 480

    // The preview on screen: it is told when it comes and when it goes.
    property FilePreviewViewModel shown: null
    function show() {
        if (shown === preview)
            return
        if (shown)
            shown.disappear()
        shown = preview
        if (shown)
            shown.appear()
    }
    Component.onCompleted: show()
    Component.onDestruction: if (shown) shown.disappear()
    onPreviewChanged: show()

    Keys.onEscapePressed: event => {
        if (root.embedded) {
            event.accepted = false
            return
        }
        root.close()
    }

    function close() {
        if (preview)
            preview.disappear()
        root.closed()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: root.embedded ? 10 : 16
        spacing: 10

        RowLayout {
            objectName: "previewHeader"
            spacing: 8
            Layout.fillWidth: true
            Label {
                objectName: "previewFileName"
                text: root.preview ? root.preview.fileName : ""
                font.pointSize: Appearance.textPoints(Appearance.pointSize("headline"))
                font.bold: true
                elide: Text.ElideMiddle
                color: BrutalPalette.foreground
                // Its whole name where the header has room, cut only when
                // the buttons need the space.
                Layout.minimumWidth: Math.min(implicitWidth, 40)
                Layout.preferredWidth: implicitWidth
            }
            Label {
                objectName: "editedLabel"
                visible: !!root.preview && root.preview.edited
                text: "Edited"
                font.pointSize: Appearance.textPoints(Appearance.pointSize("caption"))
                font.bold: true
                color: BrutalPalette.warning
            }
            Item { Layout.fillWidth: true }
            BrutalButton {
                objectName: "readTextButton"
                visible: !!root.preview && root.preview.offersReadText
                kind: "secondary"
                controlSize: "small"
                text: root.preview && root.preview.showsReadText ? "Show File" : "Show Text"
                ToolTip.visible: hovered
                ToolTip.text: root.preview && root.preview.showsReadText
                              ? "Show the file itself"
                              : "Show the text Orvane reads from this file, which is what the model gets"
                onClicked: root.preview.toggleReadText()
            }
            BrutalButton {
                objectName: "editButton"
                visible: !!root.preview && root.preview.offersEditing
                kind: "secondary"
                controlSize: "small"
                text: root.preview && root.preview.editing ? "Preview" : "Edit"
                onClicked: root.preview.toggleEditing()
            }
            BrutalButton {
                objectName: "revertButton"
                visible: !!root.preview && root.preview.editable
                enabled: !!root.preview && root.preview.edited
                kind: "secondary"
                controlSize: "small"
                text: "Revert"
                onClicked: root.preview.revert()
            }
            BrutalButton {
                objectName: "saveButton"
                visible: !!root.preview && root.preview.editable
                enabled: !!root.preview && root.preview.edited
                kind: "primary"
                controlSize: "small"
                text: "Save"
                onClicked: root.preview.save()
            }
            BrutalButton {
                objectName: "revealButton"
                kind: "secondary"
                controlSize: "small"
                text: "Reveal"
                onClicked: root.preview.reveal()
            }
            BrutalButton {
                objectName: "doneButton"
                visible: !root.embedded
                kind: "secondary"
                controlSize: "small"
                text: "Done"
                onClicked: root.close()
            }
        }

        Label {
            objectName: "saveError"
            visible: !!root.preview && root.preview.saveError !== ""
            text: root.preview ? root.preview.saveError : ""
            font.pointSize: Appearance.textPoints(Appearance.pointSize("caption"))
            color: Qt.rgba(255 / 255, 124 / 255, 124 / 255, 1)
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        BrutalSurface {
            objectName: "previewContent"
            Layout.fillWidth: true
            Layout.fillHeight: true
            fill: BrutalPalette.card
            shape: "rounded"
            cornerRadius: 8
            shadow: 0
            lineWidth: 1.5
            clip: true

            Loader {
                objectName: "contentLoader"
                anchors.fill: parent
                anchors.margins: 1.5
                sourceComponent: {
                    switch (root.content) {
                    case "readText": return readTextView
                    case "reading": return readingView
                    case "picture": return pictureView
                    case "pdf": return pdfView
                    case "desktopViewer": return desktopView
                    case "markdown": return markdownView
                    case "table": return tableView
                    case "webPage": return root.preview.offlinePageView !== "" ? webPageView : editorView
                    case "": return null
                    default: return editorView
                    }
                }
            }
        }
    }

    // A Loader of this file makes the components below in the file's
    // context, where the ids they name are this file's. The linter asks for
    // components bound to their file (ComponentBehavior: Bound) to check
    // that, but a Loader cannot make bound components in Qt 6.4.
    // qmllint disable unqualified
    Component {
        id: readTextView
        ScrollView {
            objectName: "readTextView"
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn
            TextArea {
                readOnly: true
                selectByMouse: true
                text: root.preview.readText
                font.family: "monospace"
                font.pointSize: Appearance.textPoints(Appearance.scaled(12))
                padding: 12
                wrapMode: TextEdit.Wrap
                color: BrutalPalette.foreground
                background: null
                Accessible.name: "Text read from the file"
            }
        }
    }

    Component {
        id: readingView
        Item {
            objectName: "readingPlaceholder"
            Column {
                anchors.centerIn: parent
                spacing: 10
                BusyIndicator {
                    anchors.horizontalCenter: parent.horizontalCenter
                    running: true
                    width: 28
                    height: 28
                }
                Label {
                    objectName: "readProgress"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: root.preview.readProgress !== "" ? root.preview.readProgress : "Reading the file…"
                    font.pointSize: Appearance.textPoints(Appearance.pointSize("callout"))
                    color: BrutalPalette.mutedForeground
                }
                BrutalButton {
                    objectName: "stopButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    kind: "secondary"
                    controlSize: "small"
                    text: "Stop"
                    onClicked: root.preview.stopReading()
                }
            }
        }
    }

    Component {
        id: pictureView
        Flickable {
            objectName: "pictureView"
            contentWidth: width
            contentHeight: height
            clip: true
            Image {
                anchors.fill: parent
                anchors.margins: 12
                source: "file://" + root.preview.path
                sourceSize.width: 4096
                sourceSize.height: 4096
                fillMode: Image.PreserveAspectFit
                asynchronous: true
            }
        }
    }

    Component {
        id: pdfView
        ListView {
            id: pages
            objectName: "pdfView"
            clip: true
            spacing: 8
            model: probe.pageCount
            ScrollBar.vertical: ScrollBar {}
            PdfPage {
                id: probe
                visible: false
                path: root.preview.path
            }
            delegate: PdfPage {
                required property int index
                objectName: "pdfPage"
                width: pages.width
                height: width * (aspect > 0 ? aspect : 1.294)
                path: root.preview.path
                page: index
            }
        }
    }

    Component {
        id: desktopView
        Item {
            objectName: "desktopViewerCard"
            Column {
                anchors.centerIn: parent
                spacing: 8
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: root.preview.fileName
                    font.pointSize: Appearance.textPoints(Appearance.pointSize("headline"))
                    font.bold: true
                    color: BrutalPalette.foreground
                }
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: root.preview.kindText + (root.preview.sizeText !== "" ? " · " + root.preview.sizeText : "")
                    font.pointSize: Appearance.textPoints(Appearance.pointSize("caption"))
                    color: BrutalPalette.mutedForeground
                }
                BrutalButton {
                    objectName: "openButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    kind: "secondary"
                    controlSize: "small"
                    text: "Open"
                    onClicked: root.preview.openExternally()
                }
            }
        }
    }

    Component {
        id: markdownView
        Flickable {
            id: flick
            objectName: "markdownPreview"
            contentWidth: width
            contentHeight: markdown.height + 32
            clip: true
            ScrollBar.vertical: ScrollBar {}
            RichMarkdown {
                id: markdown
                x: 16
                y: 16
                width: flick.width - 32
                text: root.preview.text
            }
        }
    }

    Component {
        id: webPageView
        Loader {
            objectName: "webPageLoader"
            source: root.preview.offlinePageView
            onLoaded: item.pageURL = Qt.binding(() => root.preview.fileURL)
        }
    }

    Component {
        id: tableView
        DelimitedTableView {
            rows: root.preview.tableRows
        }
    }

    Component {
        id: editorView
        ColumnLayout {
            spacing: 6
            Label {
                objectName: "readOnlyNote"
                visible: root.preview.readOnlyNote !== ""
                text: root.preview.readOnlyNote
                      + (root.preview.sizeText !== "" ? " (" + root.preview.sizeText + ")" : "")
                font.pointSize: Appearance.textPoints(Appearance.pointSize("caption"))
                color: BrutalPalette.mutedForeground
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Layout.margins: 8
                Layout.bottomMargin: 0
            }
            ScrollView {
                Layout.fillWidth: true
                Layout.fillHeight: true
                TextArea {
                    objectName: "fileEditor"
                    text: root.preview.text
                    // Web pages show their source; pictures that do not decode, nothing.
                    readOnly: !root.preview.editable
                    selectByMouse: true
                    font: Appearance.font("callout", "", "monospaced")
                    padding: 8
                    color: BrutalPalette.foreground
                    background: null
                    Accessible.name: "File contents"
                    onTextChanged: if (text !== root.preview.text) root.preview.text = text
                }
            }
        }
    }
    // qmllint enable unqualified
}
