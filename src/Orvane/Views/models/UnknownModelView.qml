// The page of a model id that the catalogue does not hold, such as the id of
// an opened link: an empty state that names the id and leads to the models
// page of the web site.
import QtQuick
import Orvane.Design

Rectangle {
    id: root
    property string modelID: ""

    readonly property string site: "orvane.app"

    color: BrutalPalette.background

    BrutalEmptyState {
        objectName: "unknownModel"
        anchors.fill: parent
        symbol: "questionmark.square.dashed"
        fill: Qt.rgba(1.0, 0.596, 0.271, 1)
        title: "This model isn't in the catalogue yet"
        detail: "Orvane doesn't know \u201c" + root.modelID + "\u201d. It may be added in a later catalogue update."
        BrutalButton {
            objectName: "browseModelsButton"
            text: "Browse Models on " + root.site
            kind: "secondary"
            onClicked: Qt.openUrlExternally("https://" + root.site + "/models")
        }
    }
}
