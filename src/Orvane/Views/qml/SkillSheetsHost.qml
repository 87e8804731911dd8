// Where the skill sheets show: the create-skill and install-skill sheets,
// each a modal sheet while the presenter has its model.
import QtQuick
import QtQuick.Controls
import Orvane.Design

Item {
    id: root
    // The SkillSheets presenter.
    required property var sheets

    component SkillSheetPopup: Popup {
        id: popup
        property var shownModel: null
        // Kept while the sheet closes, so that the content never reads a
        // model that is gone.
        property var held: null
        property Component content
        signal gone()
        modal: true
        focus: true
        parent: Overlay.overlay
        anchors.centerIn: parent
        padding: 0
        closePolicy: Popup.CloseOnEscape
        visible: shownModel !== null
        onShownModelChanged: if (shownModel !== null) held = shownModel
        background: Rectangle { color: BrutalPalette.background; border.width: 2; border.color: BrutalPalette.ink; radius: 12 }
        contentItem: Loader {
            active: popup.shownModel !== null && popup.held !== null
            sourceComponent: popup.content
        }
        onClosed: if (shownModel !== null) gone()
    }

    SkillSheetPopup {
        id: createPopup
        objectName: "createSkillPopup"
        shownModel: root.sheets ? root.sheets.createSheet : null
        content: Component { CreateSkillSheet { sheet: createPopup.held } }
        onGone: root.sheets.createSheetClosed()
    }
    SkillSheetPopup {
        id: installPopup
        objectName: "installSkillPopup"
        shownModel: root.sheets ? root.sheets.installSheet : null
        content: Component { InstallSkillSheet { sheet: installPopup.held } }
        onGone: root.sheets.installSheetClosed()
    }
}
