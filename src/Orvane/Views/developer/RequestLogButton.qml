// The developer page's "Request Log…" button and the sheet it opens.
import QtQuick
import Orvane.Design
import Orvane.Views.Developer

BrutalButton {
    id: button
    objectName: "requestLogButton"
    // The RequestLogSheetModel.
    required property RequestLogSheetModel sheet
    kind: "secondary"
    controlSize: "small"
    text: qsTr("Request Log\u2026")
    onClicked: sheet.open()

    RequestLogSheet { sheet: button.sheet }
}
