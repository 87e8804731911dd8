// The panel's modal sheets, shown while the view model holds them: the
// revert confirmation, one changed file's diff, and the project's review.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Inspector

Item {
    id: root
    required property InspectorModel inspector
    readonly property var face: inspector.face
    readonly property var sheets: face.sheets || ({})

    component SheetFrame: Popup {
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        padding: 16
        width: Math.max(640, parent ? parent.width * 0.6 : 640)
        height: Math.max(420, parent ? parent.height * 0.7 : 420)
        background: Rectangle { color: BrutalPalette.background; border.color: BrutalPalette.ink; border.width: 2; radius: 12 }
    }

    Popup {
        id: confirm
        objectName: "revertConfirmation"
        readonly property var face: root.sheets.confirm || ({})
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        padding: 16
        width: 420
        visible: root.sheets.confirm !== undefined
        closePolicy: Popup.CloseOnEscape
        onClosed: if (root.sheets.confirm !== undefined) root.inspector.cancelRevert()
        background: Rectangle { color: BrutalPalette.background; border.color: BrutalPalette.ink; border.width: 2; radius: 12 }
        ColumnLayout {
            width: parent.width
            spacing: 12
            Text {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: confirm.face.title || ""
                font: { Appearance.revision; return Appearance.font("headline") }
                color: BrutalPalette.foreground
            }
            Text {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: confirm.face.message || ""
                font: { Appearance.revision; return Appearance.font("callout") }
                color: BrutalPalette.foreground
            }
            Repeater {
                model: confirm.face.buttons || []
                delegate: BrutalButton {
                    required property string modelData
                    required property int index
                    Layout.fillWidth: true
                    kind: index === 0 ? "destructive" : "secondary"
                    text: modelData
                    onClicked: root.inspector.confirmRevert(index)
                }
            }
            BrutalButton {
                Layout.fillWidth: true
                kind: "secondary"
                text: qsTr("Cancel")
                onClicked: root.inspector.cancelRevert()
            }
        }
    }

    SheetFrame {
        id: fileDiff
        objectName: "changedFileDiffSheet"
        readonly property var face: root.sheets.fileDiff || ({})
        visible: root.sheets.fileDiff !== undefined
        onClosed: if (root.sheets.fileDiff !== undefined) root.inspector.closeFileDiff()
        ColumnLayout {
            anchors.fill: parent
            spacing: 12
            RowLayout {
                Layout.fillWidth: true
                Text {
                    Layout.fillWidth: true
                    text: fileDiff.face.path || ""
                    elide: Text.ElideMiddle
                    font: { Appearance.revision; return Appearance.font("headline", "bold", "monospaced") }
                    color: BrutalPalette.foreground
                }
                BrutalButton {
                    kind: "secondary"
                    text: qsTr("Revert File\u2026")
                    enabled: fileDiff.face.canRevert === true
                    onClicked: root.inspector.revertShownFile()
                }
                BrutalButton { kind: "primary"; text: qsTr("Done"); onClicked: root.inspector.closeFileDiff() }
            }
            Text {
                text: fileDiff.face.subtitle || ""
                font: { Appearance.revision; return Appearance.font("caption") }
                color: BrutalPalette.mutedForeground
            }
            InspectorDiffList {
                Layout.fillWidth: true
                Layout.fillHeight: true
                rows: fileDiff.face.rows || []
                more: fileDiff.face.more || ""
                placeholder: fileDiff.face.loading === true ? qsTr("Loading diff\u2026") : ""
            }
        }
    }

    SheetFrame {
        id: review
        objectName: "reviewChangesSheet"
        readonly property var face: root.sheets.review || ({})
        visible: root.sheets.review !== undefined
        onClosed: if (root.sheets.review !== undefined) root.inspector.closeReview()
        ColumnLayout {
            anchors.fill: parent
            spacing: 12
            RowLayout {
                Layout.fillWidth: true
                Text {
                    Layout.fillWidth: true
                    text: review.face.title || ""
                    font: { Appearance.revision; return Appearance.font("headline", "bold") }
                    color: BrutalPalette.foreground
                }
                BrutalButton { kind: "secondary"; text: qsTr("Done"); onClicked: root.inspector.closeReview() }
            }
            Text {
                visible: (review.face.summary || "").length > 0
                text: review.face.summary || ""
                font: { Appearance.revision; return Appearance.font("caption") }
                color: BrutalPalette.mutedForeground
            }
            InspectorDiffList {
                Layout.fillWidth: true
                Layout.fillHeight: true
                review: true
                rows: review.face.rows || []
                more: review.face.more || ""
            }
        }
    }
}
