// Quick Open: type a few letters to jump to a file of the active coding
// session's project, a chat or session, or a project. Rows are chosen by
// clicking; Escape closes.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Views.Workspace

Popup {
    id: sheet
    objectName: "quickOpenSheet"
    // The sheet's QuickOpenModel.
    required property QuickOpenModel search

    modal: true
    focus: true
    anchors.centerIn: Overlay.overlay
    width: Math.max(520, implicitWidth)
    height: Math.max(380, implicitHeight)
    padding: 14
    closePolicy: Popup.CloseOnEscape

    onOpened: {
        field.text = ""
        field.forceActiveFocus()
        search.loadFiles()
    }

    background: Rectangle {
        color: WorkspaceStyle.background
        border.color: WorkspaceStyle.ink
        border.width: 1.5
        radius: 8
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 10

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: searchRow.implicitHeight + 20
            color: WorkspaceStyle.card
            radius: 8
            border.width: 1.5
            border.color: WorkspaceStyle.ink
            RowLayout {
                id: searchRow
                anchors.fill: parent
                anchors.margins: 10
                spacing: 8
                Label { text: "\u2315"; color: WorkspaceStyle.mutedForeground }
                TextField {
                    id: field
                    objectName: "quickOpenField"
                    Layout.fillWidth: true
                    placeholderText: "Jump to chat, session, project, or file\u2026"
                    background: null
                    onTextChanged: sheet.search.query = text
                }
                Button {
                    text: "Close"
                    flat: true
                    onClicked: sheet.close()
                }
            }
        }

        ListView {
            id: results
            objectName: "quickOpenResults"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: {
                let rows = []
                const files = sheet.search.files
                const threads = sheet.search.threads
                const projects = sheet.search.projects
                if (files.length > 0)
                    rows.push({kind: "header", key: "files", label: "Project Files", symbol: ""})
                for (const f of files)
                    rows.push({kind: "file", key: f, label: f, symbol: "\u25A4"})
                if (threads.length > 0)
                    rows.push({kind: "header", key: "threads", label: "Chats & Sessions", symbol: ""})
                for (const t of threads)
                    rows.push({kind: "thread", key: t.id, label: t.title,
                               symbol: t.symbol === "bubble.left" ? "\u275D" : "</>"})
                if (projects.length > 0)
                    rows.push({kind: "header", key: "projects", label: "Projects", symbol: ""})
                for (const p of projects)
                    rows.push({kind: "project", key: p.id, label: p.name, symbol: "\u25AD"})
                return rows
            }
            delegate: ItemDelegate {
                id: option
                required property var modelData
                width: ListView.view.width
                enabled: modelData.kind !== "header"
                font.bold: modelData.kind === "header"
                text: modelData.kind === "header" ? modelData.label : modelData.symbol + "  " + modelData.label
                // Plain text: "&" is not a mnemonic here.
                contentItem: Label {
                    text: option.text
                    font: option.font
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    color: WorkspaceStyle.foreground
                }
                onClicked: {
                    let close = false
                    if (modelData.kind === "file")
                        close = sheet.search.openFile(modelData.key)
                    else if (modelData.kind === "thread")
                        close = sheet.search.openThread(modelData.key)
                    else
                        close = sheet.search.openProject(modelData.key)
                    if (close)
                        sheet.close()
                }
            }
        }
    }

    // A file picked without a workspace to open it in is previewed in a
    // sheet of its own; "Done" or Escape closes it.
    Popup {
        id: previewSheet
        objectName: "quickOpenPreview"
        parent: Overlay.overlay
        anchors.centerIn: Overlay.overlay
        modal: true
        focus: true
        visible: !!sheet.search && !!sheet.search.preview
        padding: 0
        width: Math.max(680, parent ? parent.width * 0.8 : 680)
        height: Math.max(480, parent ? parent.height * 0.8 : 480)
        closePolicy: Popup.CloseOnEscape
        onClosed: sheet.search.closePreview()
        background: Rectangle {
            color: WorkspaceStyle.background
            border.color: WorkspaceStyle.ink
            border.width: 1.5
            radius: 8
        }
        contentItem: FilePreview {
            focus: true
            preview: sheet.search ? sheet.search.preview : null
            onClosed: previewSheet.close()
        }
    }
}
