// Every piece of the design system on one page, for the screen pictures and
// for a look at the palette in light, dark and high contrast.
import QtQuick
import Orvane.Design

Rectangle {
    id: root
    implicitWidth: 980
    implicitHeight: content.implicitHeight + 48
    color: BrutalPalette.background

    component Heading: Text {
        color: BrutalPalette.foreground
        font: { Appearance.revision; return Appearance.displayFont(17) }
    }
    component Caption: Text {
        color: BrutalPalette.mutedForeground
        font: { Appearance.revision; return Appearance.font("caption") }
    }

    Column {
        id: content
        x: 24
        y: 24
        width: root.width - 48
        spacing: 18

        Row {
            spacing: 18
            LogoMark { size: 64 }
            DotMascot { size: 70; anchors.verticalCenter: parent.verticalCenter }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Text {
                    text: "Design system"
                    color: BrutalPalette.foreground
                    font: { Appearance.revision; return Appearance.displayFont(36) }
                }
                Caption {
                    text: (Appearance.dark ? "Dark" : "Light") + (Appearance.highContrast ? ", high contrast" : "")
                          + " · scale " + Appearance.interfaceScale
                }
            }
            Sticker { shape: "burst"; fill: BrutalPalette.pink; size: 44; rotation: 8; anchors.verticalCenter: parent.verticalCenter }
            Sticker { shape: "sparkle"; fill: BrutalPalette.blue; size: 40; rotation: -6; anchors.verticalCenter: parent.verticalCenter }
            Sticker { shape: "flower"; fill: BrutalPalette.green; size: 44; anchors.verticalCenter: parent.verticalCenter }
        }

        Heading { text: "Palette" }
        WrappingRow {
            width: parent.width
            spacing: 6
            Repeater {
                model: ["background", "foreground", "card", "muted", "mutedForeground", "ink", "link", "success",
                        "warning", "danger", "accent", "fixedInk", "signalGreen", "signalLime", "signalYellow",
                        "signalOrange", "signalCoral", "signalNeutral", "syntaxKeyword", "syntaxString",
                        "syntaxNumber", "syntaxType", "syntaxCall", "syntaxAttribute"]
                delegate: Column {
                    id: swatch
                    required property string modelData
                    spacing: 2
                    BrutalSurface {
                        width: 66
                        height: 28
                        cornerRadius: 6
                        lineWidth: 1.5
                        fill: BrutalPalette[swatch.modelData]
                    }
                    Caption { text: swatch.modelData; width: 66; elide: Text.ElideRight }
                }
            }
        }

        Heading { text: "Buttons" }
        WrappingRow {
            width: parent.width
            spacing: 14
            BrutalButton { text: "Download"; kind: "primary" }
            BrutalButton { text: "Cancel"; kind: "secondary" }
            BrutalButton { text: "Delete"; kind: "destructive" }
            BrutalButton { text: "Small"; controlSize: "small" }
            BrutalButton { text: "Get started"; controlSize: "large" }
            BrutalButton { text: "Pressed"; down: true }
            BrutalButton { text: "Disabled"; enabled: false }
            BrutalGhostButton { text: "Ghost button" }
            BrutalGhostButton { text: "Disabled ghost"; enabled: false }
            BrutalIconButton { symbol: "arrow.up"; text: "Send" }
            BrutalIconButton { symbol: "paperclip"; fill: BrutalPalette.card; text: "Attach" }
            BrutalIconButton { symbol: "stop.fill"; fill: BrutalPalette.coral; text: "Stop"; down: true }
            BrutalIconButton { symbol: "arrow.up"; enabled: false; text: "Send" }
            BrutalMenu { title: "Sort ▾"; help: "Sort the list" }
            BrutalSwitch { text: "Off" }
            BrutalSwitch { text: "On"; checked: true }
            BrutalSlider { width: 160; value: 0.4 }
        }

        Heading { text: "Surfaces, tiles and badges" }
        WrappingRow {
            width: parent.width
            spacing: 16
            BrutalCard {
                width: 150
                height: 64
                fill: BrutalPalette.muted
                Text {
                    anchors.centerIn: parent
                    text: "Card"
                    color: BrutalPalette.foreground
                    font: { Appearance.revision; return Appearance.font("headline") }
                }
            }
            BrutalSurface { width: 90; height: 64; cornerRadius: 10; shadow: 3; fill: Qt.rgba(1, 0.6, 0.9, 0.5) }
            IconTile { symbol: "memorychip"; fill: BrutalPalette.blue; size: 52; rotation: -4 }
            IconTile { symbol: "doc.text"; fill: BrutalPalette.green; size: 40 }
            IconTile { symbol: "sparkles"; fill: BrutalPalette.accent; size: 40; rotation: 6 }
            FitBadge { label: "runsGreat" }
            FitBadge { label: "runsOK" }
            FitBadge { label: "tight" }
            FitBadge { label: "tooBig" }
            FormatBadge { title: "GGUF" }
            FormatBadge { title: "MLX" }
        }

        Heading { text: "Chips and fields" }
        WrappingRow {
            width: parent.width
            spacing: 8
            Chip { text: "Vision" }
            Chip { text: "Tools"; tint: BrutalPalette.green }
            Chip { text: "Reasoning"; tint: BrutalPalette.pink }
            Chip { text: "4-bit"; tint: BrutalPalette.blue; symbol: "memorychip" }
            Chip { text: "Downloading"; tint: BrutalPalette.orange }
            Chip { text: "Failed"; tint: BrutalPalette.coral; symbol: "xmark.circle" }
            Chip { text: "Context 32K"; tint: BrutalPalette.teal }
            BrutalField { width: 260; placeholderText: "Search models" }
            BrutalField { width: 200; text: "qwen2.5-0.5b" }
        }

        Heading { text: "Progress" }
        Row {
            spacing: 16
            Column {
                spacing: 4
                BrutalProgressBar { width: 200; value: 0 }
                Caption { text: "0" }
            }
            Column {
                spacing: 4
                BrutalProgressBar { width: 200; value: 0.01 }
                Caption { text: "0.01" }
            }
            Column {
                spacing: 4
                BrutalProgressBar { width: 200; value: 0.62; fill: BrutalPalette.green }
                Caption { text: "0.62" }
            }
            Column {
                spacing: 4
                BrutalProgressBar { width: 200; barHeight: 14 }
                Caption { text: "In progress" }
            }
        }

        BrutalCard {
            width: parent.width
            height: 300
            shadow: 4
            cornerRadius: 14
            BrutalEmptyState {
                anchors.fill: parent
                symbol: "bubble.left.and.bubble.right"
                fill: BrutalPalette.pink
                title: "No chats yet"
                detail: "Start a conversation with a model on this computer. Nothing you type leaves it, and there is no account."
                BrutalButton { text: "New Chat" }
                BrutalButton { text: "Browse Models"; kind: "secondary" }
            }
        }
    }
}
