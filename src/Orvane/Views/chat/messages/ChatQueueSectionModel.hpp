// The section of the chat's waiting messages at the end of the transcript:
// its header (why the messages wait, the queued chip or Send Now), one row
// per waiting message with its text and files, the editor of the message in
// edit with its refusal and "Add Files…", and the drops and pastes of files
// onto a message. The queue itself is the chat flow's; this model reads the
// root state and calls the chat flow's operations.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <ChatKit/records/UUID.hpp>

#include <Orvane/Views/qt/KeyedRows.hpp>

class QMimeData;

namespace Orvane {
class AppState;
class ChatFlow;
}  // namespace Orvane

namespace OrvaneViews {

class StateBridge;

// "Queued", or "Queued · N waiting" from two on.
std::string queuedChipText(std::size_t waiting);

class ChatQueueSectionModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_PROPERTY(QString headerText READ headerText NOTIFY changed)
  Q_PROPERTY(bool replyRunning READ replyRunning NOTIFY changed)
  Q_PROPERTY(QString chipText READ chipText NOTIFY changed)
  Q_PROPERTY(bool sendNowEnabled READ sendNowEnabled NOTIFY changed)
  // [{id, text, files, inEdit, dropTarget, attachments: [{id, symbol, filename, help, accessibility}]}, ...]
  Q_PROPERTY(QVariantList items READ items NOTIFY changed)
  // The same rows keyed by id, for the section's list: an update changes
  // rows in place, so the editor of the message in edit keeps its draft.
  Q_PROPERTY(OrvaneViews::KeyedRows* rows READ rows CONSTANT)
  Q_PROPERTY(QString editingID READ editingID NOTIFY changed)
  // The refusal under the editor after a refused Save, else empty.
  Q_PROPERTY(QString refusal READ refusal NOTIFY changed)
  Q_PROPERTY(bool addFilesEnabled READ addFilesEnabled NOTIFY changed)
  Q_PROPERTY(QString addFilesHelp READ addFilesHelp NOTIFY changed)
 public:
  // The queue is the chat flow's: its rows read it and its actions change it.
  ChatQueueSectionModel(Orvane::AppState& state, Orvane::ChatFlow& chat, QObject* parent = nullptr);
  ~ChatQueueSectionModel() override;

  QString headerText() const;
  bool replyRunning() const;
  QString chipText() const;
  bool sendNowEnabled() const;
  QVariantList items() const;
  KeyedRows* rows() { return &rows_; }
  QString editingID() const;
  QString refusal() const;
  bool addFilesEnabled() const;
  QString addFilesHelp() const;

  Q_INVOKABLE void sendNow();
  Q_INVOKABLE void edit(const QString& id);
  Q_INVOKABLE void remove(const QString& id);
  // The stored text of a waiting message (the editor's draft when it opens).
  Q_INVOKABLE QString textOf(const QString& id) const;
  // Save (Return): true when stored; a refusal shows while the editor stays.
  Q_INVOKABLE bool save(const QString& draft);
  // Cancel (Escape).
  Q_INVOKABLE void cancel();
  Q_INVOKABLE void removeFile(const QString& attachmentID);
  Q_INVOKABLE void addFiles();
  // A file drag over a row and off it.
  Q_INVOKABLE void dragEntered(const QString& id);
  Q_INVOKABLE void dragLeft(const QString& id);
  // A drop on a row: refused without a chat model or without a file URL.
  Q_INVOKABLE bool dropURLs(const QString& id, const QList<QUrl>& urls);
  bool drop(const QString& id, const QMimeData& data);
  // A paste into the editor: files and pictures (written as PNG files) are
  // handed to the chat flow; false when the data holds neither.
  Q_INVOKABLE bool pasteFromClipboard();
  bool paste(const QMimeData& data);

 Q_SIGNALS:
  void changed();

 private:
  void refresh();

  Orvane::AppState& state_;
  Orvane::ChatFlow& chat_;
  bool refused_ = false;
  std::optional<OrvaneCore::UUID> dropTarget_;
  KeyedRows rows_{QStringLiteral("id")};
  std::unique_ptr<StateBridge> bridge_;
};

}  // namespace OrvaneViews
