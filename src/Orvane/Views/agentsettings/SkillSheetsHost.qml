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

    // The popups' Loaders make these content components in this file's
    // context; the linter checks such lookups only in components bound to
    // their file, which a Loader cannot make in Qt 6.4.
    // qmllint disable unqualified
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
    // qmllint enable unqualified
}
