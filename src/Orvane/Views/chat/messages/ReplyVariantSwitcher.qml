// The reply-variant switcher of a reply's footer: "Previous Reply", the
// position ("2 / 3") and "Next Reply".
import QtQuick
import Orvane.Design
import Orvane.Views.Messages

Row {
    id: root
    required property MessageActionsModel actions
    required property string messageID
    readonly property var switcher: { actions.revision; return actions.variantSwitcher(messageID) }

    objectName: "variantSwitcher"
    spacing: 2
    visible: switcher.count !== undefined
    MessageActionButton {
        objectName: "previousReply"
        title: "Previous Reply"
        symbol: "chevron.left"
        enabled: root.switcher.previousEnabled === true
        anchors.verticalCenter: parent.verticalCenter
        onClicked: root.actions.selectVariant(root.messageID, root.switcher.current - 1)
    }
    Text {
        objectName: "variantPosition"
        text: root.switcher.position || ""
        Accessible.name: root.switcher.accessibility || ""
        font: { Appearance.revision; return Appearance.font("caption", "medium") }
        color: BrutalPalette.mutedForeground
        anchors.verticalCenter: parent.verticalCenter
    }
    MessageActionButton {
        objectName: "nextReply"
        title: "Next Reply"
        symbol: "chevron.right"
        enabled: root.switcher.nextEnabled === true
        anchors.verticalCenter: parent.verticalCenter
        onClicked: root.actions.selectVariant(root.messageID, root.switcher.current + 1)
    }
}
