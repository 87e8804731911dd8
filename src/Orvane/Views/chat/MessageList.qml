// The transcript: a list over the rows of the active thread, built lazily
// (only rows on screen and in the cache exist), at most 820 points wide and
// centred. After the last row come the live agent section and the waiting
// messages (slots their views fill) and the bottom marker. Scrolling follows
// the transcript model: it reports where the end lies and when the user takes
// hold, and performs the scrolls the model asks for. "Jump to latest message"
// shows while the end is out of view.
import QtQuick
import QtQuick.Controls
import Orvane.Design
import Orvane.Views.Qt
import Orvane.Markdown
import Orvane.Views.Messages
import Orvane.Views.Agent
import Orvane.Views.Chat

Item {
    id: root
    objectName: "messageList"
    required property TranscriptModel transcript
    readonly property alias view: list
    readonly property int count: list.count
    // Reasoning disclosures opened, by message id: the state outlives the
    // delegate of a row scrolled out of view.
    property var openReasoning: ({})
    readonly property real contentWidth: Math.min(820, width - 48)

    Binding { target: root.transcript; property: "reducedMotion"; value: Appearance.reducesMotion }

    // One Markdown look for every row, following the appearance.
    MarkdownStyle {
        id: sharedMarkdownStyle
        dark: Appearance.dark
        highContrast: Appearance.highContrast
        accent: Appearance.accent
        textSize: Appearance.textSize
    }

    WindowVisibilityReader {
        onChanged: (visible) => root.transcript.windowVisibilityChanged(visible)
    }

    ListView {
        id: list
        objectName: "transcriptView"
        anchors.fill: parent
        model: root.transcript.rows
        spacing: 16
        topMargin: 16
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        // How far below the top of the visible area the end of the content lies.
        readonly property real markerY: originY + contentHeight - contentY
        onMarkerYChanged: root.transcript.setMarkerY(markerY)
        // Growth keeps the end in place for a user at the end and leaves a
        // user who scrolled up where they are (rows measured late, a reply
        // that grows, a composer that takes more room).
        property bool anchoredAtEnd: true
        // Set while the list moves to a row the transcript asked for (a
        // search result): the list's own moves on the way (rows measured
        // as they are built, positions clamped) are not an end to hold.
        property bool movingToRow: false
        // The row it moves to, and how often the glide went on to where the
        // row came to lie.
        property int targetRow: -1
        property int corrections: 0
        // Set while the list glides to its end (Jump to latest): the steps
        // on the way are not a place the user chose.
        property bool glidingToEnd: false
        function endInView() { return originY + contentHeight - contentY <= height + 4 }
        // Reaching the end holds it at once. Leaving it is judged once the
        // list's own layout is done: rows above the built ones are estimated
        // from those built, so a row that changes height moves the list's
        // origin and its position before its content height follows, and
        // on the way the end seems out of view although nobody scrolled.
        // Until then growth does not pull the list back (a scroll-bar drag
        // moves no more than the position).
        property bool judgingEnd: false
        onContentYChanged: {
            if (movingToRow || glidingToEnd) return
            if (endInView()) {
                anchoredAtEnd = true
            } else if (anchoredAtEnd && !judgingEnd) {
                judgingEnd = true
                Qt.callLater(judgeEnd) // qmllint disable type
            }
        }
        function judgeEnd() {
            if (!judgingEnd) return
            judgingEnd = false
            if (!movingToRow && !glidingToEnd) anchoredAtEnd = endInView()
        }
        // The list is made before its loader gives it a height (the first
        // message of a new chat): once it has one, a short transcript is at
        // its end, although no scroll said so.
        onHeightChanged: {
            root.transcript.setViewportHeight(height)
            if (judgingEnd) return
            if (anchoredAtEnd && !moving)
                positionViewAtEnd()
            else if (!movingToRow)
                anchoredAtEnd = endInView()
        }
        // Growth during the glide to the end sets the glide for the new end.
        onContentHeightChanged: {
            root.transcript.setContentHeight(contentHeight)
            if (!anchoredAtEnd || moving || judgingEnd) return
            if (glidingToEnd)
                scrollTo(endY(), true)
            else
                positionViewAtEnd()
        }
        // The wheel and the touchpad scroll the list itself (a wheel handler
        // here would take their events); each of them, a drag and a flick
        // start a movement, where the user takes hold.
        // A movement while the list glides to a row (a search result) ends
        // that glide; the list's own glide to its end is left to the hold.
        onMovementStarted: {
            if (movingToRow) {
                endMoveToRow()
                scrollAnimation.stop()
            }
            root.transcript.userTookHold()
        }
        onDraggingChanged: if (dragging) root.transcript.userTookHold()
        onFlickingChanged: if (flicking) root.transcript.userTookHold()

        // This file stays unbound to its components: a list's footer from a
        // bound file is not made in Qt 6.4. So the linter cannot check the
        // ids the delegate and the footer reach.
        // qmllint disable unqualified
        delegate: Item {
            id: holder
            required property int index
            required property var model
            width: ListView.view.width
            implicitHeight: messageRow.implicitHeight
            height: implicitHeight
            MessageRow {
                id: messageRow
                x: (holder.width - width) / 2
                width: root.contentWidth
                values: holder.model
                transcript: root.transcript
                markdownStyle: sharedMarkdownStyle
                showsReasoning: root.openReasoning[holder.model.messageID] === true
                onReasoningToggled: (open) => {
                    const opened = Object.assign({}, root.openReasoning)
                    opened[holder.model.messageID] = open
                    root.openReasoning = opened
                }
            }
        }

        footer: Column {
            width: ListView.view.width
            topPadding: 16
            bottomPadding: 16
            spacing: 16
            AgentLiveSection { objectName: "agentLiveSectionSlot"; visible: root.transcript.liveSection; x: (parent.width - width) / 2; width: root.contentWidth; height: visible ? implicitHeight : 0; live: root.transcript.agentLive; markdownStyle: sharedMarkdownStyle }
            Loader { objectName: "waitingMessagesSlot"; visible: root.transcript.waitingMessages; active: visible; x: (parent.width - width) / 2; width: root.contentWidth; sourceComponent: Component { ChatQueueSection { width: parent ? parent.width : 0; queue: root.transcript.chatQueue } } }
            Item { objectName: "bottomMarker"; width: parent.width; height: 1 }
        }
        // qmllint enable unqualified

        NumberAnimation {
            id: scrollAnimation
            target: list
            property: "contentY"
            duration: 250
            easing.type: Easing.OutCubic
            onStopped: {
                if (list.movingToRow) Qt.callLater(list.glideEnded) // qmllint disable type
                if (list.glidingToEnd) Qt.callLater(list.glideToEndEnded) // qmllint disable type
            }
        }
        // A glide to the end that was stopped, or overtaken by growth after
        // its last step, leaves the list at the end all the same.
        function glideToEndEnded() {
            if (!glidingToEnd || scrollAnimation.running) return
            glidingToEnd = false
            if (anchoredAtEnd && !moving && !endInView()) positionViewAtEnd()
        }
        function endMoveToRow() {
            targetRow = -1
            if (!movingToRow) return
            movingToRow = false
            anchoredAtEnd = endInView()
        }
        // The glide sets out for where the row was placed from the list's
        // estimates of the rows not yet built; the rows it passes are built
        // and measured on the way, which moves the list's origin, so that
        // figure may now show another row. Once there, the rows around the
        // target are built and its place is exact: the list glides on to it
        // (a few times at most, then it is put there at once).
        function glideEnded() {
            if (!movingToRow || scrollAnimation.running) return
            if (targetRow >= 0 && targetRow < count) {
                const before = contentY
                positionViewAtIndex(targetRow, ListView.Center)
                const target = contentY
                if (Math.abs(target - before) >= 1 && corrections < 3) {
                    corrections += 1
                    contentY = before
                    scrollTo(target, true)
                    return
                }
            }
            endMoveToRow()
        }
        function endY() { return Math.max(originY - topMargin, originY + contentHeight - height) }
        function scrollTo(y, animated) {
            scrollAnimation.stop()
            if (animated) {
                scrollAnimation.to = y
                scrollAnimation.start()
            } else {
                contentY = y
            }
        }
    }

    Connections {
        target: root.transcript
        function onScrollToEnd(animated) {
            list.endMoveToRow()
            list.judgingEnd = false
            list.anchoredAtEnd = true
            if (animated) {
                list.glidingToEnd = true
                list.scrollTo(list.endY(), true)
            } else {
                scrollAnimation.stop()
                list.glidingToEnd = false
                list.positionViewAtEnd()
            }
        }
        // Positioning builds the row and those around it, and the content's
        // height changes on the way: with the end no longer held, that growth
        // does not pull the list back to the end.
        function onScrollToRow(row, animated) {
            list.endMoveToRow()
            scrollAnimation.stop()
            list.glidingToEnd = false
            list.movingToRow = true
            list.targetRow = row
            list.corrections = 0
            list.anchoredAtEnd = false
            const before = list.contentY
            list.positionViewAtIndex(row, ListView.Center)
            if (animated) {
                const target = list.contentY
                list.contentY = before
                list.scrollTo(target, true)
            } else {
                list.endMoveToRow()
            }
        }
    }

    BrutalIconButton {
        objectName: "jumpToLatest"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        symbol: "arrow.down"
        fill: BrutalPalette.card
        text: "Jump to latest"
        Accessible.name: "Jump to latest message"
        visible: opacity > 0
        opacity: root.transcript.isAtBottom ? 0 : 1
        Behavior on opacity { enabled: !Appearance.reducesMotion; NumberAnimation { duration: 150 } }
        onClicked: root.transcript.jumpToLatest()
    }

    Component.onCompleted: {
        transcript.setViewportHeight(list.height)
        transcript.setContentHeight(list.contentHeight)
        transcript.setMarkerY(list.markerY)
        transcript.shown()
    }
}
