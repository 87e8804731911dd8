// A capsule text button of three kinds. It sinks into its shadow while
// pressed (moved by the shadow's size, shadow gone) and lifts one point up
// and left under the pointer (shadow one point larger); disabled it is drawn
// at half opacity and neither sinks nor lifts. Metrics follow controlSize.
import QtQuick
import QtQuick.Templates as T
import Orvane.Design

T.Button {
    id: control
    // "primary", "secondary" or "destructive".
    property string kind: "primary"
    // "mini", "small", "regular", "large" or "extraLarge".
    property string controlSize: "regular"
    // Narrower than its label: the label wraps onto a second line at a
    // word break instead of being cut.
    property bool wraps: false

    readonly property bool small: controlSize === "mini" || controlSize === "small"
    readonly property bool large: controlSize === "large" || controlSize === "extraLarge"
    readonly property real metricShadow: small ? 2 : large ? 4 : 3
    readonly property real metricBorder: small ? 1.5 : 2
    readonly property bool sunk: down && enabled
    readonly property bool lifted: hover.hovered && enabled && !sunk
    readonly property real surfaceShadow: sunk ? 0 : lifted ? metricShadow + 1 : metricShadow
    readonly property real offset: sunk ? metricShadow : lifted ? -1 : 0
    readonly property color labelColor: kind === "secondary" ? BrutalPalette.foreground : BrutalPalette.fixedInk
    readonly property color fillColor: kind === "secondary" ? BrutalPalette.card
                                     : kind === "destructive" ? BrutalPalette.coral : BrutalPalette.accent

    leftPadding: small ? 10 : large ? 20 : 14
    rightPadding: leftPadding
    topPadding: small ? 3 : large ? 10 : 6
    bottomPadding: topPadding
    implicitWidth: leftPadding + rightPadding + implicitContentWidth
    implicitHeight: topPadding + bottomPadding + implicitContentHeight
    opacity: enabled ? 1 : 0.5
    font: {
        Appearance.revision
        return large ? Appearance.font("body", "heavy") : Appearance.font("callout", "bold")
    }

    transform: Translate {
        objectName: "buttonOffset"
        x: control.offset
        y: control.offset
        Behavior on x { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
        Behavior on y { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
    }

    HoverHandler { id: hover }

    // Presses count inside the capsule only.
    containmentMask: QtObject {
        function contains(point: point): bool {
            const r = Math.min(control.width, control.height) / 2
            const cx = Math.min(Math.max(point.x, r), control.width - r)
            const cy = Math.min(Math.max(point.y, r), control.height - r)
            return (point.x - cx) * (point.x - cx) + (point.y - cy) * (point.y - cy) <= r * r
        }
    }

    contentItem: Text {
        text: control.text
        font: control.font
        color: control.labelColor
        maximumLineCount: control.wraps ? 2 : 1
        wrapMode: control.wraps ? Text.WordWrap : Text.NoWrap
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    background: BrutalSurface {
        objectName: "buttonSurface"
        fill: control.fillColor
        shape: "capsule"
        shadow: control.surfaceShadow
        lineWidth: control.metricBorder
    }
}
