// The row actions of the transcript over the root state: the actions each
// message offers (action bar and context menu), Copy with its "Copied"
// confirmation, the inline editor's rules, the reply-variant switcher, the
// sources card and the attachment items. One object for the whole
// transcript; rows ask it by message id and redraw when `revision` changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <ChatKit/records/UUID.hpp>

namespace conc {
using TimerId = std::uint64_t;
}
namespace ChatKit {
struct StoredMessage;
}
namespace Orvane {
class AppState;
class ChatFlow;
}  // namespace Orvane

namespace OrvaneViews {

class StateBridge;
class FilePreviewViewModel;

class MessageActionsModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_MOC_INCLUDE("Orvane/Views/workspace/FilePreviewViewModel.hpp")
  Q_PROPERTY(int revision READ revision NOTIFY changed)
  Q_PROPERTY(QString editingMessageID READ editingMessageID NOTIFY changed)
  // The file preview of a clicked attachment (a FilePreviewViewModel shown as
  // a sheet by the row of `previewMessageID`), or null; held by this model (a
  // unique_ptr), never by QML.
  Q_PROPERTY(OrvaneViews::FilePreviewViewModel* preview READ preview NOTIFY previewChanged)
  Q_PROPERTY(QString previewMessageID READ previewMessageID NOTIFY previewChanged)
 public:
  // How long "Copied" shows after a Copy.
  static constexpr std::chrono::milliseconds copiedFor{1200};
  // Opens a file with the desktop's default application.
  using Opener = std::function<void(const QString& path)>;

  // Copy, retry, edit and open act on the chat flow.
  MessageActionsModel(Orvane::AppState& state, Orvane::ChatFlow& chat, std::function<bool()> canStartTurn,
                      QObject* parent = nullptr);
  ~MessageActionsModel() override;

  int revision() const { return revision_; }
  QString editingMessageID() const;
  void setOpener(Opener opener) { opener_ = std::move(opener); }
  FilePreviewViewModel* preview() const { return preview_.get(); }
  QString previewMessageID() const { return previewMessageID_; }

  // [{kind, title, symbol, enabled}, ...]; `forBar` gives the bar's titles.
  Q_INVOKABLE QVariantList actions(const QString& id, bool forBar) const;
  // Runs an action: "copy", "regenerate", "continue", "edit" or "fork".
  Q_INVOKABLE void trigger(const QString& id, const QString& kind);
  Q_INVOKABLE bool copied(const QString& id) const;

  // The inline editor: Edit puts the stored text into the draft and asks the
  // row to focus its editor with the caret at the end (`focusEditor`).
  Q_INVOKABLE void startEditing(const QString& id);
  Q_INVOKABLE void cancelEdit(const QString& id);
  Q_INVOKABLE bool canSendEdit(const QString& draft) const;
  // False when nothing was sent (a blank draft, no turn can start).
  Q_INVOKABLE bool sendEdit(const QString& id, const QString& draft);

  // {current, count, previousEnabled, nextEnabled, position, accessibility};
  // empty for a reply of one version.
  Q_INVOKABLE QVariantMap variantSwitcher(const QString& id) const;
  Q_INVOKABLE void selectVariant(const QString& id, int index);

  // {symbol, summary, web: [{link, title, tooltip, text}], passages: [{title, text}]}.
  Q_INVOKABLE QVariantMap sources(const QString& id) const;
  // [{kind: "thumbnail"|"chip"|"missing", id, filename, symbol, tooltip, path}, ...].
  Q_INVOKABLE QVariantList attachments(const QString& id) const;
  // A click on an attachment: pictures, text and PDF in the preview sheet
  // (`preview`, which the message's row opens), other kinds with the default application, nothing
  // without a file.
  Q_INVOKABLE void openAttachment(const QString& messageID, const QString& attachmentID);
  Q_INVOKABLE void closePreview();

 Q_SIGNALS:
  void changed();
  void focusEditor(const QString& id, const QString& text);
  void previewChanged();

 private:
  const ChatKit::StoredMessage* message(const QString& id) const;
  void copy(const ChatKit::StoredMessage& message);
  void refresh();
  void bump();

  Orvane::AppState& state_;
  Orvane::ChatFlow& chat_;
  std::function<bool()> canStartTurn_;
  Opener opener_;
  int revision_ = 0;
  std::map<OrvaneCore::UUID, conc::TimerId> copied_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<FilePreviewViewModel> preview_;
  QString previewMessageID_;
  std::unique_ptr<StateBridge> bridge_;
};

}  // namespace OrvaneViews
