// The open and save panels of the program: a file dialog for one or several
// files or a file to save, or a folder dialog; the answer goes to `reply`
// (FilePanelReply), a cancel as no files.
import QtQuick
import QtQuick.Dialogs

Item {
    id: root
    required property var reply
    // "file", "files", "save" or "folder".
    required property string mode
    property string title
    property var nameFiltersList: []
    property string acceptText
    property url startFolder
    property string proposedName
    property var parentWindow: null
    // After the answer: the panel that made the dialog deletes it.
    signal finished()

    function open() {
        if (mode === "save" && proposedName.length > 0)
            fileDialog.selectedFile = (startFolder.toString().length > 0 ? startFolder + "/" : "") + proposedName
        if (mode === "folder")
            folderDialog.open()
        else
            fileDialog.open()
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
        onAccepted: { root.reply.accept(selectedFiles); root.finished() }
        onRejected: { root.reply.reject(); root.finished() }
    }
    FolderDialog {
        id: folderDialog
        objectName: "folderDialog"
        title: root.title
        parentWindow: root.parentWindow
        currentFolder: root.startFolder
        acceptLabel: root.acceptText
        onAccepted: { root.reply.accept([selectedFolder]); root.finished() }
        onRejected: { root.reply.reject(); root.finished() }
    }
}
