// A message's action bar: one small icon button per action the row offers,
// opaque while the pointer is over the row or "Copied" shows, transparent
// (but keeping its place) otherwise.
pragma ComponentBehavior: Bound
import QtQuick
import Orvane.Design
import Orvane.Views.Messages

Row {
    id: root
    required property MessageActionsModel actions
    required property string messageID
    property bool hovering: false
    readonly property var items: { actions.revision; return actions.actions(messageID, true) }
    readonly property bool copied: { actions.revision; return actions.copied(messageID) }
    readonly property bool reducedMotion: Appearance.reducesMotion

    objectName: "messageActionBar"
    spacing: 4
    opacity: hovering || copied ? 1 : 0
    Behavior on opacity { enabled: !root.reducedMotion; NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }

    Repeater {
        model: root.items
        delegate: MessageActionButton {
            required property var modelData
            objectName: "action_" + modelData.kind
            title: modelData.title
            symbol: modelData.symbol
            enabled: modelData.enabled
            onClicked: root.actions.trigger(root.messageID, modelData.kind)
        }
    }
}
