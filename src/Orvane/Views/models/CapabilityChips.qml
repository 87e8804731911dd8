// What a model can do as a wrapping row of tinted chips, then the
// small-for-coding chip when there is a note. `face` is {chips, smallNote}.
import QtQuick
import Orvane.Design

Flow {
    id: root
    property var face: ({ chips: [], smallNote: "" })

    objectName: "capabilityChips"
    spacing: 4

    Repeater {
        model: root.face.chips
        Chip {
            required property var modelData
            text: modelData.title
            symbol: modelData.symbol
            tint: modelData.tint === "card" ? BrutalPalette.card : modelData.tint
        }
    }
    SmallForCodingChip {
        visible: root.face.smallNote.length > 0
        note: root.face.smallNote
    }
}
