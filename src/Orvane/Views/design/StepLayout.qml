// The frame of one step of a guided flow (the onboarding's steps, the
// starters): a tilted icon tile whose colour follows the stored step, the
// title in the display face and an optional subtitle, the step's content, and
// a row of "Back" (Escape) and the step's actions. `flow` is the flow's model:
// its `back` label, `showsGate`, `iconFill` and `goBack()`.
import QtQuick
import Orvane.Design

Item {
    id: root
    required property var flow
    property string symbol
    property string title
    property string subtitle: ""
    default property alias content: contentColumn.data
    property alias actions: actionRow.data
    // The height the step may take without scrolling (the onboarding view
    // sets it); 0: as tall as its content.
    property real availableHeight: 0
    // What is left of it for the content once the tile, the title and the
    // buttons have their room: a step with a list sizes the list to it, so
    // that its buttons stay in the window.
    readonly property real contentRoom: availableHeight > 0
        ? availableHeight - tileBox.height - heading.height - buttonRow.height - 3 * column.spacing
        : Infinity

    readonly property color iconFill: [BrutalPalette.accent, BrutalPalette.green, BrutalPalette.blue,
                                       BrutalPalette.pink, BrutalPalette.orange][flow.iconFill] ?? BrutalPalette.accent

    implicitHeight: column.implicitHeight

    Column {
        id: column
        width: parent.width
        spacing: 20

        Item {
            id: tileBox
            anchors.horizontalCenter: parent.horizontalCenter
            implicitWidth: tile.width
            implicitHeight: tile.height + 4
            IconTile {
                id: tile
                objectName: "stepIcon"
                symbol: root.symbol
                fill: root.iconFill
                size: 68
                rotation: -4
            }
        }
        Column {
            id: heading
            width: parent.width
            spacing: 10
            Text {
                objectName: "stepTitle"
                width: parent.width
                text: root.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: BrutalPalette.foreground
                font: {
                    Appearance.revision
                    const f = Appearance.displayFont(36)
                    f.letterSpacing = -0.72
                    return f
                }
            }
            Text {
                objectName: "stepSubtitle"
                visible: root.subtitle.length > 0
                width: parent.width
                text: root.subtitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: BrutalPalette.mutedForeground
                font: { Appearance.revision; return Appearance.font("title3", "medium") }
            }
        }
        Column {
            id: contentColumn
            width: parent.width
            spacing: 20
        }
        // "Back" at the leading edge and the actions at the trailing edge.
        // Actions too wide for that line keep the last ones that fit
        // together on a line of their own below, the others on Back's line
        // when they fit there; what fits nowhere goes one under the other.
        Item {
            id: buttonRow
            width: parent.width
            implicitHeight: buttonArea.height + 8
            // Everything the placement reads, so that a change places again.
            readonly property var measures: {
                const sizes = []
                for (let i = 0; i < actionRow.children.length; ++i) {
                    const child = actionRow.children[i]
                    sizes.push(child.visible ? child.implicitWidth + "x" + child.implicitHeight : "-")
                }
                return [width, backButton.visible, backButton.implicitWidth, backButton.implicitHeight].concat(sizes)
            }
            onMeasuresChanged: place()
            Component.onCompleted: place()

            function place() {
                const gap = 12
                const items = []
                for (let i = 0; i < actionRow.children.length; ++i) {
                    const child = actionRow.children[i]
                    if (child.visible && child.implicitWidth > 0) items.push(child)
                }
                const span = list => list.reduce((sum, c) => sum + c.implicitWidth, 0) + Math.max(0, list.length - 1) * gap
                const back = backButton.visible ? backButton.implicitWidth + gap : 0
                const lines = []
                if (back + span(items) <= width) {
                    lines.push({ items: items, withBack: true })
                } else {
                    let first = items.length
                    while (first > 0 && span(items.slice(first - 1)) <= width) --first
                    const head = items.slice(0, first)
                    const tail = items.slice(first)
                    if (head.length > 0 && back + span(head) <= width) {
                        lines.push({ items: head, withBack: true })
                    } else {
                        if (back > 0) lines.push({ items: [], withBack: true })
                        for (const c of head) lines.push({ items: [c], withBack: false })
                    }
                    if (tail.length > 0) lines.push({ items: tail, withBack: false })
                }
                let y = 0
                for (const line of lines) {
                    let h = line.withBack && backButton.visible ? backButton.implicitHeight : 0
                    for (const c of line.items) h = Math.max(h, c.implicitHeight)
                    if (line.withBack) backButton.y = y + (h - backButton.implicitHeight) / 2
                    let x = width
                    for (let i = line.items.length - 1; i >= 0; --i) {
                        const c = line.items[i]
                        x -= c.implicitWidth
                        c.x = x
                        c.y = y + (h - c.implicitHeight) / 2
                        x -= gap
                    }
                    y += h + gap
                }
                buttonArea.height = Math.max(0, y - gap)
            }

            Item {
                id: buttonArea
                y: 8
                width: parent.width
                BrutalButton {
                    id: backButton
                    objectName: "backButton"
                    visible: root.flow.back.length > 0
                    kind: "secondary"
                    controlSize: "large"
                    text: "Back"
                    onClicked: root.flow.goBack()
                }
                Item {
                    id: actionRow
                    objectName: "stepActions"
                    width: parent.width
                    height: parent.height
                }
            }
        }
    }
    Shortcut {
        sequence: "Escape"
        enabled: root.flow.back.length > 0 && root.visible && !root.flow.showsGate
        onActivated: root.flow.goBack()
    }
}
