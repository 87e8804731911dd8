// "Open Model": a file dialog for a GGUF file, or for the config.json of an
// MLX model folder, which stands for its folder.
import QtQuick
import QtQuick.Dialogs
import Orvane.Views.Qt

FileDialog {
    objectName: "modelChooser"
    // Takes the answer (ModelChooserReply).
    required property ModelChooserReply reply
    required property var nameFiltersList
    // The last folder a model was chosen in, else the home folder.
    property url startFolder
    currentFolder: startFolder
    fileMode: FileDialog.OpenFile
    nameFilters: nameFiltersList
    onAccepted: reply.accept(selectedFile)
    onRejected: reply.reject()
}
