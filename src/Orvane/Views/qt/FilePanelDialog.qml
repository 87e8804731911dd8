// The open and save panels of the program: a file dialog for one or several
// files or a file to save, or a folder dialog; the answer goes to `reply`
// (FilePanelReply) with the folder shown, a cancel as no files. A save
// starts on `proposedFile` (an absolute file in `startFolder`); `message`
// is shown under the title by the panel that opened the dialog.
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Templates as T
import Orvane.Views.Qt

Item {
    id: root
    required property FilePanelReply reply
    // "file", "files", "save" or "folder".
    required property string mode
    property string title
    property var nameFiltersList: []
    property string acceptText
    property url startFolder
    property url proposedFile
    property string message
    property var parentWindow: null
    // After the answer: the panel that made the dialog deletes it.
    signal finished()

    function open() {
        if (mode === "save" && String(proposedFile).length > 0)
            fileDialog.selectedFile = proposedFile
        if (mode === "folder")
            folderDialog.open()
        else
            fileDialog.open()
    }

    // The dialog drawn by Qt Quick, once open (the panel finds its parts):
    // the message goes under its title, and while a save's name is typed the
    // dialog already holds that file, so "Save" can be pressed at once and
    // Return in the name saves. Returns the message's label, if one was made.
    function decorate(dialog, titleColumn, nameField) {
        if (mode === "save" && nameField)
            saveName.createObject(dialog, { field: nameField, dialog: dialog })
        if (message.length === 0 || !titleColumn)
            return null
        return messageLabel.createObject(titleColumn, { text: message })
    }

    Component {
        id: messageLabel
        Label {
            objectName: "filePanelMessage"
            width: parent ? parent.width : 0
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
    }
    Component {
        id: saveName
        Connections {
            property T.TextField field
            property var dialog
            target: field
            function onTextEdited() {
                const name = field.text
                dialog.selectedFile = name.length > 0 && name.indexOf("/") < 0
                        ? dialog.currentFolder + "/" + encodeURIComponent(name) : ""
            }
            function onAccepted() {
                if (dialog.selectedFile.toString().length > 0)
                    dialog.accept()
            }
        }
    }

    FileDialog {
        id: fileDialog
        objectName: "fileDialog"
        title: root.title
        parentWindow: root.parentWindow
        fileMode: root.mode === "save" ? FileDialog.SaveFile
                  : root.mode === "files" ? FileDialog.OpenFiles : FileDialog.OpenFile
        nameFilters: root.nameFiltersList
        currentFolder: root.startFolder
        acceptLabel: root.acceptText
        onAccepted: { root.reply.accept(selectedFiles, currentFolder); root.finished() }
        onRejected: { root.reply.reject(); root.finished() }
    }
    FolderDialog {
        id: folderDialog
        objectName: "folderDialog"
        title: root.title
        parentWindow: root.parentWindow
        currentFolder: root.startFolder
        acceptLabel: root.acceptText
        onAccepted: { root.reply.accept([selectedFolder], currentFolder); root.finished() }
        onRejected: { root.reply.reject(); root.finished() }
    }
}
