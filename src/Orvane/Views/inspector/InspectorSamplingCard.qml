// This chat's own temperature, top P and longest reply in place of the
// application's settings; every change is stored at once.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Design
import Orvane.Views.Models
import Orvane.Views.Inspector

InspectorCard {
    id: root
    required property InspectorModel inspector
    readonly property var face: inspector.face
    readonly property var card: face.chatSettings || ({})
    visible: card.present === true
    title: qsTr("This Chat's Settings")
    fill: "#5FA7FF"
    readonly property font bodyFont: { Appearance.revision; return Appearance.font("callout") }

    BrutalSwitch {
        text: qsTr("Own temperature")
        font: root.bodyFont
        checked: root.card.ownTemperature === true
        onToggled: root.inspector.setOwnTemperature(checked)
    }
    RowLayout {
        visible: root.card.ownTemperature === true
        Layout.fillWidth: true
        BrutalSlider {
            Layout.fillWidth: true
            from: 0; to: 2; stepSize: 0.05
            value: root.card.temperature || 0
            Accessible.name: qsTr("Temperature")
            onMoved: root.inspector.setTemperature(Math.round(value / 0.05) * 0.05)
        }
        Text {
            Layout.preferredWidth: 40
            horizontalAlignment: Text.AlignRight
            text: root.card.temperatureText || ""
            font: { Appearance.revision; return Appearance.font("callout", "", "monospaced") }
            color: BrutalPalette.foreground
        }
    }
    BrutalSwitch {
        text: qsTr("Own Top P")
        font: root.bodyFont
        checked: root.card.ownTopP === true
        onToggled: root.inspector.setOwnTopP(checked)
    }
    RowLayout {
        visible: root.card.ownTopP === true
        Layout.fillWidth: true
        BrutalSlider {
            Layout.fillWidth: true
            from: 0.05; to: 1; stepSize: 0.05
            value: root.card.topP || 1
            Accessible.name: qsTr("Top P")
            onMoved: root.inspector.setTopP(Math.round(value / 0.05) * 0.05)
        }
        Text {
            Layout.preferredWidth: 40
            horizontalAlignment: Text.AlignRight
            text: root.card.topPText || ""
            font: { Appearance.revision; return Appearance.font("callout", "", "monospaced") }
            color: BrutalPalette.foreground
        }
    }
    RowLayout {
        Layout.fillWidth: true
        Text { text: qsTr("Longest reply"); font: root.bodyFont; color: BrutalPalette.foreground }
        OptionPicker {
            Layout.fillWidth: true
            implicitWidth: 110
            model: (root.card.choices || []).map((text, value) => ({text: text, value: value}))
            currentIndex: root.card.choice !== undefined ? root.card.choice : -1
            displayText: currentIndex < 0 ? "" : currentText
            font: root.bodyFont
            onActivated: (index) => root.inspector.setLongestReply(index)
        }
    }
    BrutalGhostButton {
        visible: root.card.anySet === true
        leftPadding: 0
        text: qsTr("Use App Settings")
        font: { Appearance.revision; return Appearance.font("caption", "heavy") }
        onClicked: root.inspector.useAppSettings()
    }
    Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: root.card.caption || ""
        font: { Appearance.revision; return Appearance.font("caption") }
        color: BrutalPalette.mutedForeground
    }
}
