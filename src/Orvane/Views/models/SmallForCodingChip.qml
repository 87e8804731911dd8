// The warning chip of a model too small for coding work: its note with a
// warning symbol on the card tint, the explanation as its help text.
import QtQuick
import QtQuick.Controls
import Orvane.Design

Chip {
    id: root
    property string note
    readonly property string explanation: "This model is very small. In Orvane\u2019s own coding tests, models of this size finished almost none of the tasks: they stop early, repeat a call or write placeholder text. It is fine for chat; for work in a project, pick a model of about 4B parameters or more."

    objectName: "smallForCodingChip"
    text: note
    symbol: "exclamationmark.triangle"
    tint: BrutalPalette.card
    Accessible.role: Accessible.StaticText
    Accessible.name: note + ". " + explanation
    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.text: explanation
}
