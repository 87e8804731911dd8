// The explanation under a settings control: caption size in the muted
// colour, or in the warning or danger colour for a problem.
import QtQuick
import QtQuick.Layouts
import Orvane.Design

Text {
    property string tone: "muted"
    Layout.fillWidth: true
    visible: text !== ""
    wrapMode: Text.Wrap
    textFormat: Text.PlainText
    font: { Appearance.revision; return Appearance.font("caption") }
    color: tone === "warning" ? BrutalPalette.warning : tone === "danger" ? BrutalPalette.danger
                              : BrutalPalette.mutedForeground
}
