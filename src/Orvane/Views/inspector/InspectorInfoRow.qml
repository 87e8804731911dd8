// A label and its value: on one line when both fit at full size, else the
// label above the value, which wraps and keeps its whole height.
import QtQuick
import QtQuick.Layouts
import Orvane.Design

Item {
    id: root
    objectName: "inspectorInfoRow"
    property string label
    property string value
    readonly property font rowFont: { Appearance.revision; return Appearance.font("callout") }
    readonly property bool oneLine: labelMeasure.advanceWidth + 8 + valueMeasure.advanceWidth <= width

    Layout.fillWidth: true
    implicitWidth: labelMeasure.advanceWidth + 8 + valueMeasure.advanceWidth
    implicitHeight: oneLine ? Math.max(labelText.implicitHeight, valueText.implicitHeight)
                            : labelText.implicitHeight + 2 + valueText.implicitHeight
    Accessible.role: Accessible.StaticText
    Accessible.name: label + ", " + value

    TextMetrics { id: labelMeasure; font: root.rowFont; text: root.label }
    TextMetrics { id: valueMeasure; font: root.rowFont; text: root.value }

    Text {
        id: labelText
        text: root.label
        font: root.rowFont
        color: BrutalPalette.mutedForeground
    }
    TextEdit {
        id: valueText
        objectName: "inspectorInfoValue"
        readOnly: true
        selectByMouse: true
        textFormat: TextEdit.PlainText
        text: root.value
        font: root.rowFont
        color: BrutalPalette.foreground
        wrapMode: root.oneLine ? TextEdit.NoWrap : TextEdit.Wrap
        x: root.oneLine ? root.width - implicitWidth : 0
        y: root.oneLine ? 0 : labelText.implicitHeight + 2
        width: root.oneLine ? implicitWidth : root.width
    }
}
