// One row per permission: its symbol, its title and what it is for, and at
// the trailing edge its status with the button that asks for it or opens
// the settings. The statuses are read again each time the rows are shown.
pragma ComponentBehavior: Bound
import QtQuick
import Orvane.Design
import Orvane.Views.DataSettings

Column {
    id: root
    required property PermissionRowsModel rowsModel
    spacing: 14

    Component.onCompleted: if (rowsModel) rowsModel.refresh()

    Repeater {
        model: root.rowsModel?.rows ?? []
        delegate: Item {
            id: row
            required property var modelData
            required property int index
            objectName: "permissionRow_" + index
            width: root.width
            implicitHeight: Math.max(texts.implicitHeight, trailing.implicitHeight)
            Accessible.role: Accessible.ListItem
            Accessible.name: modelData.accessibleName

            Symbol {
                id: icon
                symbol: row.modelData.symbol
                size: Appearance.pointSize("body")
                width: 22
                colour: BrutalPalette.foreground
            }
            Column {
                id: texts
                x: 34
                width: Math.max(0, row.width - x - 12 - trailing.width)
                spacing: 3
                Text {
                    width: parent.width
                    text: row.modelData.title
                    textFormat: Text.PlainText
                    color: BrutalPalette.foreground
                    font: { Appearance.revision; return Appearance.font("body", "semibold") }
                }
                Text {
                    width: parent.width
                    text: row.modelData.explanation
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: BrutalPalette.mutedForeground
                    font: { Appearance.revision; return Appearance.font("caption") }
                }
                // Why a pressed "Allow" changed nothing.
                Text {
                    objectName: "permissionNote_" + row.index
                    visible: text.length > 0
                    width: parent.width
                    text: row.modelData.note || ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: BrutalPalette.warning
                    font: { Appearance.revision; return Appearance.font("caption", "semibold") }
                }
            }
            Column {
                id: trailing
                anchors.right: parent.right
                spacing: 6
                Row {
                    anchors.right: parent.right
                    spacing: 4
                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        symbol: row.modelData.granted ? "checkmark.circle.fill" : "circle.dashed"
                        size: Appearance.pointSize("caption")
                        colour: statusText.color
                    }
                    Text {
                        id: statusText
                        objectName: "permissionStatus_" + row.index
                        anchors.verticalCenter: parent.verticalCenter
                        text: row.modelData.status
                        color: row.modelData.granted ? BrutalPalette.foreground : BrutalPalette.mutedForeground
                        font: { Appearance.revision; return Appearance.font("caption", "semibold") }
                    }
                }
                BrutalButton {
                    objectName: "permissionButton_" + row.index
                    anchors.right: parent.right
                    visible: row.modelData.button.length > 0
                    kind: "secondary"
                    controlSize: "small"
                    text: row.modelData.button
                    onClicked: root.rowsModel.press(row.index)
                }
            }
        }
    }
}
