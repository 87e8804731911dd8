// A round 34-point icon button that sinks into its 2-point shadow while
// pressed. The symbol is drawn in the foreground colour on a card fill and in
// the fixed ink on any other fill; disabled, the face is muted, the symbol
// muted and the whole at 0.6 opacity, and it never looks pressed.
import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import Orvane.Design

T.Button {
    id: control
    property string symbol
    property color fill: BrutalPalette.accent

    readonly property bool sunk: down && enabled
    readonly property bool cardFill: Qt.colorEqual(fill, BrutalPalette.card)
    readonly property color labelColor: !enabled ? BrutalPalette.mutedForeground
                                      : cardFill ? BrutalPalette.foreground : BrutalPalette.fixedInk

    implicitWidth: 34
    implicitHeight: 34
    padding: 0
    opacity: enabled ? 1 : 0.6
    Accessible.name: text
    ToolTip.text: text
    ToolTip.visible: hover.hovered && text.length > 0

    HoverHandler { id: hover }

    // Presses count inside the circle only.
    containmentMask: QtObject {
        function contains(point: point): bool {
            const r = Math.min(control.width, control.height) / 2
            const dx = point.x - control.width / 2
            const dy = point.y - control.height / 2
            return dx * dx + dy * dy <= r * r
        }
    }

    transform: Translate {
        objectName: "buttonOffset"
        x: control.sunk ? 2 : 0
        y: x
        Behavior on x { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
    }

    contentItem: Item {
        Symbol {
            anchors.centerIn: parent
            symbol: control.symbol
            colour: control.labelColor
            size: { Appearance.revision; return Appearance.pointSize("body") + 2 }
        }
    }

    background: BrutalSurface {
        objectName: "buttonSurface"
        fill: control.enabled ? control.fill : BrutalPalette.muted
        shape: "circle"
        shadow: control.sunk ? 0 : 2
        lineWidth: 2
    }
}
