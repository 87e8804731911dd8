// The recommended model step: the pick for this computer and use case on a
// card, the smaller quick start when the pick is large, the offline notices,
// and the buttons that start the first download.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Orvane.Design
import Orvane.Views.Models

StepLayout {
    id: root
    objectName: "modelStep"
    symbol: "wand.and.stars"
    title: "Your recommended model"
    subtitle: "Picked for your computer and what you want to do."

    readonly property var pick: flow.recommendation
    readonly property var quick: flow.quickStart
    readonly property bool hasPick: pick.name !== undefined

    BrutalSurface {
        objectName: "recommendationCard"
        visible: root.hasPick
        width: parent.width
        implicitHeight: card.implicitHeight + 40
        fill: BrutalPalette.card
        cornerRadius: 16
        shadow: 4
        lineWidth: 2
        Sticker {
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.rightMargin: -10
            anchors.topMargin: -12
            shape: "sparkle"
            fill: BrutalPalette.accent
            size: 30
            rotation: 8
        }
        Column {
            id: card
            x: 20
            y: 20
            width: parent.width - 40
            spacing: 12
            Chip { text: "Pick for this computer"; tint: BrutalPalette.accent }
            Text {
                objectName: "pickName"
                width: parent.width
                text: root.pick.name ?? ""
                wrapMode: Text.Wrap
                color: BrutalPalette.foreground
                font: {
                    Appearance.revision
                    const f = Appearance.displayFont(24)
                    f.letterSpacing = -0.48
                    return f
                }
            }
            Text {
                width: parent.width
                text: root.pick.description ?? ""
                wrapMode: Text.Wrap
                color: BrutalPalette.mutedForeground
                font: { Appearance.revision; return Appearance.font("body") }
            }
            Row {
                spacing: 16
                FitBadge {
                    objectName: "pickFit"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: (root.pick.fit ?? "").length > 0
                    label: root.pick.fit || "runsGreat"
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.pick.size ?? ""
                    color: BrutalPalette.foreground
                    font: { Appearance.revision; return Appearance.font("callout") }
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: text.length > 0
                    text: root.pick.speed ?? ""
                    color: BrutalPalette.foreground
                    font: { Appearance.revision; return Appearance.font("callout") }
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: (root.pick.licence ?? "").length > 0
                    text: (root.pick.licenceURL ?? "").length > 0
                          ? "<a href=\"" + root.pick.licenceURL + "\">" + root.pick.licence + "</a>" : (root.pick.licence ?? "")
                    textFormat: (root.pick.licenceURL ?? "").length > 0 ? Text.StyledText : Text.PlainText
                    linkColor: BrutalPalette.link
                    color: BrutalPalette.mutedForeground
                    onLinkActivated: link => Qt.openUrlExternally(link)
                    font: { Appearance.revision; return Appearance.font("callout") }
                }
            }
            Column {
                objectName: "smallForCodingNote"
                visible: (root.pick.smallNote ?? "").length > 0
                width: parent.width
                spacing: 4
                SmallForCodingChip { note: root.pick.smallNote ?? "" }
                Text {
                    width: parent.width
                    text: "It will chat well. For working in a project, a computer with more memory can run a larger model."
                    wrapMode: Text.Wrap
                    color: BrutalPalette.mutedForeground
                    font: { Appearance.revision; return Appearance.font("caption") }
                }
            }
            Row {
                objectName: "pickBlocker"
                visible: (root.pick.blocker ?? "").length > 0
                width: parent.width
                spacing: 6
                Symbol {
                    symbol: "exclamationmark.triangle.fill"
                    colour: BrutalPalette.warning
                }
                Text {
                    objectName: "pickBlockerText"
                    width: parent.width - 22
                    text: root.pick.blocker ?? ""
                    wrapMode: Text.Wrap
                    color: BrutalPalette.warning
                    font: { Appearance.revision; return Appearance.font("callout", "medium") }
                }
            }
        }
    }
    BrutalSurface {
        objectName: "quickStartBox"
        visible: root.hasPick && root.quick.name !== undefined
        width: parent.width
        implicitHeight: quickColumn.implicitHeight + 32
        fill: BrutalPalette.muted
        cornerRadius: 12
        lineWidth: 2
        Column {
            id: quickColumn
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 8
            Text {
                text: "Want to start sooner?"
                color: BrutalPalette.foreground
                font: { Appearance.revision; return Appearance.font("headline", "bold") }
            }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                text: "<b>" + (root.quick.name ?? "") + "</b> · " + (root.quick.size ?? "")
                      + ((root.quick.speed ?? "").length > 0 ? " · " + root.quick.speed : "")
                textFormat: Text.StyledText
                color: BrutalPalette.foreground
                font: { Appearance.revision; return Appearance.font("callout") }
            }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                textFormat: Text.StyledText
                text: "<b>Start in a Few Minutes</b> downloads only this smaller model. <b>Best for This Computer</b> "
                      + "starts with it too, downloads the " + (root.pick.size ?? "")
                      + " model in the background, and offers to switch when it is ready."
                color: BrutalPalette.mutedForeground
                font: { Appearance.revision; return Appearance.font("caption") }
            }
        }
    }
    OfflineNotice {
        objectName: "noRecommendationNotice"
        visible: !root.hasPick
        flow: root.flow
        message: "No recommendation is available right now. Connect to the internet and try again."
    }
    OfflineNotice {
        objectName: "offlineNotice"
        visible: root.flow.catalogueOffline
        flow: root.flow
        message: "Connect to the internet to download your first model."
    }

    // "Choose Another Model" and the import of a model the person already has
    // (the way on without a network) are plain buttons; the others primary.
    actions: [
        BrutalGhostButton {
            objectName: "modelAction_another"
            text: "Choose Another Model"
            onClicked: root.flow.modelAction("another")
        },
        BrutalGhostButton {
            objectName: "modelAction_importModel"
            text: "Import a model folder or file\u2026"
            onClicked: root.flow.modelAction("importModel")
        },
        Repeater {
            model: root.flow.modelActions.filter(a => a.id !== "another")
            delegate: BrutalButton {
                id: actionButton
                required property var modelData
                objectName: "modelAction_" + actionButton.modelData.id
                text: actionButton.modelData.title
                controlSize: "large"
                enabled: actionButton.modelData.enabled
                ToolTip.visible: hovered && actionButton.modelData.help.length > 0
                ToolTip.text: actionButton.modelData.help
                onClicked: root.flow.modelAction(actionButton.modelData.id)
            }
        }
    ]
    Shortcut {
        sequences: ["Return", "Enter"]
        // Only the shown step answers, also while the one before goes away.
        enabled: root.visible && root.flow?.step === "model"
        onActivated: {
            const list = root.flow.modelActions
            for (let i = 0; i < list.length; ++i) {
                if (list[i].isDefault && list[i].enabled) {
                    root.flow.modelAction(list[i].id)
                    return
                }
            }
        }
    }
}
