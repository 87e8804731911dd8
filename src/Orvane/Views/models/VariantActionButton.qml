// The one action of a downloadable variant as the view model chose it:
// the Loaded chip, Load, the download's status, Check for Engine Update or
// Download. `triggered()` presses it; `control` passes the status's buttons.
import QtQuick
import QtQuick.Controls
import Orvane.Design

Item {
    id: root
    property var face: ({})
    signal triggered()
    signal control(string jobID, string button)

    objectName: "variantAction"
    implicitWidth: content.implicitWidth
    implicitHeight: content.implicitHeight

    Loader {
        id: content
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        sourceComponent: root.face.kind === "loaded" ? loadedChip
                       : root.face.kind === "status" ? statusView
                       : root.face.kind ? actionButton : null
    }
    // A Loader of this file makes the components below in the file's
    // context, where the ids they name are this file's. The linter asks for
    // components bound to their file (ComponentBehavior: Bound) to check
    // that, but a Loader cannot make bound components in Qt 6.4.
    // qmllint disable unqualified
    Component {
        id: loadedChip
        Chip {
            objectName: "variantLoaded"
            text: root.face.title
            symbol: root.face.symbol
            tint: "#33E78C"
        }
    }
    Component {
        id: statusView
        DownloadStatusView {
            face: root.face.status
            onControl: (jobID, button) => root.control(jobID, button)
        }
    }
    Component {
        id: actionButton
        BrutalButton {
            objectName: "variantActionButton"
            text: root.face.title
            kind: root.face.kind === "load" ? "primary" : "secondary"
            controlSize: root.face.controlSize
            enabled: root.face.enabled
            ToolTip.visible: hovered && root.face.help.length > 0
            ToolTip.text: root.face.help
            onClicked: root.triggered()
        }
    }
    // qmllint enable unqualified
}
