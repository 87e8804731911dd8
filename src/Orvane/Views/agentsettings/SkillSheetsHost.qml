// Where the skill sheets show: the create-skill and install-skill sheets,
// each a modal sheet while the presenter has its model.
import QtQuick
import QtQuick.Controls
import Orvane.Design
import Orvane.Views.AgentSettings

Item {
    id: root
    // The SkillSheets presenter.
    required property SkillSheets sheets

    ModelSheetPopup {
        id: createPopup
        objectName: "createSkillPopup"
        shownModel: root.sheets ? root.sheets.createSheet : null
        content: Component { CreateSkillSheet { sheet: createPopup.held } }
        onGone: root.sheets.createSheetClosed()
    }
    ModelSheetPopup {
        id: installPopup
        objectName: "installSkillPopup"
        shownModel: root.sheets ? root.sheets.installSheet : null
        content: Component { InstallSkillSheet { sheet: installPopup.held } }
        onGone: root.sheets.installSheetClosed()
    }
}
